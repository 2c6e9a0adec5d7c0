# Included from the top-level CMakeLists.txt, in its scope (paths are from
# the project's root; the tests read the ids and the file's path).
#
# The CLAP plug-ins, stereo and mono: the sound in one file, no framework and
# no threads, the same engine and core as the LV2, on CLAP's headers from
# scripts/setup-deps.sh. Built with the project's flags, so it plays the
# engine's arithmetic to the bit. Their GUI, the panel on the embedding
# seam, is a second file on the shared code (framework and panel).

# Published: sessions refer to the plug-ins by them. Never change them.
set(VARNEL_CLAP_ID "audio.varnel.loamridge")
set(VARNEL_CLAP_MONO_ID "${VARNEL_CLAP_ID}.mono")
set(VARNEL_CLAP_FILE "${CMAKE_BINARY_DIR}/clap/varnel-loamridge.clap")

add_library(varnel_clap MODULE "${CMAKE_CURRENT_LIST_DIR}/ClapPlugin.cpp" "${CMAKE_CURRENT_LIST_DIR}/ClapGui.cpp")
target_link_libraries(varnel_clap PRIVATE VarnelLoamridge juce::juce_recommended_config_flags)
target_include_directories(varnel_clap PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_include_directories(varnel_clap SYSTEM PRIVATE "${VARNEL_CLAP_DIR}")
target_compile_definitions(varnel_clap PRIVATE
    VARNEL_CLAP_ID="${VARNEL_CLAP_ID}" VARNEL_CLAP_MONO_ID="${VARNEL_CLAP_MONO_ID}"
    VARNEL_PRODUCT_NAME="${VARNEL_PRODUCT_NAME}" VARNEL_VENDOR="${VARNEL_VENDOR}" VARNEL_VERSION="${PROJECT_VERSION}")
target_compile_options(varnel_clap PRIVATE -Wall -Wextra)
set_target_properties(varnel_clap PROPERTIES
    PREFIX ""
    SUFFIX ".clap"
    OUTPUT_NAME varnel-loamridge
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/clap"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
# Only the entry is exported: a host may load other builds of the framework
# into the same process.
target_link_options(varnel_clap PRIVATE -Wl,--exclude-libs,ALL)
if(VARNEL_SANITIZE)
    # The sanitizer runtimes come from the (sanitized) host that loads it.
    target_link_options(varnel_clap PRIVATE -Wl,-z,undefs)
elseif(NOT VARNEL_FUZZ)
    target_link_options(varnel_clap PRIVATE -Wl,--no-undefined)
endif()

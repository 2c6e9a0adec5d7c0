# Included from the top-level CMakeLists.txt, in its scope (paths are from
# the project's root; the tests read the URIs and the bundle's folder).
#
# The LV2 plug-ins, stereo and mono, in the form LV2 hosts expect: a control
# port per parameter, no framework and no threads in the DSP binary, the same
# engine as the VST3. Their Turtle is written from the parameter table at
# build time. (Not the framework's LV2 wrapper: it offers no control ports,
# and its message thread polls every millisecond.)
set(VARNEL_LV2_MONO_URI "${VARNEL_LV2_URI}-mono")
set(VARNEL_LV2_UI_URI "${VARNEL_LV2_URI}:ui")
set(VARNEL_LV2_BUNDLE "${CMAKE_BINARY_DIR}/lv2/varnel-loamridge.lv2")
add_executable(lv2_turtle "${CMAKE_CURRENT_LIST_DIR}/Lv2Turtle.cpp")
target_include_directories(lv2_turtle PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_definitions(lv2_turtle PRIVATE VARNEL_PRODUCT_NAME="${VARNEL_PRODUCT_NAME}"
    VARNEL_VENDOR="${VARNEL_VENDOR}" VARNEL_CONTACT="${VARNEL_CONTACT}")
add_library(varnel_lv2 MODULE "${CMAKE_CURRENT_LIST_DIR}/Lv2Plugin.cpp")
target_include_directories(varnel_lv2 PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_definitions(varnel_lv2 PRIVATE
    VARNEL_LV2_URI="${VARNEL_LV2_URI}" VARNEL_LV2_MONO_URI="${VARNEL_LV2_MONO_URI}")
target_compile_options(varnel_lv2 PRIVATE -Wall -Wextra)
set_target_properties(varnel_lv2 PROPERTIES
    PREFIX ""
    OUTPUT_NAME varnel_loamridge
    LIBRARY_OUTPUT_DIRECTORY "${VARNEL_LV2_BUNDLE}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
# Debian's LV2 tools load it into their own, uninstrumented processes: in
# sanitizer builds it stays uninstrumented too (the engine is checked there
# through the processor).
if(VARNEL_SANITIZE OR VARNEL_FUZZ)
    target_compile_options(varnel_lv2 PRIVATE -fno-sanitize=all)
    target_link_options(varnel_lv2 PRIVATE -fno-sanitize=all)
endif()
target_link_options(varnel_lv2 PRIVATE -Wl,--no-undefined)

# Their editor: the panel as an X11 UI that speaks only through the ports,
# on the shared code (framework and panel) the other formats use.
add_library(varnel_lv2_ui MODULE "${CMAKE_CURRENT_LIST_DIR}/Lv2Ui.cpp")
target_compile_definitions(varnel_lv2_ui PRIVATE VARNEL_LV2_UI_URI="${VARNEL_LV2_UI_URI}")
target_link_libraries(varnel_lv2_ui PRIVATE VarnelLoamridge juce::juce_recommended_config_flags)
set_target_properties(varnel_lv2_ui PROPERTIES
    PREFIX ""
    OUTPUT_NAME varnel_loamridge_ui
    LIBRARY_OUTPUT_DIRECTORY "${VARNEL_LV2_BUNDLE}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
# Only the UI's entry point is exported: a host may load other builds of
# the framework into the same process.
target_link_options(varnel_lv2_ui PRIVATE -Wl,--exclude-libs,ALL)
if(VARNEL_SANITIZE)
    target_link_options(varnel_lv2_ui PRIVATE -Wl,-z,undefs)
endif()

set(VARNEL_LV2_TURTLE manifest.ttl plugins.ttl presets.ttl)
list(TRANSFORM VARNEL_LV2_TURTLE PREPEND "${VARNEL_LV2_BUNDLE}/")
add_custom_command(OUTPUT ${VARNEL_LV2_TURTLE}
    COMMAND lv2_turtle "${VARNEL_LV2_BUNDLE}" "${VARNEL_LV2_URI}" "${VARNEL_LV2_MONO_URI}" "${VARNEL_LV2_UI_URI}"
            "${PROJECT_VERSION}" "$<TARGET_FILE_NAME:varnel_lv2>" "$<TARGET_FILE_NAME:varnel_lv2_ui>"
    DEPENDS lv2_turtle
    VERBATIM)
# The whole bundle: binaries and Turtle.
add_custom_target(varnel_lv2_bundle ALL DEPENDS varnel_lv2 varnel_lv2_ui ${VARNEL_LV2_TURTLE})

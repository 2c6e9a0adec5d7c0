# Cross build for 64-bit ARM (Debian's aarch64-linux-gnu compilers) against
# the Debian 12 arm64 root that scripts/arm64-sysroot.sh makes; programs the
# build runs (the Turtle writer, the icons, the manual pages) run under qemu.
#   VARNEL_ARM64_ROOT=$(bash scripts/arm64-sysroot.sh) cmake --preset arm64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT VARNEL_ARM64_ROOT AND DEFINED ENV{VARNEL_ARM64_ROOT})
    set(VARNEL_ARM64_ROOT "$ENV{VARNEL_ARM64_ROOT}")
endif()
if(NOT EXISTS "${VARNEL_ARM64_ROOT}/usr/include/aarch64-linux-gnu")
    message(FATAL_ERROR "VARNEL_ARM64_ROOT (${VARNEL_ARM64_ROOT}) is not an arm64 root: run scripts/arm64-sysroot.sh")
endif()
# try_compile runs this file again, in projects of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNEL_ARM64_ROOT)
set(ENV{VARNEL_ARM64_ROOT} "${VARNEL_ARM64_ROOT}")

set(CMAKE_SYSROOT "${VARNEL_ARM64_ROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${VARNEL_ARM64_ROOT}")

set(CMAKE_FIND_ROOT_PATH "${VARNEL_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the root's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VARNEL_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VARNEL_ARM64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VARNEL_ARM64_ROOT}")

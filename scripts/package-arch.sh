# Sourced: the Debian architecture a build tree's package is for (its
# target's, which packaging/CMakeLists.txt gave CPack), and that target's
# processor as the VST3 names its binary's folder.
package_arch() { # BUILD_DIR
    sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$1/CPackConfig.cmake"
}
package_cpu() { # DEBIAN_ARCH
    dpkg-architecture -a "$1" -qDEB_HOST_GNU_CPU 2>/dev/null
}

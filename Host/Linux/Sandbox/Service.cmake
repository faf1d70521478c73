# The sandbox runtime confines processes with a seccomp filter.
pkg_check_modules(LIBSECCOMP REQUIRED IMPORTED_TARGET libseccomp)
target_link_libraries(veyla_linux_host PUBLIC PkgConfig::LIBSECCOMP)

# Debian packages, made with CPack from the install components (cpack in a build folder):
#   nolt       the tool, its manual page and its bash and zsh completion
#   nolt-host  the stand-in platform tools, at the fixed paths the tool runs them from
# Library dependencies are computed with dpkg-shlibdeps; only what no binary shows is named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nolt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "nolt developers <nolt@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${nolt_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_NOLT_PACKAGE_NAME nolt)
set(CPACK_COMPONENT_NOLT_DESCRIPTION
    "administration and diagnostic tool of the Veyla application sandbox\n\
nolt shows, creates, upgrades, migrates and repairs the containers of\n\
sandboxed applications, lists and changes their access control lists,\n\
tells whether an application runs sandboxed, checks entitlements, and\n\
collects diagnostic bundles.")
# "diagnose" runs the platform tools.
set(CPACK_DEBIAN_NOLT_PACKAGE_RECOMMENDS nolt-host)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME nolt-host)
set(CPACK_COMPONENT_HOST_DESCRIPTION
    "stand-in platform tools for nolt\n\
The signing tool vindle, the archive tool crandle and the container check\n\
script, at the paths nolt runs them from, the launcher veyla-run, which\n\
confines a program that was not written for the sandbox, and veyla-access,\n\
which says what an application may reach and why the kernel denied it.")
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION devel)
# The container check script is Ruby: no library dependency shows that.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS ruby)

include(CPack)

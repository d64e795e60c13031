# Every install rule of the project and the CPack setup. Included from the
# root CMakeLists.txt after the targets exist.
#
#   cmake --install build --prefix /usr          # onto this machine
#   DESTDIR=/tmp/stage cmake --install build --prefix /usr   # for a packager
#   cpack --config build/CPackConfig.cmake       # .deb and .tar.gz
include(GNUInstallDirs)

# Relative to the prefix: /usr/lib/systemd/system for /usr, and
# /usr/local/lib/systemd/system, which systemd also reads, for /usr/local.
set(BRINDLECASTER_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed, relative to the prefix")

install(TARGETS brindlecaster RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS brindlecaster-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/brindlecaster.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/man/brindlecaster-client.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  USE_SOURCE_PERMISSIONS)

# The unit names the daemon by its installed path, which depends on the
# prefix given at install time (`cmake --install --prefix`, or CPack's
# /usr), not the one configured here. So it is written out when installing,
# into a directory of its own for each prefix: installs to different
# prefixes may run at once.
install(CODE "
  set(unit_sbindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SBINDIR}\")
    set(unit_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
  endif()
  string(SHA1 unit_key \"\${unit_sbindir}\")
  # file(INSTALL) adds DESTDIR itself.
  set(unit_file \"${PROJECT_BINARY_DIR}/packaging/\${unit_key}/brindlecaster.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/brindlecaster.service.in\"
    \"\${unit_file}\" @ONLY)
  file(INSTALL \"\${unit_file}\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${BRINDLECASTER_SYSTEMD_UNIT_DIR}\"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

set(CPACK_PACKAGE_NAME brindlecaster)
set(CPACK_PACKAGE_VENDOR "brindlecaster developers")
set(CPACK_PACKAGE_CONTACT "brindlecaster developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "share the output of one shell command with many local clients")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# dpkg-shlibdeps (package dpkg-dev) works out the library dependencies
# when it is there; otherwise they are named by hand.
find_program(BRINDLECASTER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BRINDLECASTER_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)

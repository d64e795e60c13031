# Every install rule of the project, the hardening of the shipped binaries
# and the CPack setup of the .deb and the .tar.gz. Included from the root
# CMakeLists.txt after the targets exist.
#
#   cmake --install build --prefix /usr          # onto this machine
#   DESTDIR=/tmp/stage cmake --install build --prefix /usr   # for a packager
#   cpack --config build/CPackConfig.cmake       # .deb and .tar.gz, in
#                                                # build/packages
include(GNUInstallDirs)
include(CheckPIESupported)

# --- The shipped binaries are hardened ------------------------------------
# Fortified libc calls, a stack protector, PIE, and relocations made
# read-only before main. _FORTIFY_SOURCE needs an optimising build (the
# Debug presets would turn the compiler's warning about it into an error),
# and is undefined first so that flags from the environment cannot
# redefine it.
check_pie_supported(LANGUAGES CXX)
set(brindlecaster_shipped brindlecaster brindle_daemon brindle_stream
  brindle_sys brindlecaster-http brindle_http)
if(TARGET brindlecaster-client)
  list(APPEND brindlecaster_shipped brindlecaster-client)
endif()
foreach(target IN LISTS brindlecaster_shipped)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE
    -fstack-protector-strong
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now)
  endif()
endforeach()

# --- Install rules ---------------------------------------------------------
# Relative to the prefix: /usr/lib/systemd/system for /usr, and
# /usr/local/lib/systemd/system, which systemd also reads, for /usr/local.
set(BRINDLECASTER_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd units are installed, relative to the prefix")
set(BRINDLECASTER_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
  "Where the systemd user units are installed, relative to the prefix")
set(BRINDLECASTER_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the sysusers.d entry is installed, relative to the prefix")
set(BRINDLECASTER_SYSTEMD_CATALOG_DIR "lib/systemd/catalog" CACHE STRING
  "Where the journal's message catalog is installed, relative to the prefix")

install(TARGETS brindlecaster RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS brindlecaster-http RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS brindlecaster-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, the package's changelog and the README: compressed the
# Debian way, at the highest level and without a time stamp, so that builds
# are reproducible. Only Ninja makes an output's folder by itself.
set(brindlecaster_gzipped)
# The changelog is the one written below, with this build's version.
foreach(source IN ITEMS ${PROJECT_SOURCE_DIR}/man/brindlecaster.8
                        ${PROJECT_SOURCE_DIR}/man/brindlecaster-http.8
                        ${PROJECT_SOURCE_DIR}/man/brindlecaster-client.1
                        ${PROJECT_BINARY_DIR}/packaging/changelog
                        ${PROJECT_SOURCE_DIR}/README.md)
  get_filename_component(name ${source} NAME)
  set(output ${PROJECT_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gz
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
  list(APPEND brindlecaster_gzipped ${output})
endforeach()
add_custom_target(brindlecaster_gzipped ALL DEPENDS ${brindlecaster_gzipped})
install(FILES ${PROJECT_BINARY_DIR}/gz/brindlecaster.8.gz
  ${PROJECT_BINARY_DIR}/gz/brindlecaster-http.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/gz/brindlecaster-client.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/gz/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.Debian.gz)

# The package's version is the one cmake/revision.cmake made from the
# project's version and the source revision, with Debian revision 1, so
# that two builds of different sources never share it. The top entry of
# the changelog names the project's version; the changelog the package
# ships is that one with this build's version in its top entry, as the
# package's own version must be the changelog's.
set(CPACK_PACKAGE_VERSION ${BRINDLECASTER_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(brindlecaster_changelog_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(brindlecaster_deb_version
  ${BRINDLECASTER_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/changelog changelog)
string(REGEX MATCH "^[^\n]*" top "${changelog}")
set(top_wanted "brindlecaster (${brindlecaster_changelog_version}) ")
string(LENGTH "${top_wanted}" top_length)
string(SUBSTRING "${top}" 0 ${top_length} top_start)
if(NOT top_start STREQUAL top_wanted)
  message(FATAL_ERROR "packaging/debian/changelog begins with '${top}': "
    "add an entry for version ${brindlecaster_changelog_version} at its top")
endif()
string(SUBSTRING "${changelog}" ${top_length} -1 changelog_rest)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog
  CONTENT "brindlecaster (${brindlecaster_deb_version}) ${changelog_rest}"
  @ONLY)

# The licence, as a machine-readable Debian copyright file.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*(Permission is hereby granted)" "\\1" license "${license}")
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: brindlecaster
Upstream-Contact: brindlecaster developers <maintainers@brindlecaster.invalid>

Files: *
Copyright: 2026 The brindlecaster developers
License: Expat
 ${license}
")
install(FILES ${PROJECT_BINARY_DIR}/gz/README.md.gz
  ${PROJECT_BINARY_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME brindlecaster)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  USE_SOURCE_PERMISSIONS)

# The journal's message catalog, for journalctl -x; the postinst reads it
# in with journalctl --update-catalog.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brindlecaster.catalog
  DESTINATION ${BRINDLECASTER_SYSTEMD_CATALOG_DIR})

# The system user and group, and the socket units.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brindlecaster.sysusers
  DESTINATION ${BRINDLECASTER_SYSUSERS_DIR} RENAME brindlecaster.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brindlecaster.socket
  DESTINATION ${BRINDLECASTER_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/user/brindlecaster.socket
  DESTINATION ${BRINDLECASTER_SYSTEMD_USER_UNIT_DIR})

# The service units (the daemon's system and user units, and the gateway's)
# name their program by its installed path, which depends on the prefix
# given at install time (`cmake --install --prefix`, or CPack's /usr), not
# the one configured here. So they are written out when
# installing, into a directory of their own for each prefix: installs to
# different prefixes may run at once.
install(CODE "
  set(unit_sbindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SBINDIR}\")
    set(unit_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
  endif()
  string(SHA1 unit_key \"\${unit_sbindir}\")
  foreach(unit IN ITEMS system user gateway)
    set(name brindlecaster.service)
    set(to \"${BRINDLECASTER_SYSTEMD_UNIT_DIR}\")
    if(unit STREQUAL system)
      set(from \"${PROJECT_SOURCE_DIR}/packaging/brindlecaster.service.in\")
    elseif(unit STREQUAL user)
      set(from \"${PROJECT_SOURCE_DIR}/packaging/user/brindlecaster.service.in\")
      set(to \"${BRINDLECASTER_SYSTEMD_USER_UNIT_DIR}\")
    else()
      set(from \"${PROJECT_SOURCE_DIR}/packaging/brindlecaster-http.service.in\")
      set(name brindlecaster-http.service)
    endif()
    set(unit_file \"${PROJECT_BINARY_DIR}/packaging/\${unit_key}/\${unit}/\${name}\")
    configure_file(\"\${from}\" \"\${unit_file}\" @ONLY)
    # file(INSTALL) adds DESTDIR itself.
    file(INSTALL \"\${unit_file}\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${to}\"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
")

# The gateway's socket beside the daemon's (its service is written out
# above), and the folder of its sources, empty: the administrator puts
# them there.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brindlecaster-http.socket
  DESTINATION ${BRINDLECASTER_SYSTEMD_UNIT_DIR})
# /etc, not under the prefix: the gateway looks there whatever the prefix.
install(DIRECTORY DESTINATION /etc/brindlecaster/sources
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# --- CPack -----------------------------------------------------------------
set(CPACK_PACKAGE_NAME brindlecaster)
set(CPACK_PACKAGE_VENDOR "brindlecaster developers")
# Not a person's address: the .invalid domain never delivers mail.
set(CPACK_PACKAGE_CONTACT
  "brindlecaster developers <maintainers@brindlecaster.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "share the output of one shell command with many local clients")
# The synopsis is the summary above; CPack indents this extended part.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"brindlecaster runs a shell command once however many local clients read
its output, for machines with one expensive or singular live source (a
sensor reader, a log follower, a camera grabber) and many consumers of it,
such as the CGI programs of a web server relaying a live event stream.
Every client first receives the command's preamble, and a client that
arrives late joins at the next whole event.

The daemon is started on demand through a systemd socket and runs as the
system user brindlecaster; members of the group brindlecaster may connect.
The package includes the client brindlecaster-client and a web example
for lighttpd.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR "TGZ;DEB")
# Stage with DESTDIR under the final prefix /usr, so that what the install
# writes into files (the units' ExecStart=) is the installed path, not the
# staging directory's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packages and CPack's staging tree stay in the build tree, wherever cpack
# is run from.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The maintainer scripts create the user with systemd-sysusers and manage
# the units with deb-systemd-helper and deb-systemd-invoke
# (init-system-helpers, which is essential).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(brindlecaster_deb_depends "systemd | systemd-sysusers")
# dpkg-shlibdeps (package dpkg-dev) works out the library dependencies
# when it is there; otherwise they are named by hand.
find_program(BRINDLECASTER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BRINDLECASTER_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND brindlecaster_deb_depends ", libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${brindlecaster_deb_depends})
include(CPack)

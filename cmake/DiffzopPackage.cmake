# The Debian package: `cpack -G DEB` in the build folder, or tools/package.sh,
# which makes a build for it alone. It holds what `cmake --install` installs,
# under /usr: the programs and their vendor tool folders in
# /usr/libexec/diffzop (a package's own folder of programs), links to the
# programs in /usr/bin, the manual pages in /usr/share/man/man1, and the
# README, the copyright and the Debian changelog in /usr/share/doc/diffzop.
include_guard(GLOBAL)

set(DIFFZOP_PACKAGE_CONTACT "diffzop maintainers <maintainers@users.noreply.c-seed-18b28781.example>"
  CACHE STRING "Maintainer field of the Debian package")
# The Debian revision of this upstream version; packaging/changelog's first
# entry must name the two.
set(DIFFZOP_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")

set(_deb_version ${PROJECT_VERSION}-${DIFFZOP_PACKAGE_RELEASE})
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _changelog_top LIMIT_COUNT 1)
if(NOT _changelog_top MATCHES "^diffzop \\(${_deb_version}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${_changelog_top}': give it an entry "
    "for diffzop (${_deb_version}) first, as the package's changelog must name its version")
endif()

# The documentation of the installation: the README (with the picture it
# shows), the copyright and the changelog, gzipped as Debian's policy wants.
set(_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9 -n -c '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${_changelog_gz}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${_changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright ${_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's pages beside it, so that its links hold in the installation too.
install(FILES ${PROJECT_SOURCE_DIR}/docs/explain.png ${PROJECT_SOURCE_DIR}/docs/archives.md
              ${PROJECT_SOURCE_DIR}/docs/command-line.md ${PROJECT_SOURCE_DIR}/docs/development.md
              ${PROJECT_SOURCE_DIR}/docs/device.md ${PROJECT_SOURCE_DIR}/docs/device-library.md ${PROJECT_SOURCE_DIR}/docs/formats.md
              ${PROJECT_SOURCE_DIR}/docs/service.md ${PROJECT_SOURCE_DIR}/docs/verify.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The example task service that docs/service.md links and shows.
install(FILES ${PROJECT_SOURCE_DIR}/examples/task_service.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME diffzop)
set(CPACK_PACKAGE_VENDOR "diffzop")
set(CPACK_PACKAGE_CONTACT ${DIFFZOP_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "differential firmware updates for small embedded devices")
# The extended description below the summary: lines of at most 80
# characters, which CPack indents for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "diffzop builds patches that a device's boot loader applies in place, write
unit by write unit, inside the flash space left for an update; it also
builds update packages of file system archives. diffzop-verify checks a
patch against its image pair and explains its size, format_up_bin stamps
images with their trailer and tailpad prepares application images.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DIFFZOP_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries (liblzma, libbz2, zlib, libdivsufsort, spdlog, fmt,
# libcurl, libarchive) become Depends through dpkg-shlibdeps, with the
# versions the programs were really linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's programs lose their debug information (about 21 MB each);
# the build folder's keep it, for debugging and the sanitizers.
set(CPACK_STRIP_FILES ON)
# Folders root:root 0755 and files 0644 (programs 0755), whatever the umask
# of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

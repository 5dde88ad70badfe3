# The Debian package: `cpack -G DEB` in the build folder. It holds what
# `cmake --install` installs, under /opt/diffzop: the programs look for the
# vendor tools in folders beside themselves, and /usr/bin takes no folders.
# Links in /usr/bin and /usr/share/man/man1 put the programs on the PATH and
# their pages in man's reach; a program run through its link still finds its
# folders, since it locates itself by /proc/self/exe, which names the real file.
include_guard(GLOBAL)

set(DIFFZOP_PACKAGE_CONTACT "diffzop maintainers <diffzop@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME diffzop)
set(CPACK_PACKAGE_VENDOR "diffzop")
set(CPACK_PACKAGE_CONTACT ${DIFFZOP_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "differential firmware updates for small embedded devices")
set(CPACK_PACKAGE_DESCRIPTION
  "diffzop builds patches that a device's boot loader applies in place, write unit by write unit, inside the flash space left for an update; tailpad prepares application images.")
if(NOT CPACK_PACKAGING_INSTALL_PREFIX)
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/diffzop)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The runtime libraries (liblzma, libbz2, zlib, libdivsufsort, spdlog, fmt,
# libcurl, libarchive) become Depends through dpkg-shlibdeps, with the
# versions the programs were really linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's programs lose their debug information (about 21 MB each);
# the build folder's keep it, for debugging and the sanitizers.
set(CPACK_STRIP_FILES ON)

# Runs once the files are staged: adds the links, which point outside the
# install prefix and so are no part of `cmake --install`.
set(DIFFZOP_PACKAGE_PROGRAMS diffzop diffzop-verify format_up_bin tailpad diffzop-apply)
set(DIFFZOP_PACKAGE_BINDIR ${CMAKE_INSTALL_BINDIR})
set(DIFFZOP_PACKAGE_MANDIR ${CMAKE_INSTALL_MANDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_links.cmake.in
  ${PROJECT_BINARY_DIR}/package_links.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/package_links.cmake)
include(CPack)

# The Debian package: `cpack -G DEB` in the build folder makes
# pelkon_VERSION_ARCH.deb from what `cmake --install` puts in place (both
# programs, their man pages, the documents, the example and the bash
# completions), with the copyright file and the changelog Debian asks for.
set(PELKON_MAINTAINER "the pelkon authors <pelkon@example.org>" CACHE STRING
  "The package's maintainer, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME pelkon)
set(CPACK_PACKAGE_VENDOR "the pelkon authors")
set(CPACK_PACKAGE_CONTACT "${PELKON_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert Standard MIDI Files into KBX music files")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELKON_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The description's first line is the summary above, then this, each line of
# it indented by one blank in the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "pelkon converts a Standard MIDI File (format 0 or 1) into a KBX music file
for KBX players: the instruments from instrument files (.TVQ), asked for at
the prompt or answered by an instrument map, and every channel event timed
in ticks of a fixed playback clock. It converts one file or a whole
collection, safe with bad input and clean in pipes.
.
kbxdump lists and checks KBX files, compares them with the MIDI files they
were made from, exports their music as MIDI files, draws them as piano rolls
and writes a report page over a whole collection.")

# What Debian asks of the staged tree, done after the install and before the
# package is made (a plain install is left as it is): the copyright file, the
# changelog, and the man pages and changelog compressed.
string(TIMESTAMP PELKON_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian_files.cmake.in ${CMAKE_BINARY_DIR}/packaging/debian_files.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/packaging/debian_files.cmake)

include(CPack)

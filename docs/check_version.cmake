# Each man page named in PAGES carries "pelkon VERSION" in its title line,
# the string both programs print for --version; neither they nor the files
# in TEXTS name any other version.
# usage: cmake -DVERSION=1.0.0 -DPAGES="a.1;b.1" -DTEXTS=README.md -P check_version.cmake
foreach(page IN LISTS PAGES)
  file(STRINGS "${page}" title REGEX "^\\.TH ")
  string(FIND "${title}" "\"pelkon ${VERSION}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${page}: the title line '${title}' does not carry \"pelkon ${VERSION}\"")
  endif()
endforeach()
foreach(file IN LISTS PAGES TEXTS)
  file(READ "${file}" text)
  # "pelkon 1.0.0", and the package's name "pelkon_1.0.0_amd64.deb"
  string(REGEX MATCHALL "pelkon[ _][0-9]+\\.[0-9]+\\.[0-9]+" mentions "${text}")
  foreach(mention IN LISTS mentions)
    if(NOT mention STREQUAL "pelkon ${VERSION}" AND NOT mention STREQUAL "pelkon_${VERSION}")
      message(FATAL_ERROR "${file}: '${mention}' where the version is ${VERSION}")
    endif()
  endforeach()
endforeach()
message(STATUS "man pages, README and guide carry pelkon ${VERSION}")

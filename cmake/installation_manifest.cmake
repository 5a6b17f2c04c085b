# Run by `cmake --install` after every other file is in place: writes
# share/kestrabel/installation.sha256, one line per installed file ("<sha256>  <path>", the
# path relative to the installation folder), which the installed program checks at start.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(manifest "${root}/share/kestrabel/installation.sha256")
set(lines "")
set(listed "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH relative "${root}" "${file}")
  list(FIND listed "${relative}" seen)
  if(relative MATCHES "^\\.\\./" OR NOT seen EQUAL -1
     OR relative STREQUAL "share/kestrabel/installation.sha256")
    continue()
  endif()
  list(APPEND listed "${relative}")
  file(SHA256 "${file}" digest)
  string(APPEND lines "${digest}  ${relative}\n")
endforeach()
if(lines STREQUAL "")
  message(FATAL_ERROR "Nothing was installed to list in ${manifest}")
endif()
message(STATUS "Installing: ${manifest}")
file(WRITE "${manifest}" "${lines}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest}")

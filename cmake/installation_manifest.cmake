# Run by `cmake --install` after every other file is in place: writes
# share/kestrabel/installation.sha256, one line per installed file ("<sha256>  <path>", the
# path relative to the installation folder), which the installed program checks at start.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# out: file's path below folder, or "" when it is not below it (compared as text, not as a
# pattern: a folder's name may hold "+" or ".").
function(path_below folder file out)
  string(LENGTH "${folder}/" length)
  string(SUBSTRING "${file}" 0 ${length} head)
  if(head STREQUAL "${folder}/")
    string(SUBSTRING "${file}" ${length} -1 rest)
    set(${out} "${rest}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(manifest "${root}/share/kestrabel/installation.sha256")
set(lines "")
set(listed "")
# `cmake --install` records the files with DESTDIR in front, CPack without it.
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  path_below("${root}" "${file}" relative)
  if(relative STREQUAL "")
    path_below("${CMAKE_INSTALL_PREFIX}" "${file}" relative)
  endif()
  if(relative STREQUAL "")
    continue()  # installed outside the installation folder
  endif()
  list(FIND listed "${relative}" seen)
  if(NOT seen EQUAL -1 OR relative STREQUAL "share/kestrabel/installation.sha256")
    continue()
  endif()
  list(APPEND listed "${relative}")
  file(SHA256 "${root}/${relative}" digest)
  string(APPEND lines "${digest}  ${relative}\n")
endforeach()
if(lines STREQUAL "")
  message(FATAL_ERROR "Nothing was installed to list in ${manifest}")
endif()
message(STATUS "Installing: ${manifest}")
file(WRITE "${manifest}" "${lines}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest}")

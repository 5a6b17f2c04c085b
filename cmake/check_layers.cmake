# cmake -DROOT=src -DRULES=layers.cmake -P check_layers.cmake
# Fails, naming the file, the include and the rule, when a file under src/<folder> (in any
# subfolder, of any kind) includes a folder that is not below it, a file outside src/, Qt
# outside the folders allowed to, or SQLite outside src/store. An include counts by the file it reaches, whichever way it
# is spelled: "x/y.h", <x/y.h> or "../x/y.h".
cmake_minimum_required(VERSION 3.25)
include(${RULES})
cmake_path(SET root NORMALIZE "${ROOT}/")

# The file of ours an include reaches: beside the including file for the quoted form, then
# from src/ as the compiler's include path has it. Empty for anything else (system headers).
function(reached out include quoted dir)
  set(candidates "${root}${include}")
  if(quoted)
    list(PREPEND candidates "${dir}/${include}")
  endif()
  foreach(candidate IN LISTS candidates)
    cmake_path(SET path NORMALIZE "${candidate}")
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      set(${out} "${path}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(folder IN LISTS LAYERS)
  string(REPLACE ";" ", " may "${ALLOWED_${folder}}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}${folder}/*")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name "${root}" "${file}")
    get_filename_component(dir "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "include[ \t]*([<\"])([^>\"]*)[>\"]")
        continue()
      endif()
      set(include "${CMAKE_MATCH_2}")
      set(quoted FALSE)
      set(spelled "<${include}>")
      if(CMAKE_MATCH_1 STREQUAL "\"")
        set(quoted TRUE)
        set(spelled "\"${include}\"")
      endif()
      reached(path "${include}" ${quoted} "${dir}")
      if(path)
        file(RELATIVE_PATH target "${root}" "${path}")
        if(target MATCHES "^\\.\\./")
          string(APPEND failures
            "  src/${name} includes ${spelled}, a file outside src/\n")
          continue()
        endif()
        string(REGEX REPLACE "/.*" "" used "${target}")
        if(NOT target MATCHES "/" OR NOT used IN_LIST ALLOWED_${folder})
          string(APPEND failures
            "  src/${name} includes ${spelled} (src/${target}): "
            "src/${folder} may include only ${may}\n")
        endif()
      elseif(include MATCHES "^(Qt[A-Za-z0-9]*|Q[A-Za-z0-9]*)(/.*)?$|^q[a-z0-9_]+\\.h$"
             AND NOT QT_${folder})
        string(APPEND failures "  src/${name} includes ${spelled}: Qt belongs to src/app only\n")
      elseif(include MATCHES "^sqlite3(ext)?\\.h$" AND NOT folder STREQUAL "store")
        # The manifest is what a person trusts most: every statement on it is the store's.
        string(APPEND failures
          "  src/${name} includes ${spelled}: SQLite belongs to src/store only\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Layering broken:\n${failures}")
endif()

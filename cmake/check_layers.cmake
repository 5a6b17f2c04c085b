# cmake -DROOT=src -DRULES=layers.cmake -P check_layers.cmake
# Fails, naming the file, the include and the rule, when a file of src/<folder> includes a
# folder that is not below it, or Qt outside the folders allowed to.
cmake_minimum_required(VERSION 3.25)
include(${RULES})
set(failures "")
foreach(folder IN LISTS LAYERS)
  file(GLOB files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(line MATCHES "include[ \t]*\"([A-Za-z0-9_]+)/([^\"]*)\"")
        set(used ${CMAKE_MATCH_1})
        if(NOT used IN_LIST ALLOWED_${folder})
          string(REPLACE ";" ", " may "${ALLOWED_${folder}}")
          string(APPEND failures
            "  src/${folder}/${name} includes \"${CMAKE_MATCH_1}/${CMAKE_MATCH_2}\": "
            "src/${folder} may include only ${may}\n")
        endif()
      elseif(line MATCHES "include[ \t]*<(Q[A-Za-z0-9]*)[>/]" AND NOT QT_${folder})
        string(APPEND failures
          "  src/${folder}/${name} includes <${CMAKE_MATCH_1}>: Qt belongs to src/app only\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Layering broken:\n${failures}")
endif()

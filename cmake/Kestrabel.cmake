# The layers of src/, from the bottom. A folder may use only folders of lower layers; the
# rule is checked twice: here for the libraries a folder declares, and at every build for
# the includes of its files (cmake/check_layers.cmake), so a wrong include fails the build.
set(KESTRABEL_LAYER_common 0)
set(KESTRABEL_LAYER_driver 1)
set(KESTRABEL_LAYER_store 1)
set(KESTRABEL_LAYER_automation 2)
set(KESTRABEL_LAYER_selection 2)
set(KESTRABEL_LAYER_reports 3)
set(KESTRABEL_LAYER_workflow 4)
set(KESTRABEL_LAYER_app 5)
set(KESTRABEL_LAYER_cli 5)

# kestrabel_layer(folder USES folder... [QT]): records what src/<folder> may include: itself,
# the folders it uses and everything those use; QT lets it include Qt.
function(kestrabel_layer folder)
  cmake_parse_arguments(ARG "QT" "" "USES" ${ARGN})
  if(NOT DEFINED KESTRABEL_LAYER_${folder})
    message(FATAL_ERROR "src/${folder} is not one of the layers named in cmake/Kestrabel.cmake")
  endif()
  set(allowed ${folder})
  foreach(used IN LISTS ARG_USES)
    if(NOT DEFINED KESTRABEL_LAYER_${used})
      message(FATAL_ERROR "src/${folder} uses '${used}', which is not a layer")
    endif()
    if(NOT KESTRABEL_LAYER_${used} LESS KESTRABEL_LAYER_${folder})
      message(FATAL_ERROR "src/${folder} may not use src/${used}: it is not a layer below")
    endif()
    get_property(closure GLOBAL PROPERTY KESTRABEL_ALLOWED_${used})
    if(NOT closure)
      message(FATAL_ERROR "src/${folder} uses src/${used} before it is defined")
    endif()
    list(APPEND allowed ${closure})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY KESTRABEL_ALLOWED_${folder} ${allowed})
  set_property(GLOBAL PROPERTY KESTRABEL_QT_${folder} ${ARG_QT})
  set_property(GLOBAL APPEND PROPERTY KESTRABEL_LAYERS ${folder})
endfunction()

# kestrabel_library(folder SOURCES file... USES folder... LINKS library...): the static library
# kestrabel_<folder> from the named sources, linked to the libraries of the folders it uses
# and to outside libraries.
function(kestrabel_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;LINKS" ${ARGN})
  kestrabel_layer(${folder} USES ${ARG_USES})
  add_library(kestrabel_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(kestrabel_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(used IN LISTS ARG_USES)
    target_link_libraries(kestrabel_${folder} PUBLIC kestrabel_${used})
  endforeach()
  target_link_libraries(kestrabel_${folder} PUBLIC ${ARG_LINKS})
  add_dependencies(kestrabel_${folder} kestrabel_layering)
endfunction()

# After every folder is defined: the include check, run at every build.
function(kestrabel_check_layers)
  get_property(layers GLOBAL PROPERTY KESTRABEL_LAYERS)
  set(rules "set(LAYERS ${layers})\n")
  foreach(folder IN LISTS layers)
    get_property(allowed GLOBAL PROPERTY KESTRABEL_ALLOWED_${folder})
    get_property(qt GLOBAL PROPERTY KESTRABEL_QT_${folder})
    string(APPEND rules "set(ALLOWED_${folder} ${allowed})\nset(QT_${folder} ${qt})\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layers.cmake "${rules}")
  add_custom_target(kestrabel_layering ALL
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/src -DRULES=${CMAKE_BINARY_DIR}/layers.cmake
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that each folder includes only the layers below it")
endfunction()

# kestrabel_tests(LIBS lib... [BROWSER test...]): one test program per *_test.cpp in the
# current folder. Each finds the folders in KESTRABEL_SOURCE_DIR and KESTRABEL_BINARY_DIR (set
# by tests/test_main.cpp). The programs named after BROWSER start Chromium: their tests carry
# the label "browser", so a run can leave them out (ctest -LE browser); every test carries its
# folder's name as a label too (ctest -L workflow). The programs named after PACED time a
# page's own timers and frames: each of their tests counts as three running tests, so that the
# tests beside it leave its pages the processor time it measures.
function(kestrabel_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;BROWSER;PACED" ${ARGN})
  if(NOT TARGET kestrabel_test_main)
    add_library(kestrabel_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/test_main.cpp)
    target_link_libraries(kestrabel_test_main PUBLIC GTest::gtest GTest::gmock)
    target_compile_definitions(kestrabel_test_main PRIVATE
      KESTRABEL_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}"
      KESTRABEL_BINARY_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source IN LISTS tests)
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_libraries(${name} PRIVATE kestrabel_test_main)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    # One label per test: discovery cannot pass a list through. "ctest -LE browser" and
    # "ctest -L workflow" both match it, since labels are matched as patterns.
    set(labels ${folder})
    if(name IN_LIST ARG_BROWSER)
      set(labels ${folder}-browser)
    endif()
    set(processors 1)
    if(name IN_LIST ARG_PACED)
      set(processors 3)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" PROCESSORS ${processors})
  endforeach()
  foreach(name IN LISTS ARG_BROWSER)
    if(NOT TARGET ${name})
      message(FATAL_ERROR "kestrabel_tests: no test program ${name} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()

# kestrabel_use_cloudsim(target...): the target starts the simulated cloud through
# tests/support/simulator.h, so it needs the program built first and its path.
function(kestrabel_use_cloudsim)
  if(NOT TARGET cloudsim)
    message(FATAL_ERROR "kestrabel_use_cloudsim needs the cloudsim target (KESTRABEL_CLOUDSIM)")
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_definitions(${target} PRIVATE CLOUDSIM_EXE="$<TARGET_FILE:cloudsim>")
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
      nlohmann_json::nlohmann_json)
    add_dependencies(${target} cloudsim)
  endforeach()
endfunction()

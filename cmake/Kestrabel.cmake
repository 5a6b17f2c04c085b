# kestrabel_library(folder DEPENDS lib...): the static library kestrabel_<folder> from every
# .cpp file in the current source folder, linked to those of the listed libraries that exist.
function(kestrabel_library folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(kestrabel_${folder} STATIC ${sources})
  target_include_directories(kestrabel_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(lib IN LISTS ARG_DEPENDS)
    if(TARGET ${lib} OR lib MATCHES "::")
      target_link_libraries(kestrabel_${folder} PUBLIC ${lib})
    endif()
  endforeach()
endfunction()

# kestrabel_tests(LIBS lib...): one test program per *_test.cpp in the current folder. Each
# finds the folders in KESTRABEL_SOURCE_DIR and KESTRABEL_BINARY_DIR (set by tests/test_main.cpp).
function(kestrabel_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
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
    foreach(lib IN LISTS ARG_LIBS)
      if(TARGET ${lib} OR lib MATCHES "::")
        target_link_libraries(${name} PRIVATE ${lib})
      endif()
    endforeach()
    target_link_libraries(${name} PRIVATE kestrabel_test_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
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

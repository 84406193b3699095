# quorvel_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=value ...])
# Builds one GoogleTest executable and registers its tests with CTest.
include(GoogleTest)
function(quorvel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_BUILD_DIR="${CMAKE_BINARY_DIR}" QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen;${ARG_ENV}")
endfunction()

# quorvel_add_sim_tests([EXCLUDE name_test.cpp ...]): every *_test.cpp of the calling folder,
# but those excluded, becomes one test program on the simulated platform.
function(quorvel_add_sim_tests)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  foreach(test_source ${sources})
    get_filename_component(test_name ${test_source} NAME_WE)
    quorvel_add_test(${test_name} SOURCES ${test_source}
      LIBS quorvel_logic quorvel_sim quorvel_test_support)
  endforeach()
endfunction()

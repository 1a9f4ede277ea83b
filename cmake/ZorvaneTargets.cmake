# zorvane_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
#   One static library per folder under native/, named after its namespace.
#   Headers are included as "<name>/<file>.hpp" from the native/ root.
function(zorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/native)
  target_link_libraries(${name} PUBLIC zorvane_flags ${ARG_PUBLIC} PRIVATE zorvane_warnings ${ARG_PRIVATE})
endfunction()

# zorvane_header_library(<name> [PUBLIC ...]): a header-only target (plain
#   records without sources) with the same include root and flags.
function(zorvane_header_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/native)
  target_link_libraries(${name} INTERFACE zorvane_flags ${ARG_PUBLIC})
endfunction()

# zorvane_gtest(<library> <test>): builds native/<library>/tests/<test>.cpp
# into one GoogleTest executable registered with CTest, linked with the
# shared test support (native/test_support/).
function(zorvane_gtest lib test)
  if(NOT ZORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${test} ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test}.cpp)
  target_link_libraries(${test} PRIVATE ${lib} ${ARG_LIBS} zorvane_test_support zorvane_warnings GTest::gtest
                                        GTest::gtest_main)
  target_compile_definitions(${test} PRIVATE
    ZORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZORVANE_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  add_test(NAME ${test} COMMAND ${test})
endfunction()

# zorvane_bench(<name> LIBS ...): builds bench/<name>.cpp with Google Benchmark.
function(zorvane_bench name)
  if(NOT ZORVANE_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${PROJECT_SOURCE_DIR}/bench/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zorvane_test_support zorvane_warnings benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE ZORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

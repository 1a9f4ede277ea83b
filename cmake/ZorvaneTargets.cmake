# Unity builds: each library and each GoogleTest program compiles its sources
#   in batches, a batch one translation unit, so the headers and the templates
#   the sources share are parsed and instantiated once a batch instead of once
#   a source. It more than halves the CPU time of a cold build; an edit then
#   recompiles its whole batch. The price is that the sources of one target
#   share a unit: two sources may not give a file-local name (unnamed
#   namespace, static) two meanings. Test files and the module's binding
#   files wrap their helpers in a namespace named after the file.
#   ZORVANE_UNITY_BUILD=OFF builds one unit a source, for a quick
#   edit-compile loop on one file. Batches of 32 keep all but the largest
#   targets in one unit; at 16, seven targets split into two to four units
#   that each parsed the same headers again.
option(ZORVANE_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(ZORVANE_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per unity batch")

function(zorvane_unity target)
  if(ZORVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORVANE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# zorvane_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
#   One static library per folder under native/, named after its namespace.
#   Headers are included as "<name>/<file>.hpp" from the native/ root.
function(zorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/native)
  target_link_libraries(${name} PUBLIC zorvane_flags ${ARG_PUBLIC} PRIVATE zorvane_warnings ${ARG_PRIVATE})
  zorvane_unity(${name})
  if(ZORVANE_SANITIZE AND name IN_LIST ZORVANE_SANITIZE_OPTIMIZED)
    target_compile_options(${name} PRIVATE -O1)
  endif()
endfunction()

# zorvane_header_library(<name> [PUBLIC ...]): a header-only target (plain
#   records without sources) with the same include root and flags.
function(zorvane_header_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/native)
  target_link_libraries(${name} INTERFACE zorvane_flags ${ARG_PUBLIC})
endfunction()

# zorvane_gtest(<library> <test> [LIBS ...]): adds native/<library folder>/
#   tests/<test>.cpp to the one GoogleTest program of <library>,
#   <library>_tests, linked with the shared test support (native/test_support/).
#   One program per library instead of one per suite file: a link of the big
#   static libraries costs as much as compiling a suite, and CI builds every
#   suite twice (plain and sanitized) on two cores. CTest still runs each file
#   as its own test, named <test>, in its own process: the program runs with a
#   filter naming the suites the file declares. ALONE builds the file as a
#   program of its own, named <test>, for a suite that changes process-wide
#   state before main (an environment switch read once per process).
function(zorvane_gtest lib test)
  if(NOT ZORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ALONE" "" "LIBS" ${ARGN})
  set(exe ${lib}_tests)
  if(ARG_ALONE)
    set(exe ${test})
  endif()
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test}.cpp)
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE ${lib} zorvane_test_support zorvane_alloc_counter zorvane_warnings
                                         GTest::gtest GTest::gtest_main)
    # Convex decompositions of the real robots' meshes are cached under the
    # build tree between runs, one cache for every suite.
    target_compile_definitions(${exe} PRIVATE
      ZORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZORVANE_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
      ZV_TEST_CACHE_DIR="${PROJECT_BINARY_DIR}/test-cache")
    add_dependencies(zorvane_test_suites ${exe})
    set_target_properties(${exe} PROPERTIES ZORVANE_SUITE TRUE)
    zorvane_unity(${exe})
  endif()
  target_sources(${exe} PRIVATE ${src})
  if(ARG_LIBS)
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
  endif()

  # The suites the file declares, for its filter (parameterised suites run
  # under an instantiation prefix, "Prefix/Suite.Case/0").
  file(STRINGS ${src} decls REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z_][A-Za-z0-9_]*")
  set(suites "")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z_][A-Za-z0-9_]*).*$" "\\1" suite "${decl}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "${src} declares no GoogleTest suite")
  endif()
  set(filter "")
  foreach(suite IN LISTS suites)
    list(APPEND filter "${suite}.*" "*/${suite}.*")
  endforeach()
  list(JOIN filter ":" filter)
  add_test(NAME ${test} COMMAND ${exe} --gtest_filter=${filter})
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

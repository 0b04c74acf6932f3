# One helper registers every unit test, one every fuzz target, one every benchmark.

if(VESPORA_TESTS AND NOT TARGET GTest::gtest)
  # Built from Debian's sources by the configuration's own compiler, so a cross build links
  # an AArch64 googletest and a sanitizer build an instrumented one.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()

# vespora_add_test(NAME SOURCES src... [LIBS lib...] [ENVIRONMENT VAR=value...]
#                  [RESOURCE_LOCK name])
# Tests that share a RESOURCE_LOCK never run at the same time within one ctest run.
function(vespora_add_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  # Only properties with a value: an empty one would shift the name/value pairs.
  set(_properties TIMEOUT 600)
  if(T_ENVIRONMENT)
    list(APPEND _properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND _properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  vespora_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VESPORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VESPORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Listing tests at test time keeps a cross build from running qemu during the build.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${_properties})
endfunction()

# vespora_add_fuzzer(NAME SOURCES src... [LIBS lib...])
# With VESPORA_FUZZ the target is a libFuzzer program; otherwise it is a replay program that
# runs every saved input in the corpus/ folder beside the fuzzer's CMakeLists.txt as a test.
function(vespora_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  vespora_warnings(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz-bin)
  if(VESPORA_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(VESPORA_TESTS)
      add_test(NAME fuzz-replay.${name}
               COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    endif()
  endif()
  # The test command reads this list to run each fuzzer over its seeds.
  file(APPEND ${PROJECT_BINARY_DIR}/fuzzers.txt "${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus\n")
endfunction()

# vespora_add_bench(NAME SOURCES src... [LIBS lib...] [RUNS filter...])
# Each RUNS filter (a --benchmark_filter) is one process of the test command's brief run of
# every benchmark (bench/run-briefly.sh); without RUNS, one process runs every case.
function(vespora_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;RUNS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  vespora_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  if(NOT B_RUNS)
    set(B_RUNS ".")
  endif()
  foreach(_filter IN LISTS B_RUNS)
    file(APPEND ${PROJECT_BINARY_DIR}/benchmarks.txt
         "${CMAKE_CURRENT_BINARY_DIR}/${name} ${_filter}\n")
  endforeach()
endfunction()

find_package(Threads REQUIRED)

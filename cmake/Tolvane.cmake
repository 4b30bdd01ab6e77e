# Module helpers. A module is one folder of sources that becomes one static
# library; its tests (*_test.cpp), benchmarks (*_bench.cpp) and fuzz targets
# (*_fuzz.cpp) are found beside the code and need no registration.
#
#   tolvane_module(NAME <target> DIR <folder> INCLUDE <include root>
#                  [DEPS <libs...>] [TEST_DEPS <libs...>] [BENCH_DEPS <libs...>]
#                  [EXCLUDE <regex>])
#
# Every *.cpp under DIR (recursively) that is not a test, benchmark, fuzz target
# or a program's main.cpp goes into the library. Tests of one module are linked
# into one executable, <target>_tests, and registered with CTest one test case
# at a time. Fuzz targets are built with libFuzzer when TOLVANE_FUZZERS is on;
# otherwise they are built against a replay driver that runs the seed corpus
# in fuzz/<name>/ beside the target as a regular test. With both libFuzzer and
# the tests in the build, the libFuzzer target itself replays its seed corpus
# as that test (-runs=0), so one build serves both.

set(TOLVANE_FUZZ_REPLAY_MAIN ${CMAKE_SOURCE_DIR}/common/testing/FuzzReplayMain.cpp)

# Sanitizer settings of the test programs and fuzz targets. The suppression
# files in cmake/sanitizers/ list leaks and races owned by system libraries
# the tests load (Xlib, libpulse, ...); append to them there. The test presets
# pass them through the environment, and the programs carry the same settings
# as defaults (common/testing/SanitizerDefaults.cpp.in), so a test run directly
# or through ctest without a preset behaves alike; the environment wins.
set(TOLVANE_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/cmake/sanitizers)
set(TOLVANE_SANITIZER_DEFAULTS)
if(TOLVANE_SANITIZE OR TOLVANE_SANITIZE_THREAD)
  set(TOLVANE_SANITIZER_DEFAULTS ${CMAKE_BINARY_DIR}/SanitizerDefaults.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/common/testing/SanitizerDefaults.cpp.in ${TOLVANE_SANITIZER_DEFAULTS} @ONLY)
endif()

# CTest runs one test per GoogleTest case (so that one case can be run by
# name), or, with TOLVANE_TEST_SHARDS=N, each test program as one process per
# N test sources (CI: fewer processes to start under the sanitizers).
set(TOLVANE_TEST_SHARDS 0 CACHE STRING "Test sources per CTest process (0: one CTest test per case)")

# Test sources include GoogleTest, GoogleMock and the same few standard
# headers; they are compiled once per test program as a precompiled header.
set(TOLVANE_TEST_PCH
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <vector>)

function(tolvane_module)
  cmake_parse_arguments(M "" "NAME;DIR;INCLUDE;EXCLUDE" "DEPS;TEST_DEPS;BENCH_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/*.c)
  set(lib_sources)
  set(test_sources)
  set(bench_sources)
  set(fuzz_sources)
  set(test_support)
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(M_EXCLUDE AND src MATCHES "${M_EXCLUDE}")
      continue()
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(base MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(base MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(base MATCHES "^main\\.cpp$")
      continue()
    elseif(src MATCHES "/testing/")
      list(APPEND test_support ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${M_NAME} STATIC ${lib_sources})
    target_include_directories(${M_NAME} PUBLIC ${M_INCLUDE})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    # A module that so far has only headers.
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${M_INCLUDE})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  if(TOLVANE_TESTS AND test_sources)
    add_executable(${M_NAME}_tests ${test_sources} ${test_support} ${TOLVANE_SANITIZER_DEFAULTS})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} tolvane_testing GTest::gmock GTest::gtest_main)
    if(TOLVANE_PCH)
      target_precompile_headers(${M_NAME}_tests PRIVATE ${TOLVANE_TEST_PCH})
    endif()
    if(TOLVANE_TEST_SHARDS)
      # A few processes per program, each running its share of the cases
      # (GoogleTest's sharding): under the sanitizers starting a process costs
      # more than most cases, so one process per case would double the run.
      list(LENGTH test_sources count)
      math(EXPR shards "(${count} + ${TOLVANE_TEST_SHARDS} - 1) / ${TOLVANE_TEST_SHARDS}")
      math(EXPR last "${shards} - 1")
      foreach(index RANGE ${last})
        add_test(NAME ${M_NAME}_tests.${index} COMMAND ${M_NAME}_tests)
        set_tests_properties(${M_NAME}_tests.${index} PROPERTIES TIMEOUT 900 ENVIRONMENT
          "TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
      endforeach()
    else()
      gtest_discover_tests(${M_NAME}_tests
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 300 ENVIRONMENT "TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    endif()
  endif()

  if(TOLVANE_BENCHMARKS AND bench_sources)
    add_executable(${M_NAME}_bench ${bench_sources} ${test_support})
    target_link_libraries(${M_NAME}_bench PRIVATE ${M_NAME} ${M_BENCH_DEPS} tolvane_testing benchmark::benchmark_main)
    add_dependencies(benchmarks ${M_NAME}_bench)
  endif()

  foreach(src IN LISTS fuzz_sources)
    get_filename_component(fname ${src} NAME_WE)
    get_filename_component(fdir ${src} DIRECTORY)
    if(TOLVANE_FUZZERS)
      add_executable(${fname} ${src} ${TOLVANE_SANITIZER_DEFAULTS})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fname} PRIVATE ${M_NAME})
      add_dependencies(fuzzers ${fname})
    elseif(TOLVANE_TESTS)
      add_executable(${fname} ${src} ${TOLVANE_FUZZ_REPLAY_MAIN} ${TOLVANE_SANITIZER_DEFAULTS})
      target_link_libraries(${fname} PRIVATE ${M_NAME})
    endif()
    if(TOLVANE_TESTS)
      set(corpus ${fdir}/fuzz/${fname})
      if(TOLVANE_FUZZERS)
        add_test(NAME ${fname}.corpus COMMAND ${fname} -runs=0 ${corpus})
      else()
        add_test(NAME ${fname}.corpus COMMAND ${fname} ${corpus})
      endif()
    endif()
  endforeach()
endfunction()

# A program: one executable from the given sources.
function(tolvane_program)
  cmake_parse_arguments(P "" "NAME;OUTPUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS})
  if(P_OUTPUT)
    set_target_properties(${P_NAME} PROPERTIES OUTPUT_NAME ${P_OUTPUT})
  endif()
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

add_custom_target(benchmarks)
add_custom_target(fuzzers)

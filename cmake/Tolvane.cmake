# Module helpers. A module is one folder of sources that becomes one static
# library; its tests (*_test.cpp), benchmarks (*_bench.cpp) and fuzz targets
# (*_fuzz.cpp) are found beside the code and need no registration.
#
#   tolvane_module(NAME <target> DIR <folder> INCLUDE <root its headers are named from>
#                  [DEPS <libs...>] [TEST_DEPS <libs...>] [BENCH_DEPS <libs...>]
#                  [EXCLUDE <regex>] [EXTRA <files...>] [TESTS <executable>]
#                  [FAMILIES <folders...> SHARED <folder> COMPOSITION <folder>])
#
# Every *.cpp under DIR (recursively) that is not a test, benchmark, fuzz target
# or a program's main.cpp goes into the library, and so do the EXTRA files
# (sources and headers outside DIR that belong to this library). Tests of one
# module are linked into one executable, <target>_tests (or TESTS: modules that
# name the same executable share it), and registered with CTest one test case
# at a time.
#
# Every module is also a layer: its folder, the EXTRA files and the modules it
# depends on are written to layers.txt in the build folder, and the "layers"
# test (scripts/check-layers.py) fails when a file includes a header of a
# module its own module does not depend on, directly or through others (tests
# may also use their TEST_DEPS and BENCH_DEPS), or when the modules' declared
# dependencies form a cycle. A module may also hold an axis of folders inside
# itself (the Linux platform's desktop families): FAMILIES name subfolders
# that include SHARED and nothing of each other, SHARED includes nothing of
# the module outside itself, the module's top level includes no family, and
# only COMPOSITION includes them all; the same test holds those folders to it.
# Fuzz targets are built with libFuzzer when TOLVANE_FUZZERS is on;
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

# A few processes per test program, each running its share of the cases
# (GoogleTest's sharding): under the sanitizers starting a process costs more
# than most cases, so one process per case would double the run.
function(tolvane_test_shards tests)
  get_target_property(sources ${tests} SOURCES)
  list(FILTER sources INCLUDE REGEX "_test\\.cpp$")
  list(LENGTH sources count)
  math(EXPR shards "(${count} + ${TOLVANE_TEST_SHARDS} - 1) / ${TOLVANE_TEST_SHARDS}")
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${tests}.${index} COMMAND ${tests})
    # Each process writes GoogleTest's XML report of its own cases, where
    # scripts/run-tests.py finds the cases that skipped and why.
    set_tests_properties(${tests}.${index} PROPERTIES TIMEOUT 900 LABELS ${tests} ENVIRONMENT
      "TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/Testing/gtest/${tests}.${index}.xml")
  endforeach()
endfunction()

# Include roots. A library's headers are reached only through its own include
# root in the build folder, build/<preset>/include/<library>/, which holds a
# link to each of its headers under the name they are included by (the path
# below ROOT, e.g. "HostCore/Core/Errors.h" or "common/Log.h"). The root is
# given to the library and, by linking, to whatever links it: a file sees the
# headers of its own library and of the libraries its library reaches, and the
# compiler refuses any other. No source folder is an include path. The links
# are made anew at every configure; a new header makes CMake configure again
# (CONFIGURE_DEPENDS), so new files still need no CMake change.
#
#   tolvane_stage_headers(<target> PUBLIC|INTERFACE <root> <headers...>)
function(tolvane_stage_headers target scope root)
  set(stage ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage})
  foreach(header IN LISTS ARGN)
    file(RELATIVE_PATH name ${root} ${header})
    if(name MATCHES "^\\.\\./")
      message(FATAL_ERROR "${target}: ${header} lies outside its include root ${root}")
    endif()
    get_filename_component(folder ${stage}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${header} ${stage}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${stage})
endfunction()

function(tolvane_module)
  cmake_parse_arguments(M "" "NAME;DIR;INCLUDE;EXCLUDE;TESTS;SHARED;COMPOSITION"
                        "DEPS;TEST_DEPS;BENCH_DEPS;EXTRA;FAMILIES" ${ARGN})
  string(REPLACE ";" "," _deps "${M_DEPS}")
  string(REPLACE ";" "," _tdeps "${M_TEST_DEPS};${M_BENCH_DEPS}")
  string(REPLACE ";" "," _extra "${M_EXTRA}")
  set(_axis)
  if(M_FAMILIES)
    if(NOT M_SHARED OR NOT M_COMPOSITION)
      message(FATAL_ERROR "${M_NAME}: FAMILIES need a SHARED and a COMPOSITION folder")
    endif()
    string(REPLACE ";" "," _families "${M_FAMILIES}")
    set(_axis "${_families}:${M_SHARED}:${M_COMPOSITION}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_LAYERS
    "${M_NAME}|${M_DIR}|${M_INCLUDE}|${_extra}|${_deps}|${_tdeps}|${_axis}")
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

  # In a unity build, a source that includes X11's or Avahi's headers is
  # compiled on its own: Xlib's macros (Status, None, Bool, ...) would rename
  # what the next file of its batch declares, and Avahi's error.h has the
  # same include guard as libpulse's.
  if(CMAKE_UNITY_BUILD)
    foreach(src IN LISTS all_sources)
      file(STRINGS ${src} alone REGEX "^#include <(X11|avahi-[a-z]+)/" LIMIT_COUNT 1)
      if(alone)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  set(extra_sources ${M_EXTRA})
  list(FILTER extra_sources INCLUDE REGEX "\\.(cpp|c)$")
  list(APPEND lib_sources ${extra_sources})

  # The module's headers: those under DIR that its library owns (EXCLUDE
  # leaves out the folders of other modules) and the EXTRA ones.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${M_DIR}/*.h)
  if(M_EXCLUDE)
    list(FILTER headers EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  set(extra_headers ${M_EXTRA})
  list(FILTER extra_headers INCLUDE REGEX "\\.h$")
  list(APPEND headers ${extra_headers})

  if(lib_sources)
    add_library(${M_NAME} STATIC ${lib_sources})
    tolvane_stage_headers(${M_NAME} PUBLIC ${M_INCLUDE} ${headers})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    # A module that so far has only headers.
    add_library(${M_NAME} INTERFACE)
    tolvane_stage_headers(${M_NAME} INTERFACE ${M_INCLUDE} ${headers})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  set(tests ${M_NAME}_tests)
  if(M_TESTS)
    set(tests ${M_TESTS})
  endif()
  if(TOLVANE_TESTS AND (test_sources OR (M_TESTS AND test_support)))
    if(TARGET ${tests})
      target_sources(${tests} PRIVATE ${test_sources} ${test_support})
    else()
      add_executable(${tests} ${test_sources} ${test_support} ${TOLVANE_SANITIZER_DEFAULTS})
      target_link_libraries(${tests} PRIVATE tolvane_testing GTest::gmock GTest::gtest_main)
      if(TOLVANE_PCH)
        target_precompile_headers(${tests} PRIVATE ${TOLVANE_TEST_PCH})
      endif()
      if(TOLVANE_TEST_SHARDS)
        # Registered once the directory is read, when every module that
        # shares the program has added its tests.
        # (A deferred call reads its arguments when it runs: pass the name.)
        cmake_language(EVAL CODE "cmake_language(DEFER CALL tolvane_test_shards [[${tests}]])")
      else()
        # Labelled with the program, so that a run can pick programs (-L).
        gtest_discover_tests(${tests}
          DISCOVERY_TIMEOUT 120
          PROPERTIES TIMEOUT 300 LABELS ${tests} ENVIRONMENT "TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
      endif()
    endif()
    target_link_libraries(${tests} PRIVATE ${M_NAME} ${M_TEST_DEPS})
  endif()

  if(TOLVANE_BENCHMARKS AND bench_sources)
    add_executable(${M_NAME}_bench ${bench_sources} ${test_support})
    target_link_libraries(${M_NAME}_bench PRIVATE ${M_NAME} ${M_BENCH_DEPS} tolvane_testing tolvane_bench_main)
    # The module's test helpers may report through GoogleTest's assertions.
    if(test_support AND TARGET GTest::gtest)
      target_link_libraries(${M_NAME}_bench PRIVATE GTest::gtest)
    endif()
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
  # What "--version" prints.
  target_compile_definitions(${P_NAME} PRIVATE TOLVANE_VERSION="${PROJECT_VERSION}")
  if(P_OUTPUT)
    set_target_properties(${P_NAME} PROPERTIES OUTPUT_NAME ${P_OUTPUT})
  endif()
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_PROGRAMS ${P_NAME})
endfunction()

# The libraries `target` links, directly or through others (targets only).
function(tolvane_link_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo name)
    if(name IN_LIST seen OR NOT TARGET ${name})
      continue()
    endif()
    list(APPEND seen ${name})
    get_target_property(type ${name} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${name} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(usage ${name} INTERFACE_LINK_LIBRARIES)
    if(usage)
      list(APPEND links ${usage})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND todo ${link})
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Programs link the real backends only: a sim library in a program's link
# closure stops the configuration. Call once, after every program.
function(tolvane_programs_link_no_sims)
  get_property(programs GLOBAL PROPERTY TOLVANE_PROGRAMS)
  foreach(program IN LISTS programs)
    tolvane_link_closure(${program} links)
    list(FILTER links INCLUDE REGEX "_sim$")
    if(links)
      message(FATAL_ERROR "${program} links ${links}: sims are for tests only")
    endif()
  endforeach()
endfunction()

add_custom_target(benchmarks)
add_custom_target(fuzzers)

# Writes the layers that tolvane_module() recorded (one module a line:
# name|folder|include root|extra files|dependencies|test dependencies|axis, the
# axis "families:shared:composition" or empty) and registers the
# test that checks every include against them. Call once, after every module.
function(tolvane_layers_check)
  get_property(layers GLOBAL PROPERTY TOLVANE_LAYERS)
  list(JOIN layers "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}\n")
  if(TOLVANE_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME layers COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers.py
             ${CMAKE_BINARY_DIR}/layers.txt ${CMAKE_SOURCE_DIR}/common ${CMAKE_SOURCE_DIR}/mic ${CMAKE_SOURCE_DIR}/host)
    add_test(NAME layers.selftest COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-layers-test.py)
    # Every class that owns or lives on a sequence or an I/O loop holds a
    # SequenceChecker (scripts/check-sequences.py).
    add_test(NAME layers.sequences COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-sequences.py
             ${CMAKE_SOURCE_DIR}/mic ${CMAKE_SOURCE_DIR}/host)
    add_test(NAME layers.sequences.selftest COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-sequences-test.py)
    add_test(NAME run-tests.selftest COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/run-tests-test.py)
    # What each list of install-deps.sh installs: the run list no compositor,
    # server of the tests' own or test tool (skipped without apt's lists).
    add_test(NAME install-deps COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/install-deps-test.py)
    set_tests_properties(install-deps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endif()
endfunction()

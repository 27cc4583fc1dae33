# Helpers that keep module folders self-describing: sources are found by name,
# tests (*_test.cpp), benchmarks (*_bench.cpp) and fuzz targets (*_fuzz.cpp) sit beside
# the code they cover.

# The operating system's own calls sit in platform/<name>/ folders; only this system's is built.
if(APPLE)
  set(KORVI_PLATFORM mac)
else()
  set(KORVI_PLATFORM linux)
endif()
set(KORVI_OTHER_PLATFORMS linux mac)
list(REMOVE_ITEM KORVI_OTHER_PLATFORMS ${KORVI_PLATFORM})

# korvi_drop_other_platforms(<list-var>): removes the files of the other systems' platform folders.
macro(korvi_drop_other_platforms var)
  foreach(p IN LISTS KORVI_OTHER_PLATFORMS)
    list(FILTER ${var} EXCLUDE REGEX "/platform/${p}/")
  endforeach()
endmacro()

option(KORVI_PCH "Precompile the headers most units include, per target" ON)
option(KORVI_UNITY_BUILD "Compile the sources of a target in batches" ON)
# 16: every unit emits its own copy of the inline and template code it uses, and under the sanitizers that code
# generation is half a unit's time; twice the batch compiles the libraries in a fifth less time, four times no less.
set(KORVI_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")
set(KORVI_TEST_FILES_PER_SHARD 8 CACHE STRING "Test sources per test process that ctest starts")
# A tree built for one purpose (the ThreadSanitizer rerun) compiles only the test files it runs.
set(KORVI_TEST_SOURCES_REGEX "" CACHE STRING "When set, test programs hold only the *_test.cpp files matching it")

# The headers nearly every unit parses: the standard library, jsoncpp and <filesystem> behind the
# exception and path headers, and the log. Compiled once per target with the target's own flags.
set(KORVI_PCH_HEADERS
    <algorithm> <atomic> <cstdint> <cstring> <filesystem> <fstream> <functional> <list> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <utility> <vector>
    <json/value.h>
    <tolvkit/exception/classes.h> <tolvkit/exception/exception.h> <tolvkit/log/log.h> <tolvkit/path/path.h>)

# What nearly every test unit parses besides those: gtest above all, and the core test helpers. Not gmock:
# a fifth of the test files use it, and every unit pays for loading a bigger header.
set(KORVI_TEST_PCH_HEADERS
    <chrono> <thread> <gtest/gtest.h>
    <tolvkit/testing/file_content.h> <tolvkit/testing/raised_message.h> <tolvkit/testing/temp_dir.h>)

# A source that cannot share a unity batch (it relies on file-local names or macros that clash with
# another file's) says so on a line of its own, with the reason:
#   // korvi-build: own-unit (why)
# It is then compiled alone; every other source joins a batch.
function(korvi_mark_own_units)
  foreach(src IN LISTS ARGN)
    file(STRINGS "${src}" marker REGEX "^// korvi-build: own-unit" LIMIT_COUNT 1)
    if(marker)
      set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# korvi_compile_fast(<target> [NO_PCH] [NO_UNITY] [HEADERS <headers...>]): a precompiled header of the
# common headers and <headers> for <target> unless NO_PCH, and unity batches unless NO_UNITY.
function(korvi_compile_fast target)
  cmake_parse_arguments(ARG "NO_PCH;NO_UNITY" "" "HEADERS" ${ARGN})
  if(KORVI_PCH AND NOT ARG_NO_PCH)
    target_precompile_headers(${target} PRIVATE ${KORVI_PCH_HEADERS} ${ARG_HEADERS})
  endif()
  if(KORVI_UNITY_BUILD AND NOT ARG_NO_UNITY)
    get_target_property(srcs ${target} SOURCES)
    korvi_mark_own_units(${srcs})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORVI_UNITY_BATCH_SIZE})
  endif()
endfunction()

# korvi_test_pch(): the target whose precompiled header every test program reuses, so that it is
# compiled once rather than once per program. Its flags must be those of a test program's units, or
# GCC refuses the header (-Winvalid-pch, an error with KORVI_WERROR).
function(korvi_test_pch)
  if(TARGET korvi-test-pch)
    return()
  endif()
  set(src "${CMAKE_BINARY_DIR}/korvi_test_pch.cpp")
  file(CONFIGURE OUTPUT "${src}" CONTENT "// Carries the precompiled header of the test programs.\n")
  add_library(korvi-test-pch OBJECT "${src}")
  target_link_libraries(korvi-test-pch PRIVATE korvi-testing GTest::gtest Threads::Threads)
  # Test programs are position-independent executables (-fPIE), not shared code (-fPIC).
  set_target_properties(korvi-test-pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(korvi-test-pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_precompile_headers(korvi-test-pch PRIVATE ${KORVI_PCH_HEADERS} ${KORVI_TEST_PCH_HEADERS})
endfunction()

# korvi_reuse_test_pch(<target> <skip>): a benchmark or fuzz replay program of a tree with tests takes the test
# programs' precompiled header unless <skip>: a unit of its own parses the same standard library, jsoncpp and
# core headers, a third to a half of its compile time. GCC takes the header only where gtest's definitions are
# those it was made with, and otherwise reads its text, so the program gets both without linking the test main().
function(korvi_reuse_test_pch target skip)
  if(KORVI_PCH AND KORVI_BUILD_TESTS AND NOT skip)
    korvi_test_pch()
    target_precompile_headers(${target} REUSE_FROM korvi-test-pch)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:korvi-testing,INTERFACE_INCLUDE_DIRECTORIES>
                                                 $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
endfunction()

# korvi_library_sources(<out-var> <dir>): every .cpp below <dir> that is not a test, benchmark or fuzz target.
function(korvi_library_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  korvi_drop_other_platforms(srcs)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# korvi_module_tests(<prefix> <dir> LIBS <libs...> [FOLDED <modules...>] [PCH_FROM <target>]): one test
# program per folder below <dir> that holds *_test.cpp files; the sub-folders of a FOLDED module (one split
# into families) join that module's program; PCH_FROM names the precompiled header's target where the
# programs' flags differ from korvi-test-pch's. CTest runs each program as one process, or a big one as
# several gtest shards (GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX) so that `ctest -j` keeps every
# core busy; gtest's output names each failed case. A program whose tests passed but for skips exits 77
# (core/testing/src/test_main.cpp), which CTest shows as skipped: every entry of a gtest program says
# SKIP_RETURN_CODE 77.
function(korvi_module_tests prefix dir)
  cmake_parse_arguments(ARG "" "PCH_FROM" "LIBS;FOLDED" ${ARGN})
  if(NOT KORVI_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  korvi_drop_other_platforms(tests)
  if(KORVI_TEST_SOURCES_REGEX)
    list(FILTER tests INCLUDE REGEX "${KORVI_TEST_SOURCES_REGEX}")
  endif()
  # The program's folder of each test: its own, or the FOLDED module it sits below.
  set(folders "")
  foreach(t IN LISTS tests)
    get_filename_component(d "${t}" DIRECTORY)
    foreach(m IN LISTS ARG_FOLDED)
      string(FIND "${d}/" "${dir}/${m}/" at)
      if(at EQUAL 0)
        set(d "${dir}/${m}")
      endif()
    endforeach()
    list(APPEND folders "${d}")
    set(tests_of_${d} ${tests_of_${d}} "${t}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(d IN LISTS folders)
    set(srcs ${tests_of_${d}})
    file(RELATIVE_PATH rel "${dir}" "${d}")
    string(REPLACE "/" "_" name "${rel}")
    set(target "${prefix}_${name}_test")
    add_executable(${target} ${srcs})
    # korvi-testing brings main(), which keeps a shard's environment from children that re-run the program.
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} korvi-testing GTest::gtest GTest::gmock Threads::Threads)
    # Back-traces name functions only when the executable exports its symbols.
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
    # Batched like the libraries: parsing gtest, gmock and the headers under test is over half of a
    # test unit's cost. One precompiled header for all programs: one per program (~17 s each) cost
    # more than it saved, measured on 2 cores.
    korvi_compile_fast(${target} NO_PCH)
    if(KORVI_PCH AND ARG_PCH_FROM)
      target_precompile_headers(${target} REUSE_FROM ${ARG_PCH_FROM})
    elseif(KORVI_PCH)
      korvi_test_pch()
      target_precompile_headers(${target} REUSE_FROM korvi-test-pch)
    endif()
    list(LENGTH srcs files)
    math(EXPR shards "(${files} + ${KORVI_TEST_FILES_PER_SHARD} - 1) / ${KORVI_TEST_FILES_PER_SHARD}")
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      if(shards EQUAL 1)
        set(test "${target}")
      else()
        set(test "${target}/${i}")
      endif()
      # From the build root: with ccache rewriting sources to relative paths, __FILE__-based
      # fixture lookups resolve against it.
      add_test(NAME ${test} COMMAND ${target} WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
      # COST: without timings from an earlier run, ctest starts the biggest shards first.
      math(EXPR cost "${files} / ${shards}")
      set_tests_properties(${test} PROPERTIES TIMEOUT 900 COST ${cost} LABELS test SKIP_RETURN_CODE 77
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endforeach()
endfunction()

# korvi_module_benchmarks(<prefix> <dir> LIBS <libs...> [NO_PCH]): one program per *_bench.cpp. Built for real
# figures (KORVI_BUILD_BENCHMARKS, Release) and in every test tree, where each runs once as a test
# with KORVI_BENCH_TINY=1 (token inputs) so that a broken benchmark fails; its figures are not checked.
# Where tests are built, each reuses the test programs' precompiled header (NO_PCH: programs on Qt, which
# asks for -fPIC where that header is -fPIE).
function(korvi_module_benchmarks prefix dir)
  cmake_parse_arguments(ARG "NO_PCH" "" "LIBS" ${ARGN})
  if(NOT KORVI_BUILD_BENCHMARKS AND NOT KORVI_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS "${dir}/*_bench.cpp")
  korvi_drop_other_platforms(benches)
  foreach(b IN LISTS benches)
    get_filename_component(n "${b}" NAME_WE)
    set(target ${prefix}_${n})
    add_executable(${target} ${b})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} korvi-bench-size benchmark::benchmark Threads::Threads)
    korvi_compile_fast(${target} NO_PCH NO_UNITY)
    korvi_reuse_test_pch(${target} ${ARG_NO_PCH})
    set_property(GLOBAL APPEND PROPERTY KORVI_BENCHMARK_TARGETS ${target})
    if(KORVI_BUILD_TESTS)
      add_test(NAME ${target} COMMAND ${target} --benchmark_min_time=0 WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
      set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS bench ENVIRONMENT "KORVI_BENCH_TINY=1")
    endif()
  endforeach()
endfunction()

# korvi_module_fuzzers(<prefix> <dir> LIBS <libs...>): one program per *_fuzz.cpp, named
# <prefix>_<file name>, whose corpus and kept findings live in testdata/fuzz/<file name>/
# beside it. With KORVI_FUZZ (a clang tree) each is a libFuzzer program for campaigns;
# otherwise, with tests on, it is linked with the replay main and a CTest test runs its
# corpus through it once.
function(korvi_module_fuzzers prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT KORVI_FUZZ AND NOT KORVI_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  korvi_drop_other_platforms(fuzzers)
  foreach(f IN LISTS fuzzers)
    get_filename_component(n "${f}" NAME_WE)
    get_filename_component(d "${f}" DIRECTORY)
    set(target "${prefix}_${n}")
    add_executable(${target} ${f})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} korvi-fuzz-support Threads::Threads)
    korvi_compile_fast(${target} NO_PCH NO_UNITY)
    if(NOT KORVI_FUZZ)
      korvi_reuse_test_pch(${target} FALSE)
    endif()
    if(KORVI_FUZZ)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      # scripts/fuzz.sh finds each program and its corpus folder here.
      file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz-targets/${target}"
           CONTENT "$<TARGET_FILE:${target}>\n${d}/testdata/fuzz/${n}\n")
    else()
      target_link_libraries(${target} PRIVATE korvi-fuzz-replay)
      add_test(NAME ${target}_replay COMMAND ${target} "${d}/testdata/fuzz/${n}")
      set_tests_properties(${target}_replay PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  endforeach()
endfunction()

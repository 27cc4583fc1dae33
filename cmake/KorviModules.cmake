# Helpers that keep module folders self-describing: sources are found by name,
# tests (*_test.cpp), benchmarks (*_bench.cpp) and fuzz targets (*_fuzz.cpp) sit beside
# the code they cover.

# korvi_library_sources(<out-var> <dir>): every .cpp below <dir> that is not a test, benchmark
# or fuzz target.
function(korvi_library_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# korvi_module_tests(<prefix> <dir> LIBS <libs...>): one test program per folder below <dir>
# that holds *_test.cpp files, registered with CTest test by test.
function(korvi_module_tests prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT KORVI_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(folders "")
  foreach(t IN LISTS tests)
    get_filename_component(d "${t}" DIRECTORY)
    list(APPEND folders "${d}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(d IN LISTS folders)
    file(GLOB srcs CONFIGURE_DEPENDS "${d}/*_test.cpp")
    file(RELATIVE_PATH rel "${dir}" "${d}")
    string(REPLACE "/" "_" name "${rel}")
    set(target "${prefix}_${name}_test")
    add_executable(${target} ${srcs})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    # Back-traces name functions only when the executable exports its symbols.
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
    # From the build root: with ccache rewriting sources to relative paths, __FILE__-based
    # fixture lookups resolve against it.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
                         PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# korvi_module_benchmarks(<prefix> <dir> LIBS <libs...>): one program per *_bench.cpp.
function(korvi_module_benchmarks prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT KORVI_BUILD_BENCHMARKS)
    return()
  endif()
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS "${dir}/*_bench.cpp")
  foreach(b IN LISTS benches)
    get_filename_component(n "${b}" NAME_WE)
    add_executable(${prefix}_${n} ${b})
    target_link_libraries(${prefix}_${n} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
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
  foreach(f IN LISTS fuzzers)
    get_filename_component(n "${f}" NAME_WE)
    get_filename_component(d "${f}" DIRECTORY)
    set(target "${prefix}_${n}")
    add_executable(${target} ${f})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} korvi-fuzz-support Threads::Threads)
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

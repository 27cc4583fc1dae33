# Helpers that keep module folders self-describing: sources are found by name,
# tests (*_test.cpp) and benchmarks (*_bench.cpp) sit beside the code they cover.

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

# korvi_library_sources(<out-var> <dir>): every .cpp below <dir> that is not a test or benchmark.
function(korvi_library_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  korvi_drop_other_platforms(srcs)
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
  korvi_drop_other_platforms(tests)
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
  korvi_drop_other_platforms(benches)
  foreach(b IN LISTS benches)
    get_filename_component(n "${b}" NAME_WE)
    add_executable(${prefix}_${n} ${b})
    target_link_libraries(${prefix}_${n} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()

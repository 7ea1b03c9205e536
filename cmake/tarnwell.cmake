# tarnwell_module(<name> [SOURCES <files...>] [INCLUDES <dirs...>] [HEADERS_ONLY] DEPS <targets...>):
# the library tarnwell_<name>, static from the given sources or, without SOURCES, from every .cpp
# in the folder; an interface library when it has none (or is HEADERS_ONLY). Every library of the
# tree is declared through it, so each is named by the same rule.
function(tarnwell_module name)
  cmake_parse_arguments(M "HEADERS_ONLY" "" "SOURCES;INCLUDES;DEPS" ${ARGN})
  set(sources ${M_SOURCES})
  if(NOT M_SOURCES AND NOT M_HEADERS_ONLY)
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(sources)
    add_library(tarnwell_${name} STATIC ${sources})
    target_include_directories(tarnwell_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" ${M_INCLUDES})
    target_link_libraries(tarnwell_${name} PUBLIC ${M_DEPS})
  else()
    add_library(tarnwell_${name} INTERFACE)
    target_include_directories(tarnwell_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src" ${M_INCLUDES})
    target_link_libraries(tarnwell_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# The folders of this build, for the tests that read fixtures or start programs, in a header
# (tarnwell_test_paths.hpp) rather than on every test's command line: the compiler cache then
# keys only the few sources that include it, not every test source, on the clone's folder.
string(CONCAT test_paths "// Made by CMake: the folders of this build.\n#pragma once\n\n"
  "#define TARNWELL_SOURCE_DIR \"@PROJECT_SOURCE_DIR@\"\n"
  "#define TARNWELL_BINARY_DIR \"@PROJECT_BINARY_DIR@\"\n")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/generated/tarnwell_test_paths.hpp"
  CONTENT "${test_paths}" @ONLY)

# tarnwell_test(<name> DEPS <targets...>): one GoogleTest program from every .cpp in the folder.
function(tarnwell_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/tools"
    "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # NO_PRETTY_VALUES: a parameterised test is named by its name generator alone, without the
  # printed parameter after it.
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "LANG=C.UTF-8" LABELS "${name};${T_LABELS}")
endfunction()

# tarnwell_fuzz(<name> <source> DEPS <targets...>): a libFuzzer program fuzz_<name>.
function(tarnwell_fuzz name source)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tarnwell_bench(<name> DEPS <targets...>): one Google Benchmark program from a folder's sources.
function(tarnwell_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_include_directories(bench_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tools" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tarnwell_test_program(<name> SOURCES <files...> DEPS <targets...>): a GoogleTest program from the
# given files (test sources plus, where useful, the single library sources under test).
function(tarnwell_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests"
    "${PROJECT_SOURCE_DIR}/tools" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "LANG=C.UTF-8" LABELS "${name};${T_LABELS}")
endfunction()

# Sources of a folder matching glob patterns (relative to the current source folder).
function(tarnwell_glob out)
  set(files)
  foreach(pattern ${ARGN})
    file(GLOB matched CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
    list(APPEND files ${matched})
  endforeach()
  if(files)
    list(REMOVE_DUPLICATES files)
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

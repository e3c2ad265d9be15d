# Build helpers shared by every component.

# The optimisation of the test, replay and benchmark programs' own code, after
# the build type's (scripts/test.sh gives -O0: those programs only call into
# the library, which keeps the build type's optimisation, and their sources
# are most of the tree's compile time). Empty: the build type's.
set(KELU_PROGRAM_OPTIMIZE "" CACHE STRING
    "Optimisation flags for the test, replay and benchmark programs (e.g. -O0)")

# kelu_program_options(TARGET): the program TARGET's code gets
# KELU_PROGRAM_OPTIMIZE.
function(kelu_program_options target)
  if(KELU_PROGRAM_OPTIMIZE)
    separate_arguments(flags UNIX_COMMAND "${KELU_PROGRAM_OPTIMIZE}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

function(kelu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(KELU_ASAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Optimised builds with AddressSanitizer make g++ report false
    # maybe-uninitialized warnings inside the standard library.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# kelu_precompiled(TARGET KIND): the test (KIND test) or benchmark (KIND
# benchmark) program TARGET loads its framework's header and the library's
# umbrella header precompiled instead of parsing them in every source. One
# object library per kind and build tree, kelu_KIND_pch, makes the header; the
# programs reuse it, which needs their compile flags to match it: they differ
# only in definitions and include directories that the header does not see.
# Only test and benchmark programs get it, so a missing include in the
# library's own sources still fails. CMake marks the precompiled headers as
# system headers: the library's headers are checked for warnings where the
# library's own sources compile them, not again in every test source.
function(kelu_precompiled target kind)
  set(pch kelu_${kind}_pch)
  if(NOT TARGET ${pch})
    if(kind STREQUAL test)
      set(framework GTest::gtest)
      set(header <gtest/gtest.h>)
    else()
      set(framework benchmark::benchmark)
      set(header <benchmark/benchmark.h>)
    endif()
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${pch}.cpp
         CONTENT "// The source that the precompiled header of the ${kind} programs is made with.\n")
    add_library(${pch} OBJECT ${CMAKE_BINARY_DIR}/${pch}.cpp)
    target_link_libraries(${pch} PRIVATE kelu ${framework})
    # Compiled as the programs are: position-independent executable code.
    set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${pch} PRIVATE -fPIE)
    kelu_warnings(${pch})
    kelu_program_options(${pch})
    target_precompile_headers(${pch} PRIVATE ${header} ${PROJECT_SOURCE_DIR}/utilitis/src/kelu.h)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  kelu_program_options(${target})
endfunction()

# kelu_fixed_address(TARGET): the test program TARGET is linked to run at a
# fixed address. CTest starts a program for each test, and under the
# sanitizers a position-independent one spends over a quarter of its start
# applying its relocations (some 400,000 in a large test program).
function(kelu_fixed_address target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# kelu_component(NAME): adds utilitis/src/NAME/*.cpp (and internal/*.cpp) to
# the library, tests/NAME/*_test.cpp as the test program NAME_test, and
# bench/NAME/*_benchmark.cpp as the benchmark program NAME_benchmark.
function(kelu_component name)
  set(src ${PROJECT_SOURCE_DIR}/utilitis/src/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${src}/*.cpp ${src}/internal/*.cpp)
  if(sources)
    target_sources(kelu PRIVATE ${sources})
  endif()

  if(KELU_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE kelu GTest::gtest GTest::gmock GTest::gtest_main)
      target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      kelu_warnings(${name}_test)
      kelu_precompiled(${name}_test test)
      kelu_fixed_address(${name}_test)
      # The listing of a program's tests is bounded only against a hang: on a
      # loaded machine a sanitized program's start alone outlasts the default
      # five seconds, and the program's tests would not run at all.
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
        PROPERTIES ENVIRONMENT "KELU_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" LABELS ${name})
    endif()
  endif()

  if(KELU_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/${name}/*.cpp)
    if(benches)
      add_executable(${name}_benchmark ${benches})
      target_link_libraries(${name}_benchmark PRIVATE kelu benchmark::benchmark benchmark::benchmark_main)
      target_include_directories(${name}_benchmark PRIVATE ${PROJECT_SOURCE_DIR}/bench)
      kelu_warnings(${name}_benchmark)
      kelu_precompiled(${name}_benchmark benchmark)
      add_dependencies(benchmarks ${name}_benchmark)
    endif()
  endif()
endfunction()

# kelu_fuzz_target(NAME): fuzz/NAME_fuzz.cpp, a libFuzzer target. With
# KELU_FUZZ it is built as the fuzzer NAME_fuzz (part of the target "fuzz");
# otherwise as NAME_replay, which the CTest test fuzz.NAME runs over every
# file of fuzz/corpus/NAME/.
function(kelu_fuzz_target name)
  set(source ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp)
  if(KELU_FUZZ)
    add_executable(${name}_fuzz ${source})
    target_link_libraries(${name}_fuzz PRIVATE kelu)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    kelu_warnings(${name}_fuzz)
    add_dependencies(fuzz ${name}_fuzz)
  elseif(KELU_TESTS)
    add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE kelu)
    kelu_warnings(${name}_replay)
    kelu_program_options(${name}_replay)
    kelu_fixed_address(${name}_replay)
    add_test(NAME fuzz.${name} COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()

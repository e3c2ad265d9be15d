# Build helpers shared by every component.

function(kelu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(KELU_ASAN)
    # Optimised builds with AddressSanitizer make g++ report false
    # maybe-uninitialized warnings inside the standard library.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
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
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "KELU_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endif()

  if(KELU_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/${name}/*.cpp)
    if(benches)
      add_executable(${name}_benchmark ${benches})
      target_link_libraries(${name}_benchmark PRIVATE kelu benchmark::benchmark benchmark::benchmark_main)
      target_include_directories(${name}_benchmark PRIVATE ${PROJECT_SOURCE_DIR}/bench)
      kelu_warnings(${name}_benchmark)
    endif()
  endif()
endfunction()

# Helpers that keep each module's CMakeLists.txt to a few lines.
include(GoogleTest)

# larkspur_module(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# Builds the static library larkspur_<name> from src/<name>, and, when TESTS are given, the test
# binary <name>_test registered with CTest (label TEST_LABELS, else "unit"), linked with the test
# support library (tests/support, included as "support/<name>.h").
function(larkspur_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  if(A_SOURCES)
    add_library(larkspur_${name} STATIC ${A_SOURCES})
    target_include_directories(larkspur_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  else()
    add_library(larkspur_${name} INTERFACE)
    target_include_directories(larkspur_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  endif()
  if(A_DEPS)
    if(A_SOURCES)
      target_link_libraries(larkspur_${name} PUBLIC ${A_DEPS})
    else()
      target_link_libraries(larkspur_${name} INTERFACE ${A_DEPS})
    endif()
  endif()
  if(A_TESTS AND LARKSPUR_TESTS)
    add_executable(${name}_test ${A_TESTS})
    target_link_libraries(${name}_test PRIVATE larkspur_${name} ${A_TEST_DEPS} larkspur_testsupport
                                               GTest::gtest GTest::gmock GTest::gtest_main)
    # gtest_discover_tests cannot pass a label list through, so a test carries one label:
    # TEST_LABELS when given (e.g. "tsan", which the ThreadSanitizer job selects), else "unit".
    set(labels unit)
    if(A_TEST_LABELS)
      set(labels ${A_TEST_LABELS})
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}" TIMEOUT 120)
  endif()
endfunction()

# larkspur_fuzz(<name> SOURCE <file> DEPS ...): a libFuzzer target under clang with LARKSPUR_FUZZ,
# otherwise a corpus replayer (tests/fuzz/replay_main.cpp) that CTest runs over corpus/<name>.
function(larkspur_fuzz name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(LARKSPUR_FUZZ)
    add_executable(${name}_fuzz ${A_SOURCE})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name}_fuzz ${A_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    if(LARKSPUR_TESTS AND EXISTS ${corpus})
      add_test(NAME fuzz_replay.${name} COMMAND ${name}_fuzz ${corpus})
      set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
    endif()
  endif()
  target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS})
endfunction()

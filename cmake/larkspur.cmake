# Hardening and source path mapping of every build (see hardening.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)

# Helpers that keep each module's CMakeLists.txt to a few lines.
include(GoogleTest)

# larkspur_module(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Builds the static library larkspur_<name> from src/<name>, and, when TESTS are given, the test
# binary <name>_test registered with CTest (label "unit"), linked with the test support library
# (tests/support, included as "support/<name>.h").
function(larkspur_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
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
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# larkspur_fuzz(<name> SOURCE <file> DEPS ...): a libFuzzer target under clang with LARKSPUR_FUZZ,
# otherwise a corpus replayer (tests/fuzz/replay_main.cpp) that CTest runs over corpus/<name>.
# Both the source and a non-empty corpus are required, so that a renamed file fails the configure
# instead of quietly dropping the target or its replay.
function(larkspur_fuzz name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${A_SOURCE})
    message(FATAL_ERROR "fuzz target ${name}: source missing: ${CMAKE_CURRENT_SOURCE_DIR}/${A_SOURCE}")
  endif()
  file(GLOB corpus_entries ${corpus}/*)
  if(NOT corpus_entries)
    message(FATAL_ERROR "fuzz target ${name}: corpus missing or empty: ${corpus}")
  endif()
  if(LARKSPUR_FUZZ)
    add_executable(${name}_fuzz ${A_SOURCE})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name}_fuzz ${A_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    if(LARKSPUR_TESTS)
      add_test(NAME fuzz_replay.${name} COMMAND ${name}_fuzz ${corpus})
      set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
    endif()
  endif()
  target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS})
endfunction()

# GoogleTest from Debian's sources, cross-built with our toolchain.
include(QvGoogleTest)

set(QV_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

# A GoogleTest executable run under Wine; its test names are discovered at test time
# so that building never needs Wine.
function(qv_gtest name)
  cmake_parse_arguments(arg "" "WORKING_DIRECTORY" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  qv_strict(${name})
  qv_static_runtime(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${arg_LIBS})
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${arg_WORKING_DIRECTORY}
    PROPERTIES LABELS "${arg_LABELS}" TIMEOUT 300)
endfunction()

# A program that prints figures; built with the tests, run by hand or by scripts/bench.
function(qv_benchmark name)
  add_executable(${name} ${ARGN})
  qv_strict(${name})
  qv_static_runtime(${name})
  set_property(GLOBAL APPEND PROPERTY QV_BENCHMARKS ${name})
endfunction()

# Checks a deliverable's export table against the names the game calls, and that it
# imports nothing beyond Windows system DLLs and the outside DLLs named in ALLOWED_IMPORTS.
function(qv_check_binary target)
  cmake_parse_arguments(arg "" "" "EXPORTS;ALLOWED_IMPORTS" ${ARGN})
  add_test(NAME ${target}.exports_and_imports
    COMMAND ${CMAKE_COMMAND}
      -DBINARY=$<TARGET_FILE:${target}>
      -DOBJDUMP=${CMAKE_OBJDUMP}
      "-DEXPECTED_EXPORTS=${arg_EXPORTS}"
      "-DALLOWED_IMPORTS=${arg_ALLOWED_IMPORTS}"
      -P ${QV_SOURCE_ROOT}/cmake/CheckBinary.cmake)
  set_tests_properties(${target}.exports_and_imports PROPERTIES LABELS "exports")
endfunction()

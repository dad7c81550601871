# The native build: every module's platform-free logic, its logic tests and its fuzz
# targets, compiled for Linux by the host clang with AddressSanitizer and
# UndefinedBehaviorSanitizer. Under Wine there is neither, so this is where a read past
# a buffer's end or a signed overflow in a parser shows up. Each module's CMakeLists
# returns before its Windows glue when QV_NATIVE_LOGIC is on.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The native build needs clang (the native preset picks clang++-14), not ${CMAKE_CXX_COMPILER_ID}")
endif()

# Recovery off: the first report ends the process, so ctest and the fuzzer see a failure.
set(QV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${QV_SANITIZE_FLAGS} -g)
add_link_options(-fsanitize=address,undefined)

enable_testing()
set(QV_SOURCE_ROOT ${CMAKE_SOURCE_DIR})
set(QV_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
file(WRITE ${QV_FUZZ_LIST} "")

include(QvGoogleTest)
# qv_strict and qv_logic_library as in the Windows build (its defines are harmless here);
# the test and fuzz helpers below replace the Windows build's.
include(QvTargets)

# PLATFORM_SOURCES and PLATFORM_LIBS belong to the Windows build alone (checks of the
# logic against the platform's own functions).
function(qv_logic_tests name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;LABELS;PLATFORM_SOURCES;PLATFORM_LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  qv_strict(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${arg_LIBS})
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${arg_LABELS}" TIMEOUT 120)
endfunction()

# A libFuzzer target. CORPUS is the seed folder kept in the repository (regression cases
# included): ctest runs every file in it once, and scripts/fuzz starts from it. DICT is
# the format's keywords, for formats that have them.
function(qv_fuzz_target name)
  cmake_parse_arguments(arg "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT arg_CORPUS)
    message(FATAL_ERROR "qv_fuzz_target(${name}): a CORPUS folder is required")
  endif()
  add_executable(${name} ${arg_SOURCES})
  qv_strict(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  # "tests/fuzzing/fuzz_support.h": the property check and input splitting all targets share.
  target_include_directories(${name} PRIVATE ${QV_SOURCE_ROOT})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${arg_CORPUS})
  set(dict "")
  if(arg_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${arg_DICT})
  endif()
  # -runs=0 runs the seed corpus once and stops: every kept crash stays fixed.
  add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${corpus})
  set_tests_properties(${name}.corpus PROPERTIES LABELS "fuzz" TIMEOUT 300)
  # One line per target for scripts/fuzz: name, program, seed corpus, dictionary.
  file(APPEND ${QV_FUZZ_LIST} "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${corpus}\t${dict}\n")
endfunction()

# Shapes of the project's own targets. Our code builds warning-free; outside code
# (GoogleTest, PortAudio) keeps its own flags.

function(qv_strict target)
  # Not for RC: windres takes no warning flags.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Werror>)
  target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
endfunction()

# -static makes every image import only Windows system DLLs: without it the driver
# still pulls libwinpthread-1.dll in, which Wine then cannot find.
function(qv_static_runtime target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()

# Release deliverables ship without symbols; tests keep theirs for readable crashes.
function(qv_strip_release target)
  target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s>)
endfunction()

# The platform-free logic of a module, tested directly by tables of cases.
function(qv_logic_library name)
  add_library(${name} STATIC ${ARGN})
  qv_strict(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Every deliverable carries a VERSIONINFO resource with the project's version, so
# installers, crash reports and the file's properties tell which build a player runs.
# The native logic build makes no deliverable and has no resource compiler.
if(WIN32)
  enable_language(RC)
endif()
set(QV_DESCRIPTION_streamgate "Stream relay")
set(QV_DESCRIPTION_qv_scribe "Voice typing")
set(QV_DESCRIPTION_qv_scribe_fast "Voice typing for AVX2 processors")
set(QV_DESCRIPTION_qv_space "Spatial audio")
set(QV_DESCRIPTION_qv_pace "Tempo, pitch and offline mixes")
set(QV_DESCRIPTION_qv_taper "Game recorder")
set(QV_DESCRIPTION_qv_keybed "MIDI input")
set(QV_DESCRIPTION_qv_pager "Book reader window")
function(qv_version_resource name file_type)
  if(NOT DEFINED QV_DESCRIPTION_${name})
    message(FATAL_ERROR "${name}: no description for its version resource in cmake/QvTargets.cmake")
  endif()
  set(QV_RC_NAME ${name})
  set(QV_RC_DESCRIPTION "${QV_DESCRIPTION_${name}}")
  set(QV_RC_FILE_TYPE ${file_type})
  get_target_property(suffix ${name} SUFFIX)
  if(NOT suffix)
    if(file_type STREQUAL "VFT_DLL")
      set(suffix ".dll")
    else()
      set(suffix ".exe")
    endif()
  endif()
  set(QV_RC_FILE_NAME "${name}${suffix}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc)
  configure_file(${QV_SOURCE_ROOT_FOR_RC}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${name} PRIVATE ${rc})
endfunction()
set(QV_SOURCE_ROOT_FOR_RC ${CMAKE_CURRENT_LIST_DIR}/..)

# A deliverable DLL: exact file name, undecorated exports, installed into dist/.
function(qv_deliverable_dll name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  qv_strict(${name})
  qv_static_runtime(${name})
  qv_strip_release(${name})
  qv_version_resource(${name} VFT_DLL)
  # Unloading gives back what the static runtime kept (common/release_on_unload.cpp).
  target_sources(${name} PRIVATE ${QV_SOURCE_ROOT_FOR_RC}/common/release_on_unload.cpp)
  install(TARGETS ${name} RUNTIME DESTINATION . LIBRARY DESTINATION .)
endfunction()

# A deliverable program. GUI subsystem, so no console window ever appears.
function(qv_deliverable_exe name)
  add_executable(${name} WIN32 ${ARGN})
  qv_strict(${name})
  qv_static_runtime(${name})
  qv_strip_release(${name})
  qv_version_resource(${name} VFT_APP)
  install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()

# A module's logic tests, run under Wine here and natively with sanitizers by the native
# preset (cmake/QvNative.cmake). PLATFORM_SOURCES and PLATFORM_LIBS are built into the
# Windows test executable only: checks of the logic against the platform's own functions.
function(qv_logic_tests name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;LABELS;PLATFORM_SOURCES;PLATFORM_LIBS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  qv_gtest(${name}
    SOURCES ${arg_SOURCES} ${arg_PLATFORM_SOURCES}
    LIBS ${arg_LIBS} ${arg_PLATFORM_LIBS}
    LABELS ${arg_LABELS})
endfunction()

# libFuzzer targets fuzz in the native preset only; MinGW has no libFuzzer. Here the
# target's checks run once over its seed corpus under Wine, so its properties also hold
# for the code as shipped.
function(qv_fuzz_target name)
  cmake_parse_arguments(arg "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name}_replay ${arg_SOURCES} ${QV_SOURCE_ROOT}/tests/fuzzing/replay_main.cpp)
  qv_strict(${name}_replay)
  qv_static_runtime(${name}_replay)
  target_include_directories(${name}_replay PRIVATE ${QV_SOURCE_ROOT})
  target_link_libraries(${name}_replay PRIVATE ${arg_LIBS})
  add_test(NAME ${name}.corpus COMMAND ${name}_replay Z:${CMAKE_CURRENT_SOURCE_DIR}/${arg_CORPUS})
  set_tests_properties(${name}.corpus PROPERTIES LABELS "fuzz" TIMEOUT 300)
endfunction()

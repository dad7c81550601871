# Shapes of the project's own targets. Our code builds warning-free; outside code
# (GoogleTest, PortAudio) keeps its own flags.

function(qv_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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

# A deliverable DLL: exact file name, undecorated exports, installed into dist/.
function(qv_deliverable_dll name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  qv_strict(${name})
  qv_static_runtime(${name})
  qv_strip_release(${name})
  install(TARGETS ${name} RUNTIME DESTINATION . LIBRARY DESTINATION .)
endfunction()

# A deliverable program. GUI subsystem, so no console window ever appears.
function(qv_deliverable_exe name)
  add_executable(${name} WIN32 ${ARGN})
  qv_strict(${name})
  qv_static_runtime(${name})
  qv_strip_release(${name})
  install(TARGETS ${name} RUNTIME DESTINATION .)
endfunction()

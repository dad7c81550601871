# Outside dependencies come from the cache that scripts/setup fills from Debian's
# packages; QV_DEPS_DIR points at one complete, version-keyed entry of it.
set(QV_DEPS_DIR "" CACHE PATH "Dependency folder prepared by scripts/setup")
if(QV_DEPS_DIR AND NOT EXISTS "${QV_DEPS_DIR}/.complete")
  message(FATAL_ERROR "QV_DEPS_DIR=${QV_DEPS_DIR} is not a complete dependency folder; run scripts/setup")
endif()

if(QV_DEPS_DIR)
  # miniaudio (header only, with stb_vorbis from the system)
  if(EXISTS "${QV_DEPS_DIR}/miniaudio/include/miniaudio.h")
    add_library(qv_dep_miniaudio INTERFACE)
    target_include_directories(qv_dep_miniaudio SYSTEM INTERFACE
      "${QV_DEPS_DIR}/miniaudio/include" "${QV_DEPS_DIR}/stb/include")
  endif()
  # whisper.cpp and ggml headers only: the libraries are stand-ins built under tests/
  if(EXISTS "${QV_DEPS_DIR}/whisper/include/whisper.h")
    add_library(qv_dep_whisper_headers INTERFACE)
    target_include_directories(qv_dep_whisper_headers SYSTEM INTERFACE "${QV_DEPS_DIR}/whisper/include")
  endif()
  # PortAudio, cross-built as a static library
  if(EXISTS "${QV_DEPS_DIR}/portaudio/lib/libportaudio.a")
    add_library(qv_dep_portaudio STATIC IMPORTED)
    set_target_properties(qv_dep_portaudio PROPERTIES
      IMPORTED_LOCATION "${QV_DEPS_DIR}/portaudio/lib/libportaudio.a"
      INTERFACE_INCLUDE_DIRECTORIES "${QV_DEPS_DIR}/portaudio/include"
      INTERFACE_LINK_LIBRARIES "winmm;ole32;setupapi;uuid")
  endif()
endif()

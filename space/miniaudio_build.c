/* miniaudio's implementation with Ogg Vorbis through stb_vorbis: the header part of
   stb_vorbis first, so that miniaudio compiles its Vorbis decoder, then its body. */
#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

/* miniaudio loads Windows' own DLLs (avrt, dsound, winmm, ole32, ...) by bare name at run
   time, which searches the game's folder first: only from System32, so a file of such a
   name that a player or a download left beside the game never runs inside it. */
#include <windows.h>
static HMODULE qvLoadSystemLibraryA(const char* name) {
  return LoadLibraryExA(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
}
#define LoadLibraryA qvLoadSystemLibraryA

#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_ENGINE
#define MA_NO_NODE_GRAPH
#define MA_NO_RESOURCE_MANAGER
#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"

#undef STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

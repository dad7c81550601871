/* miniaudio's implementation with Ogg Vorbis through stb_vorbis: the header part of
   stb_vorbis first, so that miniaudio compiles its Vorbis decoder, then its body. */
#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_ENGINE
#define MA_NO_NODE_GRAPH
#define MA_NO_RESOURCE_MANAGER
#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"

#undef STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

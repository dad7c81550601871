/* miniaudio with stb_vorbis, compiled once for the bass.dll stand-in. */
#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"
#define MINIAUDIO_IMPLEMENTATION
#define MA_NO_DEVICE_IO
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#include "miniaudio.h"
#undef STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

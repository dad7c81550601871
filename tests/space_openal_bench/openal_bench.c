/* The peer of the spatial mixer's benchmark, built natively on the Linux side: OpenAL Soft
   on a loopback device rendering 1024-frame blocks of 48 kHz stereo float, with N mono
   looping sources at the same spread positions as the mixer's benchmark and the library's
   default panning. Prints the median and mean time per block in microseconds.
     openal_bench [sources] [shared]
   By default each source has a buffer of its own, as each of the mixer's emitters holds the
   sound loaded into it; "shared" gives all sources one buffer (which stays in the caches). */
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define FRAMES 1024
#define SOUND_FRAMES 24000
#define BLOCKS 200

static double nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 1024;
  const int shared = argc > 2;
  LPALCLOOPBACKOPENDEVICESOFT openLoopback =
      (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(NULL, "alcLoopbackOpenDeviceSOFT");
  LPALCRENDERSAMPLESSOFT renderSamples = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(NULL, "alcRenderSamplesSOFT");
  if (!openLoopback || !renderSamples) {
    fprintf(stderr, "no ALC_SOFT_loopback\n");
    return 2;
  }
  ALCdevice* device = openLoopback(NULL);
  const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                               ALC_FREQUENCY,            48000,           ALC_MONO_SOURCES,     count,
                               ALC_STEREO_SOURCES,       0,               ALC_HRTF_SOFT,        ALC_FALSE,
                               0};
  ALCcontext* context = alcCreateContext(device, attributes);
  if (!context || !alcMakeContextCurrent(context)) {
    fprintf(stderr, "no context\n");
    return 2;
  }

  /* The same sound as the mixer's: a 440 Hz tone with noise, 16-bit, half a second. */
  static int16_t samples[SOUND_FRAMES];
  uint32_t seed = 12345;
  for (int i = 0; i < SOUND_FRAMES; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double)(seed >> 16) / 65536.0 - 0.5;
    samples[i] = (int16_t)(8000.0 * sin(2.0 * 3.14159265 * 440.0 * i / 48000) + 4000.0 * noise);
  }
  const int bufferCount = shared ? 1 : count;
  ALuint* buffers = calloc((size_t)bufferCount, sizeof(ALuint));
  alGenBuffers(bufferCount, buffers);
  for (int i = 0; i < bufferCount; ++i) alBufferData(buffers[i], AL_FORMAT_MONO16, samples, sizeof samples, 48000);

  ALuint* sources = calloc((size_t)count, sizeof(ALuint));
  int made = 0;
  for (; made < count; ++made) {
    alGenSources(1, &sources[made]);
    if (alGetError() != AL_NO_ERROR) break;
    const float angle = (float)made * 2.39996323f;
    const float radius = 2.0f + (float)(made % 40);
    /* the mixer's x right, y ahead; OpenAL's x right, -z ahead */
    alSource3f(sources[made], AL_POSITION, radius * cosf(angle), 0.0f, -radius * sinf(angle));
    alSourcef(sources[made], AL_REFERENCE_DISTANCE, 1.0f);
    alSourcef(sources[made], AL_MAX_DISTANCE, 50.0f);
    alSourcei(sources[made], AL_LOOPING, AL_TRUE);
    alSourcei(sources[made], AL_BUFFER, (ALint)buffers[shared ? 0 : made]);
    alSourcePlay(sources[made]);
  }
  if (made < count) {
    fprintf(stderr, "only %d sources\n", made);
    return 2;
  }

  static float out[FRAMES * 2];
  for (int i = 0; i < 5; ++i) renderSamples(device, out, FRAMES);
  double times[BLOCKS], total = 0;
  for (int i = 0; i < BLOCKS; ++i) {
    const double begin = nowUs();
    renderSamples(device, out, FRAMES);
    times[i] = nowUs() - begin;
    total += times[i];
  }
  qsort(times, BLOCKS, sizeof times[0], compare);
  ALint playing = 0;
  alGetSourcei(sources[count - 1], AL_SOURCE_STATE, &playing);
  printf("openal_sources %d buffers %d playing %d\n", count, bufferCount, playing == AL_PLAYING);
  printf("openal_us_per_block_median %.1f\n", times[BLOCKS / 2]);
  printf("openal_us_per_block_mean %.1f\n", total / BLOCKS);

  alDeleteSources(count, sources);
  alDeleteBuffers(bufferCount, buffers);
  free(buffers);
  alcMakeContextCurrent(NULL);
  alcDestroyContext(context);
  alcCloseDevice(device);
  free(sources);
  return 0;
}

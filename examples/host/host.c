/*
 * A sample host: how a game loads each library of the kit, binds it through its
 * header's function types and runs a short flow with it.
 *
 *   qv_sample_host.exe [MODEL_FILE SHA256]
 *
 * The DLLs are loaded from this program's own folder; the outside libraries they
 * need lie beside them (bass.dll and bass_fx.dll for qv_pace, whisper.dll with its
 * ggml DLLs for qv_scribe, optionally phonon.dll for qv_space). Hand-off files are
 * written to the current directory, where the libraries look for them. The voice
 * typing flow verifies MODEL_FILE against its SHA-256 (64 lowercase hex digits)
 * and is skipped without them.
 *
 * Prints one line per step and exits with 0 when every flow did what the headers
 * promise, 1 otherwise.
 */
#include <windows.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qv_keybed.h"
#include "qv_pace.h"
#include "qv_pager.h"
#include "qv_scribe.h"
#include "qv_space.h"

static int failures = 0;

static void fail(const char *what) {
  printf("FAILED: %s\n", what);
  ++failures;
}

/* ---- loading and binding ---------------------------------------------------- */

static wchar_t hostFolder[MAX_PATH];

static void findHostFolder(void) {
  DWORD length = GetModuleFileNameW(NULL, hostFolder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) length = 0;
  hostFolder[length] = 0;
  wchar_t *slash = wcsrchr(hostFolder, L'\\');
  if (slash) slash[1] = 0;
  else hostFolder[0] = 0;
}

/* LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the DLL's own imports
   (whisper.dll for qv_scribe) in the DLL's folder first, wherever the game's
   executable lies. */
static HMODULE loadLibrary(const wchar_t *name) {
  wchar_t path[MAX_PATH * 2];
  if (wcslen(hostFolder) + wcslen(name) + 1 > sizeof path / sizeof path[0]) return NULL;
  wcscpy(path, hostFolder);
  wcscat(path, name);
  HMODULE module = LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) printf("could not load %ls (error %lu)\n", name, (unsigned long)GetLastError());
  return module;
}

/* void (*)(void) is the one function type any other may be cast from and to. */
typedef void (*AnyFunction)(void);

static AnyFunction bindSymbol(HMODULE module, const char *name, int *missing) {
  AnyFunction function = (AnyFunction)GetProcAddress(module, name);
  if (!function) {
    printf("missing export %s\n", name);
    ++*missing;
  }
  return function;
}

/* Declares a local pointer named after the export, so calls read like the header's
   declarations. */
#define BIND(module, name, missing) name##_fn name = (name##_fn)bindSymbol(module, #name, &missing)

/* ---- small helpers ------------------------------------------------------------ */

static int writeFile(const char *name, const void *bytes, size_t size) {
  FILE *file = fopen(name, "wb");
  if (!file) return 0;
  const int ok = fwrite(bytes, 1, size, file) == size;
  return fclose(file) == 0 && ok;
}

static int writeText(const char *name, const char *text) { return writeFile(name, text, strlen(text)); }

/* The whole file as a terminated string (caller frees), or NULL. */
static char *readText(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) return NULL;
  size_t capacity = 4096, size = 0;
  char *text = malloc(capacity + 1);
  while (text) {
    const size_t got = fread(text + size, 1, capacity - size, file);
    size += got;
    if (size < capacity) break;
    capacity *= 2;
    char *bigger = realloc(text, capacity + 1);
    if (!bigger) free(text);
    text = bigger;
  }
  fclose(file);
  if (text) text[size] = 0;
  return text;
}

/* A 16-bit mono PCM WAV file in memory holding a sine tone (caller frees). */
static unsigned char *makeToneWav(uint32_t rate, double hertz, double seconds, double amplitude, int32_t *size) {
  const uint32_t frames = (uint32_t)(rate * seconds);
  const uint32_t dataBytes = frames * 2;
  unsigned char *wav = malloc(44 + dataBytes);
  if (!wav) return NULL;
  const uint32_t fields[] = {0x46464952u /* RIFF */, 36 + dataBytes, 0x45564157u /* WAVE */, 0x20746D66u /* fmt */,
                             16, 1u | (1u << 16) /* PCM, mono */, rate, rate * 2, 2u | (16u << 16), 0x61746164u /* data */,
                             dataBytes};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
    for (int b = 0; b < 4; ++b) wav[i * 4 + b] = (unsigned char)(fields[i] >> (8 * b));
  for (uint32_t i = 0; i < frames; ++i) {
    const int16_t sample = (int16_t)lrint(amplitude * 32767.0 * sin(6.283185307179586 * hertz * i / rate));
    wav[44 + i * 2] = (unsigned char)(sample & 0xFF);
    wav[45 + i * 2] = (unsigned char)((uint16_t)sample >> 8);
  }
  *size = (int32_t)(44 + dataBytes);
  return wav;
}

/* ---- MIDI input ----------------------------------------------------------------- */

static void runKeybed(void) {
  HMODULE module = loadLibrary(L"qv_keybed.dll");
  if (!module) {
    fail("qv_keybed.dll did not load");
    return;
  }
  int missing = 0;
  BIND(module, hm_device_count, missing);
  BIND(module, hm_list_devices, missing);
  BIND(module, hm_open, missing);
  BIND(module, hm_last_error, missing);
  BIND(module, hm_poll, missing);
  BIND(module, hm_close, missing);
  if (missing) {
    FreeLibrary(module);
    {
    fail("qv_keybed.dll lacks exports");
    return;
  }
  }

  const int32_t count = hm_device_count();
  const int32_t listed = hm_list_devices();
  printf("keybed: %d MIDI input device(s), %d listed\n", count, listed);
  if (listed != count) fail("hm_list_devices disagrees with hm_device_count");

  char path[MAX_PATH + sizeof QV_KEYBED_DEVICE_LIST_FILE];
  const DWORD length = GetTempPathA(MAX_PATH, path);
  if (length == 0 || length >= MAX_PATH) {
    fail("no temporary folder");
  } else {
    strcat(path, QV_KEYBED_DEVICE_LIST_FILE);
    char *list = readText(path);
    if (!list) {
      fail("no device list file");
    } else {
      int lines = 0;
      for (char *line = list, *end; (end = strchr(line, '\n')) != NULL; line = end + 1, ++lines) {
        *end = 0;
        printf("keybed: device %d: %s\n", lines, line);
      }
      if (lines != count) fail("the device list has a line per device");
      free(list);
    }
  }

  if (count > 0) {
    if (hm_open(0)) {
      /* A game polls every frame; events waiting now are drained. */
      for (int64_t polled; (polled = hm_poll()) != 0;)
        printf("keybed: event kind %u channel %u number %u value %u at %u ms\n",
               QV_KEYBED_KIND(QV_KEYBED_EVENT(polled)), QV_KEYBED_CHANNEL(QV_KEYBED_EVENT(polled)),
               QV_KEYBED_NUMBER(QV_KEYBED_EVENT(polled)), QV_KEYBED_VALUE(QV_KEYBED_EVENT(polled)),
               QV_KEYBED_TIME(polled));
      printf("keybed: device 0 opened and closed\n");
      hm_close();
    } else {
      printf("keybed: device 0 did not open (error %d)\n", hm_last_error());
    }
  } else if (hm_open(0) != 0 || hm_last_error() != QV_KEYBED_ERROR_NO_DEVICES) {
    fail("hm_open without devices gives 0 and error 1");
  } else {
    printf("keybed: no device to open (error %d)\n", hm_last_error());
  }
  FreeLibrary(module);
}

/* ---- book reader -------------------------------------------------------------- */

static void runPager(void) {
  HMODULE module = loadLibrary(L"qv_pager.dll");
  if (!module) {
    fail("qv_pager.dll did not load");
    return;
  }
  int missing = 0;
  BIND(module, hr_reader_begin, missing);
  BIND(module, hr_reader_poll, missing);
  BIND(module, hr_reader_close, missing);
  if (missing) {
    FreeLibrary(module);
    {
    fail("qv_pager.dll lacks exports");
    return;
  }
  }

  char book[1024] = "";
  for (int i = 0; i < 12; ++i) sprintf(book + strlen(book), "Line %d of the sample book.\r\n", i);
  if (!writeText("sample_book.txt", book) || !writeText(QV_PAGER_TITLE_FILE, "Sample book") ||
      !writeText(QV_PAGER_PATH_FILE, "sample_book.txt\r\n")) {
    FreeLibrary(module);
    {
    fail("could not write the reader's files");
    return;
  }
  }

  if (hr_reader_begin(3) != 1) {
    FreeLibrary(module);
    {
    fail("hr_reader_begin did not open the reader");
    return;
  }
  }
  /* The game pumps the reader once per frame; a player would read and press Escape. */
  int frames = 0;
  while (frames < 20 && hr_reader_poll() == 1) {
    Sleep(10);
    ++frames;
  }
  if (frames != 20) fail("the reader closed before the game closed it");
  if (!FindWindowA(QV_PAGER_WINDOW_CLASS, "Sample book")) fail("no reader window titled \"Sample book\"");
  const int32_t line = hr_reader_close();
  printf("pager: pumped %d frames, closed on line %d\n", frames, line);
  if (line != 3) fail("hr_reader_close returns the caret's line, 3");
  if (hr_reader_poll() != 0) fail("hr_reader_poll gives 0 once the reader is closed");
  FreeLibrary(module);
}

/* ---- spatial audio ------------------------------------------------------------ */

static void runSpace(void) {
  HMODULE module = loadLibrary(L"qv_space.dll");
  if (!module) {
    fail("qv_space.dll did not load");
    return;
  }
  int missing = 0;
  BIND(module, ha_ping, missing);
  BIND(module, ha_init, missing);
  BIND(module, ha_shutdown, missing);
  BIND(module, ha_get_device_count, missing);
  BIND(module, ha_get_device_name, missing);
  BIND(module, ha_create_emitter, missing);
  BIND(module, ha_destroy_emitter, missing);
  BIND(module, ha_load_memory, missing);
  BIND(module, ha_set_listener, missing);
  BIND(module, ha_set_emitter_pos, missing);
  BIND(module, ha_set_emitter_range, missing);
  BIND(module, ha_play, missing);
  BIND(module, ha_is_playing, missing);
  if (missing) {
    FreeLibrary(module);
    {
    fail("qv_space.dll lacks exports");
    return;
  }
  }

  if (ha_ping() != 42) fail("ha_ping gives 42");
  if (ha_init() != 1) {
    FreeLibrary(module);
    {
    fail("ha_init did not start the output device (see qv_space_log.txt)");
    return;
  }
  }
  const int32_t devices = ha_get_device_count();
  for (int32_t i = 0; i < devices; ++i) {
    if (ha_get_device_name(i) != 1) continue;
    char *name = readText(QV_SPACE_DEVICE_NAME_FILE);
    printf("space: output device %d: %s\n", i, name ? name : "?");
    free(name);
  }

  const int32_t id = ha_create_emitter();
  int32_t size = 0;
  unsigned char *wav = makeToneWav(48000, 880.0, 1.5, 0.5, &size);
  /* The library keeps its own copy: the buffer may go as soon as the call returns. */
  const int32_t loaded = id >= 0 && wav && ha_load_memory(id, wav, size) == 1;
  free(wav);
  if (!loaded) {
    fail("an emitter with a sound loaded from memory");
  } else {
    /* The listener faces +y, so +x is straight to the right; within the emitter's
       minimum distance it plays at full level. */
    ha_set_listener(0.0f, 0.0f, 0.0f, 0.0f);
    ha_set_emitter_range(id, 5.0f, 50.0f);
    ha_set_emitter_pos(id, 3.0f, 0.0f, 0.0f);
    ha_play(id, 0);
    Sleep(500);
    if (ha_is_playing(id) != 1) fail("the emitter plays");
    int waited = 0;
    while (ha_is_playing(id) == 1 && waited < 10000) {
      Sleep(50);
      waited += 50;
    }
    if (ha_is_playing(id) != 0) fail("the emitter ends with its sound");
    printf("space: emitter %d played an 880 Hz tone on the right and ended\n", id);
    ha_destroy_emitter(id);
  }
  ha_shutdown();
  FreeLibrary(module);
}

/* ---- voice typing ------------------------------------------------------------- */

static char *readScribeResult(qv_scribe_result_size_fn resultSize, qv_scribe_result_word_fn resultWord) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const int32_t n = resultSize();
  char *base64 = malloc((size_t)n + 4);
  char *text = malloc((size_t)n + 1);
  if (!base64 || !text) {
    free(base64);
    free(text);
    return NULL;
  }
  for (int32_t index = 0; index * 4 < n; ++index) {
    const uint32_t word = (uint32_t)resultWord(index);
    for (int b = 0; b < 4; ++b) base64[index * 4 + b] = (char)((word >> (8 * b)) & 0xFF);
  }
  size_t length = 0;
  uint32_t bits = 0;
  int held = 0;
  for (int32_t i = 0; i < n && base64[i] != '='; ++i) {
    const char *at = strchr(alphabet, base64[i]);
    if (!at || !*at) break;
    bits = (bits << 6) | (uint32_t)(at - alphabet);
    held += 6;
    if (held >= 8) {
      held -= 8;
      text[length++] = (char)((bits >> held) & 0xFF);
    }
  }
  text[length] = 0;
  free(base64);
  return text;
}

static void runScribe(const wchar_t *modelFile, const char *modelPath, const char *digest) {
  HMODULE module = loadLibrary(L"qv_scribe.dll");
  if (!module) {
    fail("qv_scribe.dll did not load (whisper.dll must lie beside it)");
    return;
  }
  int missing = 0;
  BIND(module, qv_scribe_cpu_fast, missing);
  if (!missing && qv_scribe_cpu_fast() == 1) {
    /* Either build answers; the game keeps only the one it uses. */
    FreeLibrary(module);
    module = loadLibrary(L"qv_scribe_fast.dll");
    if (!module) {
    fail("qv_scribe_fast.dll did not load");
    return;
  }
    printf("scribe: this processor runs qv_scribe_fast.dll\n");
  } else {
    printf("scribe: this processor runs qv_scribe.dll\n");
  }
  BIND(module, qv_scribe_verify, missing);
  BIND(module, qv_scribe_state, missing);
  BIND(module, qv_scribe_result_size, missing);
  BIND(module, qv_scribe_result_word, missing);
  BIND(module, qv_scribe_shutdown, missing);
  if (missing) {
    FreeLibrary(module);
    {
    fail("the voice typing library lacks exports");
    return;
  }
  }

  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!GetFileAttributesExW(modelFile, GetFileExInfoStandard, &attributes)) {
    FreeLibrary(module);
    {
    fail("the model file is not there");
    return;
  }
  }
  const unsigned long long modelSize =
      ((unsigned long long)attributes.nFileSizeHigh << 32) | attributes.nFileSizeLow;

  /* The right digest is "verified"; one changed digit gives the player's message. */
  char wrong[65];
  snprintf(wrong, sizeof wrong, "%s", digest);
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const char *digests[] = {digest, wrong};
  const int32_t expectedStates[] = {QV_SCRIBE_STATE_DONE, QV_SCRIBE_STATE_FAILED};
  for (int round = 0; round < 2; ++round) {
    char config[1024];
    /* model path, exact size, SHA-256, language, device name, threads */
    snprintf(config, sizeof config, "%s\n%llu\n%s\nen\n\n0\n", modelPath, modelSize, digests[round]);
    if (!writeText(QV_SCRIBE_CONFIG_FILE, config)) {
      fail("could not write the voice typing hand-off file");
      break;
    }
    if (qv_scribe_verify() != 0) {
      fail("qv_scribe_verify posts the check");
      break;
    }
    int32_t state;
    int waited = 0;
    while ((state = qv_scribe_state()) == QV_SCRIBE_STATE_CHECKING && waited < 60000) {
      Sleep(20);
      waited += 20;
    }
    char *result = readScribeResult(qv_scribe_result_size, qv_scribe_result_word);
    printf("scribe: verify with %s digest: state %d, \"%s\"\n", round == 0 ? "the right" : "a wrong", state,
           result ? result : "");
    if (state != expectedStates[round]) fail("the model check ends in the expected state");
    if (round == 0 && (!result || strcmp(result, "verified") != 0)) fail("the result of a good check is \"verified\"");
    if (round == 1 && (!result || strstr(result, "safety check") == NULL))
      fail("a wrong digest gives the safety check message");
    free(result);
  }
  /* The worker thread must be gone before the library is unloaded. */
  qv_scribe_shutdown();
  FreeLibrary(module);
}

/* ---- tempo and mixing --------------------------------------------------------- */

static void runPace(void) {
  HMODULE module = loadLibrary(L"qv_pace.dll");
  if (!module) {
    fail("qv_pace.dll did not load");
    return;
  }
  int missing = 0;
  BIND(module, ht_init, missing);
  BIND(module, ht_shutdown, missing);
  BIND(module, ht_last_error, missing);
  BIND(module, ht_mix_begin, missing);
  BIND(module, ht_mix_add_memory_pan, missing);
  BIND(module, ht_mix_peak, missing);
  BIND(module, ht_mix_save, missing);
  BIND(module, ht_mix_free, missing);
  if (missing) {
    FreeLibrary(module);
    {
    fail("qv_pace.dll lacks exports");
    return;
  }
  }

  if (ht_init() != 1) {
    printf("pace: ht_init failed with %d\n", ht_last_error());
    FreeLibrary(module);
    {
    fail("ht_init binds bass.dll and bass_fx.dll beside qv_pace.dll");
    return;
  }
  }
  int32_t size = 0;
  unsigned char *wav = makeToneWav(48000, 440.0, 0.4, 0.5, &size);
  /* One second: the tone on the left from 0.2 s, then on the right from 0.6 s. */
  const int ok = wav && ht_mix_begin(1000) == 1 && ht_mix_add_memory_pan(wav, size, 200, 1000, 0, -1000) == 1 &&
                 ht_mix_add_memory_pan(wav, size, 600, 1000, 0, 1000) == 1;
  free(wav);
  if (!ok) {
    printf("pace: mixing failed with %d\n", ht_last_error());
    fail("a mix with two placed sounds");
  } else {
    const int32_t peak = ht_mix_peak();
    printf("pace: mix peak %d per mille of full scale\n", peak);
    if (peak < 490 || peak > 510) fail("the peak of a half-scale tone is about 500");
    if (!writeText(QV_PACE_PATH_FILE, "sample_mix.wav") || !writeText(QV_PACE_TAG_FILE, "Sample mix\nSample host\n"))
      fail("could not write the mix's hand-off files");
    else if (ht_mix_save(1000) != 1)
      fail("ht_mix_save writes sample_mix.wav");
    else
      printf("pace: saved sample_mix.wav\n");
  }
  ht_mix_free();
  ht_shutdown();
  FreeLibrary(module);
}

int wmain(int argc, wchar_t **argv);

int wmain(int argc, wchar_t **argv) {
  findHostFolder();
  setvbuf(stdout, NULL, _IONBF, 0);
  runKeybed();
  runPager();
  runSpace();
  if (argc >= 3) {
    char modelPath[MAX_PATH * 3], digest[128];
    if (!WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, modelPath, sizeof modelPath, NULL, NULL) ||
        !WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, digest, sizeof digest, NULL, NULL))
      fail("arguments");
    else
      runScribe(argv[1], modelPath, digest);
  } else {
    printf("scribe: skipped (no model file and digest given)\n");
  }
  runPace();
  printf(failures ? "sample host: %d failure(s)\n" : "sample host: every flow worked\n", failures);
  return failures ? 1 : 0;
}

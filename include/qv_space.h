/*
 * qv_space.h - spatial audio: qv_space.dll (64-bit Windows).
 *
 * Up to 1024 positioned sound emitters around one listener, mixed in blocks of 1024
 * frames to one stereo output device at 48,000 Hz: binaural (HRTF) rendering when
 * Steam Audio's phonon.dll (4.x) can be loaded, plain panning otherwise; distance
 * attenuation, air absorption, reverb, four volume groups.
 *
 * Every export is called from the game's thread (one thread); the device's own
 * thread only renders. None lets an exception escape. Emitter ids are 0..1023; an
 * invalid id makes an export do nothing (or return 0). Failures are explained only
 * in QV_SPACE_LOG_FILE.
 *
 * Coordinates: at yaw 0 the listener faces +y, +x is to its right, z is height; a
 * positive yaw (degrees) turns counter-clockwise seen from above.
 *
 * Order of calls: ha_init; ha_create_emitter; write QV_SPACE_FILE_PATH_FILE and
 * ha_load_sound (or ha_load_memory); position and ha_play; ha_set_listener as the
 * player moves; ha_destroy_emitter; ha_shutdown before unloading the library.
 */
#ifndef QV_SPACE_H
#define QV_SPACE_H

#include <stdint.h>

/* 64-bit Windows has one calling convention for plain C functions; __cdecl and
   __stdcall both name it. Written out for binding generators that ask. */
#ifndef QV_CALL
#define QV_CALL __cdecl
#endif

/* No export lets an exception escape; C++ callers see that in the type. */
#ifndef QV_NOEXCEPT
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define QV_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define QV_NOEXCEPT throw()
#else
#define QV_NOEXCEPT
#endif
#endif

/* Files in the current directory. The two hand-off files hold one path (at most 259
   bytes; trailing spaces, CR, LF and zero bytes trimmed) in the process's ANSI code
   page. The device name file is written by ha_get_device_name (name only, no line
   end). The log is appended to, one line per event, never truncated by the library. */
#define QV_SPACE_FILE_PATH_FILE "qv_space_filepath.tmp"
#define QV_SPACE_SOFA_PATH_FILE "qv_space_sofapath.tmp"
#define QV_SPACE_DEVICE_NAME_FILE "qv_space_devicename.tmp"
#define QV_SPACE_LOG_FILE "qv_space_log.txt"

#define QV_SPACE_MAX_EMITTERS 1024
#define QV_SPACE_GROUPS 4

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the audio context and the default output device, loads Steam Audio if it
   can; 1 when the device runs (also when it already did), 0 on failure (see the log;
   the device list keeps working). On a library still running (also one the game
   unloaded without ha_shutdown and loaded again: it stayed mapped) it continues that
   session: emitters stay claimed and playing. To start afresh when that may have
   happened, call ha_shutdown first. Waits at most 500 ms each for the device to open and
   to start: a driver that does not answer by then makes it return 0. Works on a thread in
   any COM apartment and leaves the thread's apartment as it was. Game's thread. */
int32_t QV_CALL ha_init(void) QV_NOEXCEPT;

/* Stops the device, frees every emitter and sound, unloads Steam Audio. Nothing when
   not started. Settings (volumes, listener, reverb) are kept. Returns at once even
   while a streamed file's read is stalled: its reader closes the file when the read
   returns. Waits at most 500 ms for the device to stop; a driver that does not answer
   by then is left to close the device on a thread of the library. Game's thread. */
void QV_CALL ha_shutdown(void) QV_NOEXCEPT;

/* Always 42, touching nothing: the library is loaded. Any time, game's thread. */
int32_t QV_CALL ha_ping(void) QV_NOEXCEPT;

/* Enumerates the playback devices afresh; their number, 0 before ha_init. Game's thread. */
int32_t QV_CALL ha_get_device_count(void) QV_NOEXCEPT;

/* Writes device `index`'s name to QV_SPACE_DEVICE_NAME_FILE; 1 written, 0 for an index
   outside the last enumeration or before ha_init. Game's thread. */
int32_t QV_CALL ha_get_device_name(int32_t index) QV_NOEXCEPT;

/* Moves playback to device `index` of the last enumeration, emitters playing on; 1 on
   success, 0 on failure (then no device plays until a successful ha_set_device, or
   ha_shutdown and ha_init). Waits at most 500 ms each for the old device to stop and
   the new one to open and to start. Game's thread. */
int32_t QV_CALL ha_set_device(int32_t index) QV_NOEXCEPT;

/* Sets the master gain (1.0 at load; not clamped; 0 silences). Game's thread. */
void QV_CALL ha_set_master_volume(float volume) QV_NOEXCEPT;

/* Claims the lowest free emitter with default settings; its id 0..1023, or -1 when
   all are taken. Game's thread. */
int32_t QV_CALL ha_create_emitter(void) QV_NOEXCEPT;

/* Stops and frees the emitter and its sound. Game's thread. */
void QV_CALL ha_destroy_emitter(int32_t id) QV_NOEXCEPT;

/* Loads the sound file (WAV, FLAC, MP3, Ogg Vorbis) named in QV_SPACE_FILE_PATH_FILE
   into a claimed emitter, replacing its sound; 1 loaded, 0 failed (the emitter is then
   without a sound; reason in the log, also when no thread could be started to read a
   sound too long to decode at load). Not played: call ha_play. Game's thread. */
int32_t QV_CALL ha_load_sound(int32_t id) QV_NOEXCEPT;

/* As ha_load_sound from `size` bytes of an encoded file in memory; the library keeps a
   private copy, so the buffer may be freed on return. 0 for size below 4. Game's thread. */
int32_t QV_CALL ha_load_memory(int32_t id, const unsigned char *data, int32_t size) QV_NOEXCEPT;

/* Plays the loaded sound from its beginning (restarts a playing one); loop != 0
   repeats it. Nothing without a loaded sound. Game's thread. */
void QV_CALL ha_play(int32_t id, int32_t loop) QV_NOEXCEPT;

/* Holds the emitter where it is; ha_is_playing still gives 1. Game's thread. */
void QV_CALL ha_pause(int32_t id) QV_NOEXCEPT;

/* Lets a paused emitter go on. Game's thread. */
void QV_CALL ha_resume(int32_t id) QV_NOEXCEPT;

/* Stops the emitter; the next ha_play starts from the beginning. Game's thread. */
void QV_CALL ha_stop(int32_t id) QV_NOEXCEPT;

/* 1 while the emitter plays (also paused), 0 once stopped or a non-looping sound ended. Game's thread. */
int32_t QV_CALL ha_is_playing(int32_t id) QV_NOEXCEPT;

/* Sets the emitter's position. Game's thread. */
void QV_CALL ha_set_emitter_pos(int32_t id, float x, float y, float z) QV_NOEXCEPT;

/* Full level up to minDistance (default 1), falling as minDistance/d, silent from
   maxDistance (default 50). Game's thread. */
void QV_CALL ha_set_emitter_range(int32_t id, float minDistance, float maxDistance) QV_NOEXCEPT;

/* Sets the emitter's gain (default 1, not clamped; 0 or less is silent). Game's thread. */
void QV_CALL ha_set_emitter_volume(int32_t id, float volume) QV_NOEXCEPT;

/* Sets the playback rate (default 1), applied within 0.1..4. Game's thread. */
void QV_CALL ha_set_emitter_pitch(int32_t id, float pitch) QV_NOEXCEPT;

/* Puts the emitter in group 0..3 (default 0); any other value plays at group factor 1. Game's thread. */
void QV_CALL ha_set_emitter_group(int32_t id, int32_t group) QV_NOEXCEPT;

/* Sets the gain of group 0..3 (ha_init resets all four to 1); other groups: nothing. Game's thread. */
void QV_CALL ha_set_group_volume(int32_t group, float volume) QV_NOEXCEPT;

/* Sets the listener's position and heading in degrees (counter-clockwise; 0 faces +y). Game's thread. */
void QV_CALL ha_set_listener(float x, float y, float z, float yaw) QV_NOEXCEPT;

/* Stores a limit clamped to 1..1024 and returns it; every playing emitter is still mixed. Game's thread. */
int32_t QV_CALL ha_set_max_active_sounds(int32_t count) QV_NOEXCEPT;

/* Turns binaural rendering on (the default) or off from the next block; it needs Steam Audio. Game's thread. */
void QV_CALL ha_set_hrtf_enabled(int32_t enabled) QV_NOEXCEPT;

/* Replaces the HRTF with the SOFA file named in QV_SPACE_SOFA_PATH_FILE; 1 accepted,
   0 refused (no Steam Audio, no hand-off file, or a file Steam Audio rejects: the old
   HRTF stays). Blocks for about 60 ms. Game's thread. */
int32_t QV_CALL ha_load_hrtf(void) QV_NOEXCEPT;

/* Sets the reverb: level 0..1 (0, the default, is off), feedback 0..0.98, damping
   0..0.99; values outside are clamped. Game's thread. */
void QV_CALL ha_set_reverb(float wet, float feedback, float damping) QV_NOEXCEPT;

/* Turns the distance low-pass (air absorption, on by default) on or off. Game's thread. */
void QV_CALL ha_set_air_absorption(int32_t enabled) QV_NOEXCEPT;

/* Function types for binding with GetProcAddress. */
typedef int32_t(QV_CALL *ha_init_fn)(void);
typedef void(QV_CALL *ha_shutdown_fn)(void);
typedef int32_t(QV_CALL *ha_ping_fn)(void);
typedef int32_t(QV_CALL *ha_get_device_count_fn)(void);
typedef int32_t(QV_CALL *ha_get_device_name_fn)(int32_t index);
typedef int32_t(QV_CALL *ha_set_device_fn)(int32_t index);
typedef void(QV_CALL *ha_set_master_volume_fn)(float volume);
typedef int32_t(QV_CALL *ha_create_emitter_fn)(void);
typedef void(QV_CALL *ha_destroy_emitter_fn)(int32_t id);
typedef int32_t(QV_CALL *ha_load_sound_fn)(int32_t id);
typedef int32_t(QV_CALL *ha_load_memory_fn)(int32_t id, const unsigned char *data, int32_t size);
typedef void(QV_CALL *ha_play_fn)(int32_t id, int32_t loop);
typedef void(QV_CALL *ha_pause_fn)(int32_t id);
typedef void(QV_CALL *ha_resume_fn)(int32_t id);
typedef void(QV_CALL *ha_stop_fn)(int32_t id);
typedef int32_t(QV_CALL *ha_is_playing_fn)(int32_t id);
typedef void(QV_CALL *ha_set_emitter_pos_fn)(int32_t id, float x, float y, float z);
typedef void(QV_CALL *ha_set_emitter_range_fn)(int32_t id, float minDistance, float maxDistance);
typedef void(QV_CALL *ha_set_emitter_volume_fn)(int32_t id, float volume);
typedef void(QV_CALL *ha_set_emitter_pitch_fn)(int32_t id, float pitch);
typedef void(QV_CALL *ha_set_emitter_group_fn)(int32_t id, int32_t group);
typedef void(QV_CALL *ha_set_group_volume_fn)(int32_t group, float volume);
typedef void(QV_CALL *ha_set_listener_fn)(float x, float y, float z, float yaw);
typedef int32_t(QV_CALL *ha_set_max_active_sounds_fn)(int32_t count);
typedef void(QV_CALL *ha_set_hrtf_enabled_fn)(int32_t enabled);
typedef int32_t(QV_CALL *ha_load_hrtf_fn)(void);
typedef void(QV_CALL *ha_set_reverb_fn)(float wet, float feedback, float damping);
typedef void(QV_CALL *ha_set_air_absorption_fn)(int32_t enabled);

#ifdef __cplusplus
}
#endif

#endif /* QV_SPACE_H */

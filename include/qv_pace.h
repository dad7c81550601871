/*
 * qv_pace.h - tempo, pitch and offline mixing: qv_pace.dll (64-bit Windows).
 *
 * Streams with independent tempo, pitch, volume, pan and 3D position, played by
 * BASS 2.4 and BASS_FX 2.4 (bass.dll, bass_fx.dll, which the game places beside
 * qv_pace.dll; loaded at run time, never unloaded); and offline mixes of sounds saved
 * as 16-bit stereo 44,100 Hz WAV files with a title and an artist, optionally with
 * reverb. The mix needs no audio device.
 *
 * Every export is called from the game's thread (one thread, unlocked); BASS plays
 * on threads of its own. None lets an exception escape. Stream handles are
 * index + 1 (never 0); an invalid handle makes an export do nothing and return the
 * value given for it. A failure sets the code that ht_last_error returns; read it
 * right after the failing call (successful calls leave it as it was).
 *
 * Order of calls: ht_init; write QV_PACE_PATH_FILE and ht_load (or ht_load_memory);
 * ht_play; setters; ht_free; ht_shutdown before unloading. A library unloaded without
 * ht_shutdown leaves its streams to BASS, which stays loaded: they play on (a looping
 * one until the process ends) and a reloaded library cannot reach them, since its
 * handles start afresh. Call ht_shutdown first to start afresh. A mix: ht_init,
 * ht_mix_begin(ms), ht_mix_add... per sound, optionally ht_mix_reverb, ht_mix_peak,
 * write QV_PACE_PATH_FILE (and QV_PACE_TAG_FILE), ht_mix_save(gain), ht_mix_free.
 */
#ifndef QV_PACE_H
#define QV_PACE_H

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

/* Hand-off files in the current directory, names in UTF-8 (a name that is not valid
   UTF-8 is tried in the process's ANSI code page).
   QV_PACE_PATH_FILE: one path (at most 1023 bytes; trailing CR, LF, spaces trimmed):
   the sound for ht_load, ht_load_3d and ht_mix_add, the WAV file for ht_mix_save. A
   sound path that is UTF-8 beyond ASCII goes to BASS as UTF-16 (BASS_UNICODE); other
   paths go as they are, which BASS reads in the ANSI code page.
   QV_PACE_TAG_FILE (optional, for ht_mix_save): the title on the first line, the
   artist after it; bytes written as they are (UTF-8 recommended). */
#define QV_PACE_PATH_FILE "qv_pace_path.tmp"
#define QV_PACE_TAG_FILE "qv_pace_tag.tmp"

/* ht_last_error codes; a positive value is BASS's own error code. */
#define QV_PACE_OK 0
#define QV_PACE_ERROR_NO_BASS (-1)          /* bass.dll or bass_fx.dll could not be loaded */
#define QV_PACE_ERROR_ENTRY_MISSING (-2)    /* an entry point is missing (an old bass_fx.dll) */
#define QV_PACE_ERROR_NOT_READY (-3)        /* a load or ht_mix_begin before ht_init */
#define QV_PACE_ERROR_PATH_FILE (-4)        /* QV_PACE_PATH_FILE missing, unreadable or empty */
#define QV_PACE_ERROR_NO_MIX (-5)           /* no open mix, or a mix length outside 1..1800000 ms */
#define QV_PACE_ERROR_OUTPUT (-6)           /* the WAV file could not be created or written */
#define QV_PACE_ERROR_SOURCE_STREAM (-10)   /* BASS made no source stream and gave no code */
#define QV_PACE_ERROR_TEMPO_STREAM (-11)    /* BASS_FX made no tempo stream and gave no code */
#define QV_PACE_ERROR_OUT_OF_MEMORY (-12)   /* a memory sound, a mix or a decoded sound did not fit */
#define QV_PACE_ERROR_TOO_SHORT (-13)       /* memory sound under 4 bytes (or a null pointer) */

#define QV_PACE_MIX_MAX_MS 1800000 /* 30 minutes */

#ifdef __cplusplus
extern "C" {
#endif

/* Loads and binds BASS and BASS_FX (from qv_pace's own folder first) and initialises
   BASS on the default device at 44,100 Hz with 3D; 1 ready (at once if it already was),
   0 failed (ht_last_error: -1, -2 or BASS's code). Game's thread. */
int32_t QV_CALL ht_init(void) QV_NOEXCEPT;

/* Stops and frees every stream (every handle becomes invalid); BASS stays loaded, so
   ht_init succeeds again. The open mix is kept. Game's thread. */
void QV_CALL ht_shutdown(void) QV_NOEXCEPT;

/* 1 after a successful ht_init until ht_shutdown, else 0. Game's thread. */
int32_t QV_CALL ht_available(void) QV_NOEXCEPT;

/* The code of the last failure: 0, a QV_PACE_ERROR_* code or BASS's positive code. Game's thread. */
int32_t QV_CALL ht_last_error(void) QV_NOEXCEPT;

/* Why the last ht_mix_save failed with -6: the Windows error code of the step that
   failed (3 no such folder, 5 access denied or a read-only file, 32 the file is held open
   by another program, 112 the disk is full, 206 a name over 255 characters; see
   GetLastError), 0 after a save that succeeded or failed for another reason. Game's thread. */
int32_t QV_CALL ht_last_save_error(void) QV_NOEXCEPT;

/* A stopped stream of the file named in QV_PACE_PATH_FILE: its handle, or 0 (-3, -4,
   BASS's code, -10, -11). Game's thread. */
int32_t QV_CALL ht_load(void) QV_NOEXCEPT;

/* As ht_load, a mono stream positioned in 3D (range 2..50). Game's thread. */
int32_t QV_CALL ht_load_3d(void) QV_NOEXCEPT;

/* A stream of `size` bytes of an encoded file; a private copy is kept, so the buffer
   may be freed on return. Handle, or 0 (-13 for size below 4, -12, BASS's code). Game's thread. */
int32_t QV_CALL ht_load_memory(const void *bytes, int32_t size) QV_NOEXCEPT;

/* As ht_load_memory, a mono 3D stream. Game's thread. */
int32_t QV_CALL ht_load_memory_3d(const void *bytes, int32_t size) QV_NOEXCEPT;

/* Stops and frees the stream; the handle may be handed out again. Game's thread. */
void QV_CALL ht_free(int32_t handle) QV_NOEXCEPT;

/* Plays or resumes the stream; loop != 0 repeats it. Game's thread. */
void QV_CALL ht_play(int32_t handle, int32_t loop) QV_NOEXCEPT;

/* Pauses the stream where it is. Game's thread. */
void QV_CALL ht_pause(int32_t handle) QV_NOEXCEPT;

/* Stops the stream and rewinds it; the next ht_play starts at the beginning. Game's thread. */
void QV_CALL ht_stop(int32_t handle) QV_NOEXCEPT;

/* Plays the stream from the beginning. Game's thread. */
void QV_CALL ht_restart(int32_t handle) QV_NOEXCEPT;

/* Moves to `ms` (negative: 0). Game's thread. */
void QV_CALL ht_seek(int32_t handle, int32_t ms) QV_NOEXCEPT;

/* The position in milliseconds; 0 for an invalid handle. Game's thread. */
int32_t QV_CALL ht_position(int32_t handle) QV_NOEXCEPT;

/* The length in milliseconds; 0 for an invalid handle. Game's thread. */
int32_t QV_CALL ht_length(int32_t handle) QV_NOEXCEPT;

/* 1 while playing; paused, stalled, stopped or invalid give 0. Game's thread. */
int32_t QV_CALL ht_is_playing(int32_t handle) QV_NOEXCEPT;

/* Tempo change in percent (0: the sound's own speed), clamped to -95..500. Game's thread. */
void QV_CALL ht_set_tempo(int32_t handle, float percent) QV_NOEXCEPT;

/* The tempo change x 100, truncated; 0 for an invalid handle. Game's thread. */
int32_t QV_CALL ht_get_tempo(int32_t handle) QV_NOEXCEPT;

/* Pitch in semitones, clamped to -60..60. Game's thread. */
void QV_CALL ht_set_pitch(int32_t handle, float semitones) QV_NOEXCEPT;

/* The pitch in semitones x 100, truncated; 0 for an invalid handle. Game's thread. */
int32_t QV_CALL ht_get_pitch(int32_t handle) QV_NOEXCEPT;

/* Volume, clamped to 0..2. Game's thread. */
void QV_CALL ht_set_volume(int32_t handle, float volume) QV_NOEXCEPT;

/* The volume x 1000, truncated; -1 for an invalid handle. Game's thread. */
int32_t QV_CALL ht_get_volume(int32_t handle) QV_NOEXCEPT;

/* Pan, clamped to -1 (left)..1 (right). Game's thread. */
void QV_CALL ht_set_pan(int32_t handle, float pan) QV_NOEXCEPT;

/* Time-stretch options; each argument above 0 is set (sequence ms, default 40; seek
   window ms, 15; overlap ms, 8; anti-alias filter taps, 32), 0 or below keeps it. Game's thread. */
void QV_CALL ht_set_stretch(int32_t handle, int32_t sequenceMs, int32_t seekWindowMs, int32_t overlapMs,
                            int32_t filterLength) QV_NOEXCEPT;

/* A 3D stream's position (z is height); heard after ht_apply. Game's thread. */
void QV_CALL ht_set_pos(int32_t handle, float x, float y, float z) QV_NOEXCEPT;

/* A 3D stream's minimum and maximum distance, applied at once. Game's thread. */
void QV_CALL ht_set_range(int32_t handle, float minDistance, float maxDistance) QV_NOEXCEPT;

/* The listener's position and yaw in radians (0 faces +y, +x to the right, z is
   height); heard after ht_apply. Nothing before ht_init. Game's thread. */
void QV_CALL ht_set_listener(float x, float y, float z, float yaw) QV_NOEXCEPT;

/* Applies pending 3D changes. Nothing before ht_init. Game's thread. */
void QV_CALL ht_apply(void) QV_NOEXCEPT;

/* BASS's global stream volume (0..10000); -1 before ht_init. Game's thread. */
int32_t QV_CALL ht_global_volume(void) QV_NOEXCEPT;

/* Opens a silent mix of `ms` milliseconds (1..1800000) at 44,100 Hz, replacing any
   earlier one; 1 opened, 0 failed (-3 before ht_init, -5 for a bad length, -12 out of
   memory: then no mix is open). Game's thread. */
int32_t QV_CALL ht_mix_begin(int32_t ms) QV_NOEXCEPT;

/* Places the sound named in QV_PACE_PATH_FILE at offsetMs with volume per mille (1000 =
   as recorded; negative inverts); cutMs > 0 cuts it there with a 90 ms fade. Sounds add
   up without limiting; samples that are NaN or infinite are placed as silence, so the
   mix only holds finite values and ht_mix_peak agrees with the saved file. 1 placed (also when it starts past the mix's end), 0 failed
   (-5, -4, BASS's code, -12; a sound under 2 frames leaves the code unchanged). Game's thread. */
int32_t QV_CALL ht_mix_add(int32_t offsetMs, int32_t volumePerMille, int32_t cutMs) QV_NOEXCEPT;

/* As ht_mix_add from `size` bytes of an encoded file, read during this call only
   (-13 for size below 4). Game's thread. */
int32_t QV_CALL ht_mix_add_memory(const void *bytes, int32_t size, int32_t offsetMs, int32_t volumePerMille,
                                  int32_t cutMs) QV_NOEXCEPT;

/* As ht_mix_add_memory with a balance in per mille: -1000 left only .. 1000 right only
   (the nearer side stays at full level). Game's thread. */
int32_t QV_CALL ht_mix_add_memory_pan(const void *bytes, int32_t size, int32_t offsetMs, int32_t volumePerMille,
                                      int32_t cutMs, int32_t panPerMille) QV_NOEXCEPT;

/* As ht_mix_add_memory_pan with the fade after the cut in ms (0 or less: 90). Game's thread. */
int32_t QV_CALL ht_mix_add_memory2(const void *bytes, int32_t size, int32_t offsetMs, int32_t volumePerMille,
                                   int32_t cutMs, int32_t panPerMille, int32_t fadeMs) QV_NOEXCEPT;

/* The mix's peak x 1000 (1000 is full scale; above it the mix would clip at gain
   1000); 0 without a mix. Game's thread. */
int32_t QV_CALL ht_mix_peak(void) QV_NOEXCEPT;

/* Writes the mix, times gainPerMille/1000, clamped to 16 bits, to the WAV file named in
   QV_PACE_PATH_FILE with the tags of QV_PACE_TAG_FILE; 1 written, 0 failed (-5, -4, -6
   with the Windows error in ht_last_save_error, -12). The mix stays open. Game's thread.
   The file is written as "~qv<process id>-<n>.part" in the target's folder, flushed to
   the disk, given the hidden, system and not-indexed attributes of an earlier file of
   the target's name (not its security settings or creation time), and renamed over it only once complete (the rename is retried for
   about 0.25 s while another program, such as a virus scanner, holds either file). So a
   failed save leaves an earlier file as it was, and on NTFS a power cut or a system crash
   at any moment leaves either the earlier file or the new one, whole (a power cut within
   seconds after a save returned may still bring back the earlier one; a disk that ignores
   flush requests, or a file system that refuses them, which is saved to all the same,
   can defeat this). A save also deletes the temporary files that crashed
   saves left in that folder, never one of a process still running nor one written to
   within the last 15 minutes (in a shared folder it may be another computer's save). Targets longer than
   MAX_PATH work; each name in the path stays within 255 characters. */
int32_t QV_CALL ht_mix_save(int32_t gainPerMille) QV_NOEXCEPT;

/* Drops the mix. Game's thread. */
void QV_CALL ht_mix_free(void) QV_NOEXCEPT;

/* Adds a stereo room reverb to the whole mix in place (dry: 0.5 keeps the direct
   sound, 0 removes it; wet: level, 0 or less leaves the mix untouched; room and
   damping 0..1; width 0..1). A call with any argument NaN or infinite, or with a dry
   or wet level so large that its gain overflows, is ignored like a NaN given to a
   setter: it returns 1 and leaves the mix untouched. An output that overflows is
   written as silence and the reverb starts again empty. 1 done, 0 without a mix (-5).
   Game's thread. */
int32_t QV_CALL ht_mix_reverb(float dry, float wet, float room, float damping, float width) QV_NOEXCEPT;

/* Function types for binding with GetProcAddress. */
typedef int32_t(QV_CALL *ht_init_fn)(void);
typedef void(QV_CALL *ht_shutdown_fn)(void);
typedef int32_t(QV_CALL *ht_available_fn)(void);
typedef int32_t(QV_CALL *ht_last_error_fn)(void);
typedef int32_t(QV_CALL *ht_last_save_error_fn)(void);
typedef int32_t(QV_CALL *ht_load_fn)(void);
typedef int32_t(QV_CALL *ht_load_3d_fn)(void);
typedef int32_t(QV_CALL *ht_load_memory_fn)(const void *bytes, int32_t size);
typedef int32_t(QV_CALL *ht_load_memory_3d_fn)(const void *bytes, int32_t size);
typedef void(QV_CALL *ht_free_fn)(int32_t handle);
typedef void(QV_CALL *ht_play_fn)(int32_t handle, int32_t loop);
typedef void(QV_CALL *ht_pause_fn)(int32_t handle);
typedef void(QV_CALL *ht_stop_fn)(int32_t handle);
typedef void(QV_CALL *ht_restart_fn)(int32_t handle);
typedef void(QV_CALL *ht_seek_fn)(int32_t handle, int32_t ms);
typedef int32_t(QV_CALL *ht_position_fn)(int32_t handle);
typedef int32_t(QV_CALL *ht_length_fn)(int32_t handle);
typedef int32_t(QV_CALL *ht_is_playing_fn)(int32_t handle);
typedef void(QV_CALL *ht_set_tempo_fn)(int32_t handle, float percent);
typedef int32_t(QV_CALL *ht_get_tempo_fn)(int32_t handle);
typedef void(QV_CALL *ht_set_pitch_fn)(int32_t handle, float semitones);
typedef int32_t(QV_CALL *ht_get_pitch_fn)(int32_t handle);
typedef void(QV_CALL *ht_set_volume_fn)(int32_t handle, float volume);
typedef int32_t(QV_CALL *ht_get_volume_fn)(int32_t handle);
typedef void(QV_CALL *ht_set_pan_fn)(int32_t handle, float pan);
typedef void(QV_CALL *ht_set_stretch_fn)(int32_t handle, int32_t sequenceMs, int32_t seekWindowMs,
                                         int32_t overlapMs, int32_t filterLength);
typedef void(QV_CALL *ht_set_pos_fn)(int32_t handle, float x, float y, float z);
typedef void(QV_CALL *ht_set_range_fn)(int32_t handle, float minDistance, float maxDistance);
typedef void(QV_CALL *ht_set_listener_fn)(float x, float y, float z, float yaw);
typedef void(QV_CALL *ht_apply_fn)(void);
typedef int32_t(QV_CALL *ht_global_volume_fn)(void);
typedef int32_t(QV_CALL *ht_mix_begin_fn)(int32_t ms);
typedef int32_t(QV_CALL *ht_mix_add_fn)(int32_t offsetMs, int32_t volumePerMille, int32_t cutMs);
typedef int32_t(QV_CALL *ht_mix_add_memory_fn)(const void *bytes, int32_t size, int32_t offsetMs,
                                               int32_t volumePerMille, int32_t cutMs);
typedef int32_t(QV_CALL *ht_mix_add_memory_pan_fn)(const void *bytes, int32_t size, int32_t offsetMs,
                                                   int32_t volumePerMille, int32_t cutMs, int32_t panPerMille);
typedef int32_t(QV_CALL *ht_mix_add_memory2_fn)(const void *bytes, int32_t size, int32_t offsetMs,
                                                int32_t volumePerMille, int32_t cutMs, int32_t panPerMille,
                                                int32_t fadeMs);
typedef int32_t(QV_CALL *ht_mix_peak_fn)(void);
typedef int32_t(QV_CALL *ht_mix_save_fn)(int32_t gainPerMille);
typedef void(QV_CALL *ht_mix_free_fn)(void);
typedef int32_t(QV_CALL *ht_mix_reverb_fn)(float dry, float wet, float room, float damping, float width);

#ifdef __cplusplus
}
#endif

#endif /* QV_PACE_H */

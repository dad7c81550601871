/*
 * qv_scribe.h - voice typing: qv_scribe.dll and qv_scribe_fast.dll (64-bit Windows).
 *
 * Both DLLs export the same seventeen functions with the same behaviour;
 * qv_scribe_fast is built for processors with AVX2, FMA and F16C. Ask
 * qv_scribe_cpu_fast (either build answers) and load qv_scribe_fast.dll only when it
 * returns 1. Both import whisper.dll (whisper.cpp 1.9.5, Windows x64, with its ggml
 * DLLs), which the game places beside them.
 *
 * Commands (prepare, verify, append, begin, cancel, unload) return at once; the work
 * runs on the library's worker thread and its outcome arrives as a state (and a
 * Base64 result text). String arguments travel in QV_SCRIBE_CONFIG_FILE, written by
 * the game just before the command. Results are read four characters per call.
 * None of the exports lets an exception escape.
 *
 * Threads: the commands and qv_scribe_level, qv_scribe_result_size and
 * qv_scribe_result_word are called from the game's thread; the plain getters marked
 * "any thread" may be called from any thread.
 */
#ifndef QV_SCRIBE_H
#define QV_SCRIBE_H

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

/* The hand-off file, opened by its bare name in the current directory: up to six
   lines split at LF (a trailing CR is dropped). Missing lines keep their defaults.
     line  prepare / verify          append                           begin
     1     model file path (UTF-8)   partial model file path (UTF-8)  -
     2     exact model size, bytes   size the partial file has now    -
     3     SHA-256, 64 lowercase hex path of the downloaded piece     -
     4     "en", else "auto"         -                                -
     5     -                         -                                input device name ("" = default)
     6     recognition threads (below 1: automatic 2..4; at most 8)   -          -  */
#define QV_SCRIBE_CONFIG_FILE "qv_scribe_config.tmp"

/* qv_scribe_state */
#define QV_SCRIBE_STATE_FAILED (-1)     /* a command failed; the result text is the message */
#define QV_SCRIBE_STATE_IDLE 0          /* also: a prepare succeeded (model loaded) */
#define QV_SCRIBE_STATE_PREPARING 1
#define QV_SCRIBE_STATE_RECORDING 2
#define QV_SCRIBE_STATE_TRANSCRIBING 3
#define QV_SCRIBE_STATE_DONE 4          /* result: the text, "verified" or "appended" */
#define QV_SCRIBE_STATE_STARTING 5      /* the microphone is being opened */
#define QV_SCRIBE_STATE_CHECKING 6      /* a verify or an append runs */

/* qv_scribe_reason, meaningful once a recording reached QV_SCRIBE_STATE_DONE */
#define QV_SCRIBE_REASON_TEXT 0       /* text was recognised */
#define QV_SCRIBE_REASON_TOO_SHORT 1  /* under 0.3 s */
#define QV_SCRIBE_REASON_ALL_ZERO 2   /* every sample exactly zero */
#define QV_SCRIBE_REASON_TOO_QUIET 3  /* peak below 0.003 */
#define QV_SCRIBE_REASON_NO_TEXT 4    /* no model resident, or nothing recognised */

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the hand-off file (all six lines), then checks and loads the model on the
   worker: state 1, then 0 with qv_scribe_loaded 1, or -1 with a message. The same
   path is not loaded twice. Returns 0 when posted; -1 (state -1, no message) when
   the file could not be read or the worker not started. Game's thread. */
int32_t QV_CALL qv_scribe_prepare(void) QV_NOEXCEPT;

/* Reads the hand-off file and checks the model file's size and SHA-256: state 6,
   then 4 with the result "verified", or -1 with a message. 0 posted, -1 as for
   prepare. Game's thread. */
int32_t QV_CALL qv_scribe_verify(void) QV_NOEXCEPT;

/* Reads the hand-off file and appends the downloaded piece (line 3) to the partial
   model file (line 1), which must have exactly the size of line 2: state 6, then 4
   with the result "appended", or -1 with a message. 0 posted, -1 as for prepare.
   Game's thread. */
int32_t QV_CALL qv_scribe_append(void) QV_NOEXCEPT;

/* Opens the microphone named on line 5 (state 5, then 2, or -1 with a message);
   resets reason and peak. Returns -1, changing nothing, unless the state is 0 or 4,
   or when allowWithoutModel is 0 and no model is loaded; else 0. Game's thread. */
int32_t QV_CALL qv_scribe_begin(int32_t allowWithoutModel) QV_NOEXCEPT;

/* Ends the recording 300 ms from now: state 3 then 4 (or -1), or 4 directly when
   the recording is rejected (reason 1-4). 0 accepted; -1 outside states 2 and 5.
   Game's thread. */
int32_t QV_CALL qv_scribe_finish(void) QV_NOEXCEPT;

/* Abandons whatever runs; state 0 at once (its result is dropped). Returns 0. Game's thread. */
int32_t QV_CALL qv_scribe_cancel(void) QV_NOEXCEPT;

/* As qv_scribe_cancel, and releases the speech model (qv_scribe_loaded 0). Returns 0.
   Game's thread. */
int32_t QV_CALL qv_scribe_unload(void) QV_NOEXCEPT;

/* Ends the worker thread and waits for it; returns 0 once none is left (at once
   when none was started). Call before unloading the library; a later command
   starts a new worker. Game's thread. */
int32_t QV_CALL qv_scribe_shutdown(void) QV_NOEXCEPT;

/* The state, QV_SCRIBE_STATE_* (-1..6). Any thread. */
int32_t QV_CALL qv_scribe_state(void) QV_NOEXCEPT;

/* The outcome of the last recording, QV_SCRIBE_REASON_* (0..4). Any thread. */
int32_t QV_CALL qv_scribe_reason(void) QV_NOEXCEPT;

/* 1 while a checked speech model is loaded, else 0. Any thread. */
int32_t QV_CALL qv_scribe_loaded(void) QV_NOEXCEPT;

/* 1 when the current recording uses the system's default input device, else 0. Any thread. */
int32_t QV_CALL qv_scribe_used_default(void) QV_NOEXCEPT;

/* 0..100, the loudest input since the last call, for a level meter while recording;
   reading it starts the measure again at 0. Game's thread. */
int32_t QV_CALL qv_scribe_level(void) QV_NOEXCEPT;

/* 0..100, the peak of the last recording in percent. Any thread. */
int32_t QV_CALL qv_scribe_peak(void) QV_NOEXCEPT;

/* The number of Base64 characters of the result text (0 when empty). Read it once
   the state is 4 or -1. Game's thread. */
int32_t QV_CALL qv_scribe_result_size(void) QV_NOEXCEPT;

/* Result characters index*4 .. index*4+3 packed little-endian (the first in bits
   0-7); positions past the end give 0 bytes; a negative index gives 0. Decode the
   first qv_scribe_result_size characters as Base64 to get UTF-8 text. Game's thread. */
int32_t QV_CALL qv_scribe_result_word(int32_t index) QV_NOEXCEPT;

/* 1 when this processor and system can run qv_scribe_fast.dll, else 0; the same
   answer from either build. Any thread. */
int32_t QV_CALL qv_scribe_cpu_fast(void) QV_NOEXCEPT;

/* Function types for binding with GetProcAddress. */
typedef int32_t(QV_CALL *qv_scribe_prepare_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_verify_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_append_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_begin_fn)(int32_t allowWithoutModel);
typedef int32_t(QV_CALL *qv_scribe_finish_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_cancel_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_unload_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_shutdown_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_state_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_reason_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_loaded_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_used_default_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_level_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_peak_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_result_size_fn)(void);
typedef int32_t(QV_CALL *qv_scribe_result_word_fn)(int32_t index);
typedef int32_t(QV_CALL *qv_scribe_cpu_fast_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_SCRIBE_H */

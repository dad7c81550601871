/*
 * qv_keybed.h - MIDI input: qv_keybed.dll (64-bit Windows).
 *
 * Notes, controllers and pitch bend from one MIDI input device, queued by the
 * platform's MIDI thread and polled by the game. Every export is called from the
 * game's thread (the queue's single consumer); none lets an exception escape.
 *
 * The driver is called on a short-lived thread of the library, and the game's thread
 * waits at most 500 ms for one driver call (3 s for the library's first, which may
 * load the drivers), so a driver that hangs does not freeze the game: see
 * QV_KEYBED_ERROR_NOT_ANSWERING. While a call that has not answered runs,
 * every device call returns at once. The device count and name reads are driver calls
 * too: while one has not answered, hm_device_count and hm_list_devices give 0,
 * hm_still_there 0, and hm_open fails with QV_KEYBED_ERROR_NOT_ANSWERING, opening
 * nothing. hm_close makes at most two driver calls; hm_open at most eight (the count,
 * the name, and it first closes a device whose close failed, and closes the device
 * again when its start fails), so a driver slow in each of them holds it longer.
 *
 * Order of calls: hm_device_count or hm_list_devices (names in the device list
 * file), hm_open(index), then hm_poll every frame until it returns 0;
 * hm_still_there now and then; hm_close before unloading the library.
 *
 * Unloaded with a device open (FreeLibrary without hm_close), the library keeps
 * itself loaded and the device open, so the platform's MIDI thread never calls into
 * unmapped code; events go on filling the queue (then count as dropped). Loaded
 * again, it finds that device: hm_is_open returns 1, hm_poll returns what was
 * played meanwhile, hm_open keeps the device, and hm_close closes it and lets the
 * library unload with the game's last FreeLibrary. To start afresh after such a
 * reload, call hm_close, then hm_open.
 */
#ifndef QV_KEYBED_H
#define QV_KEYBED_H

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

/* Written by hm_list_devices in the user's temporary folder (GetTempPathA):
   one line per device index from 0, each ended by LF, the product name in the
   ANSI code page, or "device N" when the name cannot be read. */
#define QV_KEYBED_DEVICE_LIST_FILE "qv_keybed_devices.txt"

/* hm_last_error values besides a Windows MMRESULT code. */
#define QV_KEYBED_ERROR_NONE 0       /* the last hm_open succeeded */
#define QV_KEYBED_ERROR_NO_DEVICES 1 /* there was no MIDI input device */
/* The device's driver did not answer within 500 ms (3 s for the first call). The call goes on in the background
   and the device counts as open (hm_is_open 1) until an hm_close succeeds; until the
   driver answers, hm_open and hm_close return at once with this error. An hm_open
   that gave it is finished by a later hm_open once the driver has answered: that
   device is kept and started, not opened again. */
#define QV_KEYBED_ERROR_NOT_ANSWERING (-1)

/* A packed event (low 32 bits of hm_poll): bits 0-6 number, 7-20 value,
   21-24 channel, 25-27 kind. Never 0, so 0 means an empty queue. */
#define QV_KEYBED_KIND_NOTE_ON 1        /* number: note, value: velocity 1-127 */
#define QV_KEYBED_KIND_NOTE_OFF 2       /* number: note, value: release velocity (0 for note on 0) */
#define QV_KEYBED_KIND_CONTROL_CHANGE 3 /* number: controller, value: 0-127 */
#define QV_KEYBED_KIND_PITCH_BEND 4     /* number: 0, value: 0-16383, 8192 is centre */

#define QV_KEYBED_EVENT(polled) ((uint32_t)((uint64_t)(polled) & 0xFFFFFFFFu))
#define QV_KEYBED_TIME(polled) ((uint32_t)((uint64_t)(polled) >> 32))
#define QV_KEYBED_NUMBER(event) ((uint32_t)(event) & 0x7Fu)
#define QV_KEYBED_VALUE(event) (((uint32_t)(event) >> 7) & 0x3FFFu)
#define QV_KEYBED_CHANNEL(event) (((uint32_t)(event) >> 21) & 0xFu)
#define QV_KEYBED_KIND(event) (((uint32_t)(event) >> 25) & 0x7u)

#ifdef __cplusplus
extern "C" {
#endif

/* The number of MIDI input devices; 0 when there are none or the driver does not
   answer within 500 ms (3 s for the first call). Game's thread. */
int32_t QV_CALL hm_device_count(void) QV_NOEXCEPT;

/* Writes QV_KEYBED_DEVICE_LIST_FILE; returns the device count, 0 when the file
   could not be written (or there are no devices: the file is then empty). Game's thread. */
int32_t QV_CALL hm_list_devices(void) QV_NOEXCEPT;

/* Opens and starts the device (an index out of range opens device 0) and empties
   the queue; 1 when open, also when a device already was (the argument is then
   ignored); 0 on failure, detail in hm_last_error. Game's thread. */
int32_t QV_CALL hm_open(int32_t deviceIndex) QV_NOEXCEPT;

/* Stops and closes the device; queued events can still be polled. Nothing when
   none is open. Call before unloading the library. When the platform refuses to
   close the device, it stays open: hm_is_open stays 1, hm_last_error gives the
   MMRESULT of midiInClose, and a later hm_close or hm_open tries again. Game's thread. */
void QV_CALL hm_close(void) QV_NOEXCEPT;

/* 1 while a device is open (also one whose close failed or whose driver has not
   answered, and one left open by an earlier load of the library), else 0. Game's thread. */
int32_t QV_CALL hm_is_open(void) QV_NOEXCEPT;

/* QV_KEYBED_ERROR_NONE after a good hm_open, QV_KEYBED_ERROR_NO_DEVICES,
   QV_KEYBED_ERROR_NOT_ANSWERING, or the MMRESULT of the failed midiInOpen,
   midiInStart or midiInClose. Game's thread. */
int32_t QV_CALL hm_last_error(void) QV_NOEXCEPT;

/* Takes the next event: packed event in the low 32 bits, the device's millisecond
   time stamp in the high 32 bits; 0 when the queue is empty. A binding that declares
   a 32-bit result receives the packed event alone. Game's thread only (single consumer). */
int64_t QV_CALL hm_poll(void) QV_NOEXCEPT;

/* The time stamp of the event hm_poll returned last (kept when the queue is empty). Game's thread. */
uint32_t QV_CALL hm_poll_time(void) QV_NOEXCEPT;

/* Discards every queued event; returns the write counter. Game's thread. */
uint32_t QV_CALL hm_flush(void) QV_NOEXCEPT;

/* Events discarded because the 1024-event queue was full, since the last open. Game's thread. */
uint32_t QV_CALL hm_dropped(void) QV_NOEXCEPT;

/* 1 when the open device is still present under the same name; 0 when it is gone,
   renamed, or no device is open (then close and reopen). Game's thread. */
int32_t QV_CALL hm_still_there(void) QV_NOEXCEPT;

/* Function types for binding with GetProcAddress. */
typedef int32_t(QV_CALL *hm_device_count_fn)(void);
typedef int32_t(QV_CALL *hm_list_devices_fn)(void);
typedef int32_t(QV_CALL *hm_open_fn)(int32_t deviceIndex);
typedef void(QV_CALL *hm_close_fn)(void);
typedef int32_t(QV_CALL *hm_is_open_fn)(void);
typedef int32_t(QV_CALL *hm_last_error_fn)(void);
typedef int64_t(QV_CALL *hm_poll_fn)(void);
typedef uint32_t(QV_CALL *hm_poll_time_fn)(void);
typedef uint32_t(QV_CALL *hm_flush_fn)(void);
typedef uint32_t(QV_CALL *hm_dropped_fn)(void);
typedef int32_t(QV_CALL *hm_still_there_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_KEYBED_H */

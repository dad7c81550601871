/*
 * qv_pager.h - book reader window: qv_pager.dll (64-bit Windows).
 *
 * Shows a long text in a native, read-only window whose whole client area is a
 * multi-line EDIT control, so screen readers read it with their ordinary text
 * navigation. Escape closes it; Ctrl+A selects all. While it is open the game's
 * active window is disabled, as for a modal dialog.
 *
 * The window belongs to the thread that called hr_reader_begin: every export must
 * be called from that one thread (the game's), which pumps the window's messages
 * through hr_reader_poll. None lets an exception escape.
 *
 * Order of calls: write QV_PAGER_TITLE_FILE and QV_PAGER_PATH_FILE in the current
 * directory; hr_reader_begin(line); hr_reader_poll every frame until it returns 0;
 * hr_reader_close to enable the game's window again and learn the line.
 * Or the blocking hr_reader_open(line), which does all of it.
 */
#ifndef QV_PAGER_H
#define QV_PAGER_H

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

/* Hand-off files read by hr_reader_begin from the current directory, whole, as raw
   bytes; the library neither writes nor deletes them. Trailing CR, LF and spaces are
   trimmed. The title is UTF-8 (missing or empty: "Book Reader"). The path is a
   narrow file name in the process's ANSI code page (not UTF-8); the text file it
   names is UTF-8, an initial byte-order mark dropped, any line ends. */
#define QV_PAGER_TITLE_FILE "qv_pager_title.tmp"
#define QV_PAGER_PATH_FILE "qv_pager_path.tmp"

/* The reader window's class name, for accessibility tools and tests. */
#define QV_PAGER_WINDOW_CLASS "HR_Native_Book_Reader_Class"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the reader with the caret at the start of `line` (from 0; past the end: the
   start of the text). 1 when the window opened; 0 when a reader is already open,
   the path file is empty, the text file is missing or empty, or the window could
   not be made. Reader's thread (the game's). */
int32_t QV_CALL hr_reader_begin(int32_t line) QV_NOEXCEPT;

/* Pumps up to 100 of the reader's messages; 1 while the window exists, 0 once the
   player closed it (or none is open). A WM_QUIT taken here is posted again and the
   reader closed. Reader's thread. */
int32_t QV_CALL hr_reader_poll(void) QV_NOEXCEPT;

/* Closes the window if it is still open, enables the game's window again (only if
   the library disabled it) and returns the caret's line at closing; the line given
   to hr_reader_begin when it opened nothing; 0 before any hr_reader_begin. Reader's thread. */
int32_t QV_CALL hr_reader_close(void) QV_NOEXCEPT;

/* Blocking form: opens, pumps every 5 ms until the player closes the reader, closes;
   returns the closing line, or `line` unchanged when the reader could not open.
   Reader's thread. */
int32_t QV_CALL hr_reader_open(int32_t line) QV_NOEXCEPT;

/* Function types for binding with GetProcAddress. */
typedef int32_t(QV_CALL *hr_reader_begin_fn)(int32_t line);
typedef int32_t(QV_CALL *hr_reader_poll_fn)(void);
typedef int32_t(QV_CALL *hr_reader_close_fn)(void);
typedef int32_t(QV_CALL *hr_reader_open_fn)(int32_t line);

#ifdef __cplusplus
}
#endif

#endif /* QV_PAGER_H */

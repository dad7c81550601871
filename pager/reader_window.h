// The reader window and its text control, owned by the thread that opens them.
// Every function here is meant for that one thread; a poll from another is refused and a
// close from another only asks the window to close.
#pragma once

namespace pager {

// 1 when the reader window was opened at the given line, 0 otherwise.
int beginReader(int line);

// What a poll from a thread other than the reader window's returns: that thread can
// take none of the window's messages.
constexpr int kPollFromWrongThread = -1;

// Pumps up to a frame's worth of the reader's messages; 1 while the window exists.
int pollReader();

// Closes the window if it is open, gives the game's window back, returns the line.
int closeReader();

// Runs a reader from opening to closing; the closing line, or the argument when no
// reader could be opened.
int runReader(int line);

}  // namespace pager

// The reader window and its text control, owned by the thread that opens them.
// Every function here must be called from that one thread.
#pragma once

namespace pager {

// 1 when the reader window was opened at the given line, 0 otherwise.
int beginReader(int line);

// Pumps up to a frame's worth of the reader's messages; 1 while the window exists.
int pollReader();

// Closes the window if it is open, gives the game's window back, returns the line.
int closeReader();

// Runs a reader from opening to closing; the closing line, or the argument when no
// reader could be opened.
int runReader(int line);

}  // namespace pager

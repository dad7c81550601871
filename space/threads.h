#pragma once
// Threads of ours. Each holds a reference to the library while it runs, so a game that
// unloads the library while one still waits (in a stalled read, in a driver's call that
// never returns) leaves the code it runs in mapped until it is done.

#include <windows.h>

#include <cstddef>

#include "common/unique_handle.h"

namespace space {

using ThreadMain = DWORD (*)(void* argument);

// Runs main(argument) on a new thread; an invalid handle when none could be started (main
// then never runs).
qv::UniqueHandle startThread(ThreadMain main, void* argument, size_t stackBytes);

}  // namespace space

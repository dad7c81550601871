#pragma once
// Runs an outside library's call so that a hardware fault inside it (an access violation,
// an illegal instruction) comes back as a failure instead of ending the process.

namespace space {

// Calls call(argument) on this thread; false when the call faulted. One guarded call at a
// time per process (only the renderer uses it).
bool runGuarded(void (*call)(void*), void* argument);

}  // namespace space

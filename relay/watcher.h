#pragma once
// The control watcher thread: polls the control files every 500 ms and does all fetching.

#include "relay_state.h"

namespace relay {

void runWatcher(RelayState& relay);

}  // namespace relay

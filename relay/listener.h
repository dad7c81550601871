#pragma once
// The loopback HTTP endpoint that serves the growing stream file, one connection at a time.

#include "relay_state.h"

namespace relay {

// Starts Winsock and opens the listening socket on 127.0.0.1 with a system-chosen port.
bool setupListener(RelayState& relay);

// Listener thread body; returns once `running` is false.
void runListener(RelayState& relay);

}  // namespace relay

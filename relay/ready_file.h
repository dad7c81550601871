#pragma once
// The hand-off of yt_ready.txt over the program folder (the logic is in handoff.h).

#include <string>

#include "handoff.h"

namespace relay {

struct RelayState;

void withdrawReadyFile(RelayState& relay);
// With `announce`, "stream ready on port %d" is logged once the file is there.
void offerReadyFile(RelayState& relay, const std::string& text, bool announce);
void removeStaleReadyFile(RelayState& relay);
HandoffResult settleHandoff(RelayState& relay);

}  // namespace relay

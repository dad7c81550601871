#pragma once
// The hand-off of yt_ready.txt over the program folder (the logic is in handoff.h).

#include <string>

#include "handoff.h"

namespace relay {

struct RelayState;

void withdrawReadyFile(RelayState& relay);
// `announce` for a stream just ready: "stream ready on port %d" is logged once its file is
// there. Without it, the playing stream's file is offered again.
void offerReadyFile(RelayState& relay, const std::string& text, bool announce);
void removeStaleReadyFile(RelayState& relay);
HandoffResult settleHandoff(RelayState& relay);

}  // namespace relay

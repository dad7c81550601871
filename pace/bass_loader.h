#pragma once
// Loads bass.dll and bass_fx.dll (a copy already in the process, else the one beside
// qv_pace, else the system search) and binds the entry table. The libraries are never
// unloaded: BASS keeps playing on its own threads for as long as the game runs.

#include "bass_api.h"

namespace pace {

// 0 when every entry point is bound; -1 when a library does not load; -2 when an entry
// point is missing (the table is then left unusable).
int bindBass(bass::Api& api);

}  // namespace pace

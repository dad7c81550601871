#pragma once

#include "engine.h"

namespace scribe {

// The library's one session, created on first use and kept until unload.
Engine& moduleEngine();

}  // namespace scribe

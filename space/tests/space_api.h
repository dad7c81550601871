#pragma once
// The library's exports as the game declares them; tests link exports.cpp directly.
#include "qv_space.h"

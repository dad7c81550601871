#pragma once
// The model check (size and SHA-256 through BCrypt) and the piece append.

#include "handoff.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace scribe {

// Empty text when the file at settings.modelPath has settings.modelSize bytes and the
// SHA-256 digest settings.modelCheck; otherwise the message for the game.
std::string checkModelFile(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v);

// Adds the piece at settings.modelCheck to the end of settings.modelPath after making
// sure the latter still has settings.modelSize bytes. "appended" or the message.
std::string appendModelPiece(const Settings& settings, const std::atomic<uint32_t>& generation, uint32_t v);

}  // namespace scribe

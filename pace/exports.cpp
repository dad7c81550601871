// The functions the game calls. All run on the game's thread (the game calls them from
// one thread, unlocked); none lets an exception escape (each turns one into its failure
// value). Stream handles are index + 1; an invalid handle makes a call do nothing.

#include "qv_pace.h"

#include "bass_api.h"
#include "module.h"

#define PACE_EXPORT extern "C" __declspec(dllexport)

using pace::module;
namespace bass = pace::bass;

// 1 when BASS is bound and initialised (at once if it already was), 0 on failure.
PACE_EXPORT int ht_init() noexcept try {
  return module().init();
} catch (...) {
  return 0;
}

// Stops and frees every stream; BASS stays loaded and initialised.
PACE_EXPORT void ht_shutdown() noexcept try {
  module().shutdown();
} catch (...) {
}

// 1 after a successful ht_init until ht_shutdown, else 0.
PACE_EXPORT int ht_available() noexcept try {
  return module().ready() ? 1 : 0;
} catch (...) {
  return 0;
}

// The code of the last failure: 0, a negative code of ours or BASS's positive code.
PACE_EXPORT int ht_last_error() noexcept try {
  return module().lastError();
} catch (...) {
  return 0;
}

// The Windows error code of the step that failed in the last ht_mix_save (its -6); 0 after
// a save that succeeded or failed for another reason.
PACE_EXPORT int ht_last_save_error() noexcept try {
  return static_cast<int>(module().lastSaveSystemError());
} catch (...) {
  return 0;
}

// A stream handle for the file named in qv_pace_path.tmp, or 0.
PACE_EXPORT int ht_load() noexcept try {
  return module().load(false);
} catch (...) {
  return 0;
}

// A mono 3D stream handle for the file named in qv_pace_path.tmp, or 0.
PACE_EXPORT int ht_load_3d() noexcept try {
  return module().load(true);
} catch (...) {
  return 0;
}

// A stream handle for a private copy of the bytes, or 0.
PACE_EXPORT int ht_load_memory(const void* bytes, int size) noexcept try {
  return module().loadMemory(bytes, size, false);
} catch (...) {
  return 0;
}

// A mono 3D stream handle for a private copy of the bytes, or 0.
PACE_EXPORT int ht_load_memory_3d(const void* bytes, int size) noexcept try {
  return module().loadMemory(bytes, size, true);
} catch (...) {
  return 0;
}

// Stops and frees the stream; its handle may be handed out again.
PACE_EXPORT void ht_free(int handle) noexcept try {
  module().free(handle);
} catch (...) {
}

// Plays (or resumes) the stream, looping when loop is non-zero.
PACE_EXPORT void ht_play(int handle, int loop) noexcept try {
  module().play(handle, loop);
} catch (...) {
}

// Pauses the stream where it is.
PACE_EXPORT void ht_pause(int handle) noexcept try {
  module().pause(handle);
} catch (...) {
}

// Stops the stream and rewinds it to the beginning.
PACE_EXPORT void ht_stop(int handle) noexcept try {
  module().stop(handle);
} catch (...) {
}

// Plays the stream from the beginning.
PACE_EXPORT void ht_restart(int handle) noexcept try {
  module().restart(handle);
} catch (...) {
}

// Moves the stream to ms (negative: 0).
PACE_EXPORT void ht_seek(int handle, int ms) noexcept try {
  module().seek(handle, ms);
} catch (...) {
}

// The stream's position in ms, 0 if invalid.
PACE_EXPORT int ht_position(int handle) noexcept try {
  return module().positionMs(handle);
} catch (...) {
  return 0;
}

// The stream's length in ms, 0 if invalid.
PACE_EXPORT int ht_length(int handle) noexcept try {
  return module().lengthMs(handle);
} catch (...) {
  return 0;
}

// 1 while the stream plays; paused, stalled and stopped give 0.
PACE_EXPORT int ht_is_playing(int handle) noexcept try {
  return module().isPlaying(handle);
} catch (...) {
  return 0;
}

// Sets the tempo change in percent (0 = the sound's own speed), clamped to -95..500.
PACE_EXPORT void ht_set_tempo(int handle, float percent) noexcept try {
  module().setAttribute(handle, bass::kAttribTempo, percent);
} catch (...) {
}

// The tempo change times 100, 0 if invalid.
PACE_EXPORT int ht_get_tempo(int handle) noexcept try {
  return module().scaledAttribute(handle, bass::kAttribTempo, 100.0, 0);
} catch (...) {
  return 0;
}

// Sets the pitch in semitones, clamped to -60..60.
PACE_EXPORT void ht_set_pitch(int handle, float semitones) noexcept try {
  module().setAttribute(handle, bass::kAttribTempoPitch, semitones);
} catch (...) {
}

// The pitch in semitones times 100, 0 if invalid.
PACE_EXPORT int ht_get_pitch(int handle) noexcept try {
  return module().scaledAttribute(handle, bass::kAttribTempoPitch, 100.0, 0);
} catch (...) {
  return 0;
}

// Sets the volume, clamped to 0..2.
PACE_EXPORT void ht_set_volume(int handle, float volume) noexcept try {
  module().setAttribute(handle, bass::kAttribVolume, volume);
} catch (...) {
}

// The volume times 1000, -1 if invalid.
PACE_EXPORT int ht_get_volume(int handle) noexcept try {
  return module().scaledAttribute(handle, bass::kAttribVolume, 1000.0, -1);
} catch (...) {
  return -1;
}

// Sets the pan, clamped to -1..1.
PACE_EXPORT void ht_set_pan(int handle, float pan) noexcept try {
  module().setAttribute(handle, bass::kAttribPan, pan);
} catch (...) {
}

// Sets each time-stretch option whose argument is above 0.
PACE_EXPORT void ht_set_stretch(int handle, int sequenceMs, int seekWindowMs, int overlapMs, int filterLength) noexcept try {
  module().setStretch(handle, sequenceMs, seekWindowMs, overlapMs, filterLength);
} catch (...) {
}

// Sets a 3D stream's position (z is height); heard after ht_apply.
PACE_EXPORT void ht_set_pos(int handle, float x, float y, float z) noexcept try {
  module().setPosition(handle, x, y, z);
} catch (...) {
}

// Sets a 3D stream's minimum and maximum distance, applied at once.
PACE_EXPORT void ht_set_range(int handle, float minDistance, float maxDistance) noexcept try {
  module().setRange(handle, minDistance, maxDistance);
} catch (...) {
}

// Sets the listener's position and yaw in radians; heard after ht_apply.
PACE_EXPORT void ht_set_listener(float x, float y, float z, float yaw) noexcept try {
  module().setListener(x, y, z, yaw);
} catch (...) {
}

// Applies pending 3D changes.
PACE_EXPORT void ht_apply() noexcept try {
  module().apply3d();
} catch (...) {
}

// BASS's global stream volume (0..10000), -1 before ht_init.
PACE_EXPORT int ht_global_volume() noexcept try {
  return module().globalVolume();
} catch (...) {
  return -1;
}

// 1 when a silent mix of ms (1..1800000) is open, replacing any earlier one; else 0.
PACE_EXPORT int ht_mix_begin(int ms) noexcept try {
  return module().mixBegin(ms);
} catch (...) {
  return 0;
}

// 1 when the file named in qv_pace_path.tmp was placed (or lies past the mix's end), else 0.
PACE_EXPORT int ht_mix_add(int offsetMs, int volumePerMille, int cutMs) noexcept try {
  return module().mixAdd({}, {offsetMs, volumePerMille, cutMs, 0, 0});
} catch (...) {
  return 0;
}

// 1 when the sound in the bytes (read during this call only) was placed, else 0.
PACE_EXPORT int ht_mix_add_memory(const void* bytes, int size, int offsetMs, int volumePerMille, int cutMs) noexcept try {
  return module().mixAdd({true, bytes, size}, {offsetMs, volumePerMille, cutMs, 0, 0});
} catch (...) {
  return 0;
}

// As ht_mix_add_memory, with a pan in per mille (-1000 left .. 1000 right).
PACE_EXPORT int ht_mix_add_memory_pan(const void* bytes, int size, int offsetMs, int volumePerMille, int cutMs,
                                      int panPerMille) noexcept try {
  return module().mixAdd({true, bytes, size}, {offsetMs, volumePerMille, cutMs, panPerMille, 0});
} catch (...) {
  return 0;
}

// As ht_mix_add_memory_pan, with the fade after the cut in ms (0: 90 ms).
PACE_EXPORT int ht_mix_add_memory2(const void* bytes, int size, int offsetMs, int volumePerMille, int cutMs,
                                   int panPerMille, int fadeMs) noexcept try {
  return module().mixAdd({true, bytes, size}, {offsetMs, volumePerMille, cutMs, panPerMille, fadeMs});
} catch (...) {
  return 0;
}

// The mix's peak times 1000 (1000 is full scale), 0 without a mix.
PACE_EXPORT int ht_mix_peak() noexcept try {
  return module().mixPeak();
} catch (...) {
  return 0;
}

// 1 when the mix was written to the WAV file named in qv_pace_path.tmp, else 0.
PACE_EXPORT int ht_mix_save(int gainPerMille) noexcept try {
  return module().mixSave(gainPerMille);
} catch (...) {
  return 0;
}

// Drops the mix.
PACE_EXPORT void ht_mix_free() noexcept try {
  module().mixFree();
} catch (...) {
}

// 1 when the reverb was applied to the whole mix (or wet <= 0 left it as it was), 0 without a mix.
PACE_EXPORT int ht_mix_reverb(float dry, float wet, float room, float damping, float width) noexcept try {
  return module().mixReverb({dry, wet, room, damping, width});
} catch (...) {
  return 0;
}

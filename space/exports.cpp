// The functions the game calls. All are called from the game's thread (one thread); none
// lets an exception escape (each turns one into its failure value). The device thread
// only runs the mixer.

#include "qv_space.h"

#include "engine.h"

#define SPACE_EXPORT extern "C" __declspec(dllexport)

// 1 when the device runs (also when it already did), 0 on failure; see qv_space_log.txt.
SPACE_EXPORT int ha_init() noexcept try {
  return space::init();
} catch (...) {
  return 0;
}

// Stops the device and every thread of the library and releases everything, also after a
// failed ha_init.
SPACE_EXPORT void ha_shutdown() noexcept try {
  space::shutdown();
} catch (...) {
}

// Always 42.
SPACE_EXPORT int ha_ping() noexcept { return 42; }

// Number of playback devices, enumerated afresh; 0 before the audio context opens.
SPACE_EXPORT int ha_get_device_count() noexcept try {
  return space::deviceCount();
} catch (...) {
  return 0;
}

// 1 after writing the device's name to qv_space_devicename.tmp, 0 for a bad index.
SPACE_EXPORT int ha_get_device_name(int index) noexcept try {
  return space::deviceName(index);
} catch (...) {
  return 0;
}

// 1 when playback moved to the device, 0 on failure (then no device is open).
SPACE_EXPORT int ha_set_device(int index) noexcept try {
  return space::setDevice(index);
} catch (...) {
  return 0;
}

// Stores the master gain, unclamped.
SPACE_EXPORT void ha_set_master_volume(float volume) noexcept try {
  space::mixer().masterVolume.store(volume);
} catch (...) {
}

// The claimed emitter id 0..1023, or -1 when all are taken.
SPACE_EXPORT int ha_create_emitter() noexcept try {
  return space::createEmitter();
} catch (...) {
  return -1;
}

// Frees the emitter and its sound; nothing for an invalid id.
SPACE_EXPORT void ha_destroy_emitter(int id) noexcept try {
  space::destroyEmitter(id);
} catch (...) {
}

// 1 when the file named in qv_space_filepath.tmp loaded, else 0 (reason in the log).
SPACE_EXPORT int ha_load_sound(int id) noexcept try {
  return space::loadSound(id);
} catch (...) {
  return 0;
}

// 1 when the bytes loaded (a private copy is kept), else 0.
SPACE_EXPORT int ha_load_memory(int id, const unsigned char* data, int size) noexcept try {
  return space::loadMemory(id, data, size);
} catch (...) {
  return 0;
}

// Starts (or restarts) the loaded sound from its beginning.
SPACE_EXPORT void ha_play(int id, int loop) noexcept try {
  space::play(id, loop);
} catch (...) {
}

// Holds the emitter where it is.
SPACE_EXPORT void ha_pause(int id) noexcept try {
  space::pause(id);
} catch (...) {
}

// Lets a paused emitter go on.
SPACE_EXPORT void ha_resume(int id) noexcept try {
  space::resume(id);
} catch (...) {
}

// Stops the emitter; the next ha_play starts from the beginning.
SPACE_EXPORT void ha_stop(int id) noexcept try {
  space::stop(id);
} catch (...) {
}

// 1 while the emitter plays (also when paused), else 0.
SPACE_EXPORT int ha_is_playing(int id) noexcept try {
  return space::isPlaying(id);
} catch (...) {
  return 0;
}

// Stores the emitter's position.
SPACE_EXPORT void ha_set_emitter_pos(int id, float x, float y, float z) noexcept try {
  space::setEmitterPos(id, x, y, z);
} catch (...) {
}

// Stores the distance at which attenuation starts and the one at which the emitter falls silent.
SPACE_EXPORT void ha_set_emitter_range(int id, float minDistance, float maxDistance) noexcept try {
  space::setEmitterRange(id, minDistance, maxDistance);
} catch (...) {
}

// Stores the emitter's gain, unclamped.
SPACE_EXPORT void ha_set_emitter_volume(int id, float volume) noexcept try {
  space::setEmitterVolume(id, volume);
} catch (...) {
}

// Stores the playback rate; 0.1..4 is applied when rendering.
SPACE_EXPORT void ha_set_emitter_pitch(int id, float pitch) noexcept try {
  space::setEmitterPitch(id, pitch);
} catch (...) {
}

// Stores the emitter's group (0..3 have volumes; others play at 1.0).
SPACE_EXPORT void ha_set_emitter_group(int id, int group) noexcept try {
  space::setEmitterGroup(id, group);
} catch (...) {
}

// Stores a group's gain for groups 0..3.
SPACE_EXPORT void ha_set_group_volume(int group, float volume) noexcept try {
  space::setGroupVolume(group, volume);
} catch (...) {
}

// Stores the listener's position and heading in degrees (counter-clockwise; 0 faces +y).
SPACE_EXPORT void ha_set_listener(float x, float y, float z, float yaw) noexcept try {
  space::setListener(x, y, z, yaw);
} catch (...) {
}

// The stored limit, count clamped to 1..1024.
SPACE_EXPORT int ha_set_max_active_sounds(int count) noexcept try {
  return space::setMaxActiveSounds(count);
} catch (...) {
  return 1;
}

// Turns binaural rendering on or off from the next block.
SPACE_EXPORT void ha_set_hrtf_enabled(int enabled) noexcept try {
  space::setHrtfEnabled(enabled);
} catch (...) {
}

// 1 when the SOFA file named in qv_space_sofapath.tmp replaced the HRTF, else 0.
SPACE_EXPORT int ha_load_hrtf() noexcept try {
  return space::loadHrtf();
} catch (...) {
  return 0;
}

// Stores the reverb level (0..1), feedback (0..0.98) and damping (0..0.99), clamped.
SPACE_EXPORT void ha_set_reverb(float wet, float feedback, float damping) noexcept try {
  space::setReverb(wet, feedback, damping);
} catch (...) {
}

// Turns the distance low-pass on or off.
SPACE_EXPORT void ha_set_air_absorption(int enabled) noexcept try {
  space::setAirAbsorption(enabled);
} catch (...) {
}

#pragma once
// The library's exports as the game declares them; tests link exports.cpp directly.

extern "C" {
int ha_init();
void ha_shutdown();
int ha_ping();
int ha_get_device_count();
int ha_get_device_name(int index);
int ha_set_device(int index);
void ha_set_master_volume(float volume);
int ha_create_emitter();
void ha_destroy_emitter(int id);
int ha_load_sound(int id);
int ha_load_memory(int id, const unsigned char* data, int size);
void ha_play(int id, int loop);
void ha_pause(int id);
void ha_resume(int id);
void ha_stop(int id);
int ha_is_playing(int id);
void ha_set_emitter_pos(int id, float x, float y, float z);
void ha_set_emitter_range(int id, float minDistance, float maxDistance);
void ha_set_emitter_volume(int id, float volume);
void ha_set_emitter_pitch(int id, float pitch);
void ha_set_emitter_group(int id, int group);
void ha_set_group_volume(int group, float volume);
void ha_set_listener(float x, float y, float z, float yaw);
int ha_set_max_active_sounds(int count);
void ha_set_hrtf_enabled(int enabled);
int ha_load_hrtf();
void ha_set_reverb(float wet, float feedback, float damping);
void ha_set_air_absorption(int enabled);
}

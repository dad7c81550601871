#pragma once
// The operations behind the library's exports (exports.cpp is the library's only face):
// the audio context and output device, Steam Audio bound at run time, the emitter slots'
// sounds and effects, and the log. All of it runs on the host's thread except the device
// callback, which only calls Mixer::deliver, and the streaming thread (streaming.h).

#include <cstddef>
#include <cstdint>

#include "mixer.h"

namespace space {

// Appends one line to "qv_space_log.txt" in the working directory; lost if it cannot open.
void logLine(const char* message);
// Formats into a bounded buffer (longer text is cut) and logs it.
void logFormat(size_t bufferSize, const char* format, ...);

// Lifecycle and devices.
int init();
void shutdown();
int deviceCount();
int deviceName(int index);
int setDevice(int index);
Mixer& mixer();

// Emitters.
int createEmitter();
void destroyEmitter(int id);
int loadSound(int id);
int loadMemory(int id, const void* data, int size);
void play(int id, int loop);
void pause(int id);
void resume(int id);
void stop(int id);
int isPlaying(int id);
void setEmitterPos(int id, float x, float y, float z);
void setEmitterRange(int id, float minDistance, float maxDistance);
void setEmitterVolume(int id, float volume);
void setEmitterPitch(int id, float pitch);
void setEmitterGroup(int id, int group);
void setGroupVolume(int group, float volume);
void setListener(float x, float y, float z, float yaw);
int setMaxActiveSounds(int count);

// HRTF, reverb and air absorption.
void setHrtfEnabled(int enabled);
int loadHrtf();
void setReverb(float wet, float feedback, float damping);
void setAirAbsorption(int enabled);

// How long the game's thread waits for the audio device to start or stop. A driver's call
// that never returns (a hung driver, a device pulled out mid-call) is then left to a thread
// of ours, and the device to close once it returns.
constexpr uint32_t kDeviceAnswerMs = 500;

// Test seams. The offline device opens and starts without touching the audio back-end,
// so a test drives the device callback itself through renderForTesting.
enum class DeviceMode { real, offline, offlineFailOpen, offlineFailStart };
void useDeviceModeForTesting(DeviceMode mode);
void renderForTesting(float* interleaved, uint32_t frames);
bool deviceOpenForTesting();
// The Nth open, start or stop of the device from now fails (stallMs 0) or first waits stallMs and
// then goes on; with andAfter every later one too; nth 0 clears it. Also for the offline device.
enum class DeviceCall { start, stop, open };
void deviceFaultForTesting(DeviceCall call, uint64_t nth, uint32_t stallMs, bool andAfter = false);
uint64_t deviceCallsForTesting(DeviceCall call);
// Device calls that did not answer in time and have not returned yet.
int deviceCallsAwaitedForTesting();
// Callbacks of the real device that ran the mixer.
uint64_t mixingCallbacksForTesting();
// The Nth start of a thread of ours from now fails (and, with andAfter, every later one);
// nth 0 clears it.
void threadStartFaultForTesting(uint64_t nth, bool andAfter);
uint64_t threadStartsForTesting();
bool streamingThreadRunningForTesting();
// Frames a streamed emitter's ring holds for the renderer; SIZE_MAX once the whole rest of
// the sound is in it; 0 for an emitter that does not stream.
size_t streamedFramesReadyForTesting(int id);
// Renderer reads that found a streamed emitter's ring short before the sound's end.
uint64_t streamDryReadsForTesting();
double streamingThreadCpuSecondsForTesting();
// Sounds decoded whole at load since the library was loaded.
uint64_t wholeDecodesForTesting();
// The next whole decode runs out of memory.
void failNextDecodeForTesting();
// The Nth allocation loads make from now runs out of memory; 0 clears it.
void failAllocationForTesting(uint64_t nth);
// Allocations counted since the last failAllocationForTesting.
uint64_t allocationsForTesting();
// Renderer reads of the emitter's stream that found frames missing before the sound's end.
uint32_t emitterDryReadsForTesting(int id);
// Decoder reads that found the slot's decoder already closed (the hand-over failed).
uint64_t readsOfClosedDecodersForTesting();

}  // namespace space

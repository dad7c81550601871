// The audio context, the list of playback devices and the output device, whose callback
// runs the mixer.

#include <cstdio>
#include <cstring>

#include "engine_state.h"

namespace space {

namespace {

constexpr const char* kDeviceNameFile = "qv_space_devicename.tmp";

void dataCallback(ma_device*, void* output, const void*, ma_uint32 frames) {
  if (frames == 0) return;
  state.mixer.deliver(static_cast<float*>(output), frames);
}

}  // namespace

void enumerateDevices() {
  state.deviceList = nullptr;
  state.deviceCount = 0;
  ma_device_info* list = nullptr;
  ma_uint32 count = 0;
  if (ma_context_get_devices(&state.context, &list, &count, nullptr, nullptr) == MA_SUCCESS) {
    state.deviceList = list;
    state.deviceCount = count;
  }
}

bool openDevice(const ma_device_id* id) {
  if (state.deviceMode != DeviceMode::real) {
    if (state.deviceMode == DeviceMode::offlineFailOpen) return false;
    state.deviceOpen = true;
    return true;
  }
  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.playback.format = ma_format_f32;
  config.playback.channels = 2;
  config.sampleRate = kSampleRate;
  config.periodSizeInFrames = kBlockFrames;
  config.dataCallback = dataCallback;
  config.pUserData = nullptr;
  config.playback.pDeviceID = id;
  if (ma_device_init(&state.context, &config, &state.device) != MA_SUCCESS) return false;
  state.deviceOpen = true;
  holdModule();
  return true;
}

bool startDevice() {
  if (state.deviceMode != DeviceMode::real) return state.deviceMode != DeviceMode::offlineFailStart;
  return ma_device_start(&state.device) == MA_SUCCESS;
}

void closeDevice() {
  if (!state.deviceOpen) return;
  if (state.deviceMode == DeviceMode::real) {
    ma_device_stop(&state.device);
    ma_device_uninit(&state.device);
  }
  state.deviceOpen = false;
}

int deviceCount() {
  if (!state.contextReady) return 0;
  enumerateDevices();
  return static_cast<int>(state.deviceCount);
}

int deviceName(int index) {
  if (!state.contextReady || index < 0 || static_cast<ma_uint32>(index) >= state.deviceCount) return 0;
  FILE* file = std::fopen(kDeviceNameFile, "wb");
  if (file) {
    const char* name = state.deviceList[index].name;
    std::fwrite(name, 1, std::strlen(name), file);
    std::fclose(file);
  }
  return 1;
}

int setDevice(int index) {
  if (!state.contextReady || index < 0 || static_cast<ma_uint32>(index) >= state.deviceCount) return 0;
  closeDevice();
  if (!openDevice(&state.deviceList[index].id)) return 0;
  if (!startDevice()) {
    closeDevice();
    return 0;
  }
  return 1;
}

void useDeviceModeForTesting(DeviceMode mode) { state.deviceMode = mode; }

void renderForTesting(float* interleaved, uint32_t frames) {
  if (frames == 0) return;
  state.mixer.deliver(interleaved, frames);
}

bool deviceOpenForTesting() { return state.deviceOpen; }

}  // namespace space

// The whole surface of qv_scribe.dll and qv_scribe_fast.dll: seventeen plain functions the
// game calls on its own thread. Commands return at once; long work runs on the worker
// and its outcome arrives as a state and a Base64 result.

#include "qv_scribe.h"

#include "cpu_probe.h"
#include "module.h"

#include <cstdint>

#define QV_SCRIBE_EXPORT extern "C" __declspec(dllexport)

using scribe::moduleEngine;

// 0 once a prepare is posted (state 1); -1 and state -1 when it cannot be. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_prepare() noexcept {
    try { return moduleEngine().prepare(); } catch (...) { return -1; }
}

// 0 once a model check is posted (state 6); -1 and state -1 when it cannot be. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_verify() noexcept {
    try { return moduleEngine().verify(); } catch (...) { return -1; }
}

// 0 once a piece append is posted (state 6); -1 and state -1 when it cannot be. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_append() noexcept {
    try { return moduleEngine().append(); } catch (...) { return -1; }
}

// 0 once the microphone opening is posted (state 5); -1 when refused. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_begin(int32_t allowWithoutModel) noexcept {
    try { return moduleEngine().begin(allowWithoutModel); } catch (...) { return -1; }
}

// 0 when the recording will stop 300 ms from now; -1 outside states 2 and 5. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_finish() noexcept {
    try { return moduleEngine().finish(); } catch (...) { return -1; }
}

// 0; state 0 at once, whatever was running is abandoned. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_cancel() noexcept {
    try { return moduleEngine().cancel(); } catch (...) { return 0; }
}

// 0; state 0 at once, and the speech model is released. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_unload() noexcept {
    try { return moduleEngine().unload(); } catch (...) { return 0; }
}

// 0 once no worker thread is left; call before unloading the library. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_shutdown() noexcept {
    try { return moduleEngine().shutdown(); } catch (...) { return 0; }
}

// The state, -1..6. Any thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_state() noexcept {
    try { return moduleEngine().state(); } catch (...) { return -1; }
}

// The detail of the last recognition, 0..4. Any thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_reason() noexcept {
    try { return moduleEngine().reason(); } catch (...) { return 0; }
}

// 1 while a checked speech model is loaded, else 0. Any thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_loaded() noexcept {
    try { return moduleEngine().loaded(); } catch (...) { return 0; }
}

// 1 when the current recording uses the default input device, else 0. Any thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_used_default() noexcept {
    try { return moduleEngine().usedDefault(); } catch (...) { return 0; }
}

// 0..100, the loudest input since the last call; the level restarts at 0. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_level() noexcept {
    try { return moduleEngine().level(); } catch (...) { return 0; }
}

// 0..100, the peak of the last recording in percent. Any thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_peak() noexcept {
    try { return moduleEngine().peak(); } catch (...) { return 0; }
}

// The number of Base64 characters in the result. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_result_size() noexcept {
    try { return moduleEngine().resultSize(); } catch (...) { return 0; }
}

// Result characters index*4..index*4+3 packed little-endian; 0 past the end. Host thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_result_word(int32_t index) noexcept {
    try { return moduleEngine().resultWord(index); } catch (...) { return 0; }
}

// 1 when this processor and system can run qv_scribe_fast, else 0. Any thread.
QV_SCRIBE_EXPORT int32_t qv_scribe_cpu_fast() noexcept {
    try { return scribe::processorRunsFastBuild() ? 1 : 0; } catch (...) { return 0; }
}

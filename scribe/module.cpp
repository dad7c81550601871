#include "module.h"

#include "windows_env.h"

#include <windows.h>

#include <atomic>
#include <memory>

namespace scribe {
namespace {

struct Module {
    WindowsEnv env;
    Engine engine{env};
};

std::atomic<Module*> instance{nullptr};
std::atomic<bool> processEnding{false};

// At unload the game has called qv_scribe_shutdown and every worker has ended (each holds
// a reference to the library, so the library cannot unload before), and the session with
// its 7.68 MB sample store is freed. At process exit the other threads were killed
// wherever they stood, perhaps holding the session's lock: then nothing is freed and no
// lock is taken, the system reclaims it all.
struct ModuleRelease {
    ~ModuleRelease() {
        Module* const created = instance.load();
        if (created && !processEnding.load() && !created->engine.hasWorkerThread()) delete created;
    }
} release;

}  // namespace

// Made on first use without a function-local static: its guard is the threads runtime's,
// which gives the game's thread a record that each unload of the library leaves in the
// heap. Two threads racing here each make one; the one that loses frees its own.
Engine& moduleEngine() {
    if (Module* const created = instance.load(std::memory_order_acquire)) return created->engine;
    auto made = std::make_unique<Module>();
    Module* expected = nullptr;
    if (instance.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release()->engine;
    return expected->engine;
}

}  // namespace scribe

// Runs before the library's static destructors; `reserved` is set when the process ends.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) scribe::processEnding.store(true);
    return TRUE;
}

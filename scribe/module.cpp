#include "module.h"

#include "windows_env.h"

#include <windows.h>

#include <atomic>

namespace scribe {
namespace {

struct Module {
    WindowsEnv env;
    Engine engine{env};
};

Module* instance = nullptr;
std::atomic<bool> processEnding{false};

// At unload the game has called qv_scribe_shutdown and every worker has ended (each holds
// a reference to the library, so the library cannot unload before), and the session with
// its 7.68 MB sample store is freed. At process exit the other threads were killed
// wherever they stood, perhaps holding the session's lock: then nothing is freed and no
// lock is taken, the system reclaims it all.
struct ModuleRelease {
    ~ModuleRelease() {
        if (instance && !processEnding.load() && !instance->engine.hasWorkerThread()) delete instance;
    }
} release;

}  // namespace

Engine& moduleEngine() {
    static Module* const created = instance = new Module;
    return created->engine;
}

}  // namespace scribe

// Runs before the library's static destructors; `reserved` is set when the process ends.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) scribe::processEnding.store(true);
    return TRUE;
}

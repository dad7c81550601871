#include "module.h"

#include "windows_env.h"

namespace scribe {
namespace {

struct Module {
    WindowsEnv env;
    Engine engine{env};
};

Module* instance = nullptr;

// At unload the game has called qv_scribe_shutdown, so no worker is left and the
// session (with its 7.68 MB sample store) is freed. If a worker is still there the
// game broke that rule: the loader lock forbids waiting for it, so the session is left
// in place rather than pulled from under a running thread.
struct ModuleRelease {
    ~ModuleRelease() {
        if (instance && !instance->engine.hasWorkerThread()) delete instance;
    }
} release;

}  // namespace

Engine& moduleEngine() {
    static Module* const created = instance = new Module;
    return created->engine;
}

}  // namespace scribe

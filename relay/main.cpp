// streamgate: turns a link or a local audio file into an MP3 stream on 127.0.0.1,
// driven by the game through control files in the program folder.

#include <winsock2.h>
#include <windows.h>

#include <thread>

#include "files.h"
#include "listener.h"
#include "log.h"
#include "os_calls.h"
#include "relay_state.h"
#include "watcher.h"

namespace {

int runRelay() {
    // Never let a failure show a dialog: the relay has no window and the player may not see one.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

    static relay::RelayState relay;
    if (!relay.files.locate()) return 1;
    relay::startLog(relay.files.programPathWide("streamgate.log"), relay.files.programFolder());
    for (std::string_view name : relay::kWorkingFiles) relay.files.remove(name);

    if (!relay::setupListener(relay)) return 1;
    relay.files.write("yt_port.txt", std::to_string(relay.port));
    relay::logLine("listening on 127.0.0.1:%d", relay.port);

    relay::os::armFaults(true);
    std::thread listener(relay::runListener, std::ref(relay));
    std::thread watcher(relay::runWatcher, std::ref(relay));
    listener.join();
    watcher.join();
    relay::os::armFaults(false);

    relay.streamReady.exchange(false);
    relay.children.endAll();
    relay.files.deleteStreamFile();
    for (std::string_view name : relay::kWorkingFiles) relay.files.remove(name);
    relay.files.remove("yt_alive.txt");
    relay.listener.reset();
    WSACleanup();
    relay::logLine("cleanup done, exiting");
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);  // never a planted system DLL from the program folder
    try {
        return runRelay();
    } catch (...) {
        return 1;
    }
}

// Linked into every deliverable DLL (cmake/QvTargets.cmake) and into the stand-ins of
// outside DLLs that are loaded and unloaded with them.
//
// The static MinGW runtime keeps two things that outlive a FreeLibrary, so a DLL that
// the game unloads and loads again would leave them behind on every cycle:
// - winpthreads gives each outside thread that waits or joins through it (the game's
//   thread above all) a record holding a duplicate of that thread's handle and an
//   event, freed only when that thread ends;
// - libstdc++ allocates its emergency pool for exceptions (about 70 KB) at start-up and
//   never frees it.
// So when this DLL is unloaded, before the runtime's own detach, the thread calling
// FreeLibrary is detached from the DLL's runtime as if it were ending (every other TLS
// callback of this image runs with DLL_THREAD_DETACH for it), and the pool is freed;
// libstdc++ then allocates any exception with malloc. Threads of the DLL itself are
// gone by then (each stop export joins its own). At process exit nothing is done: all
// of it goes with the process.

#include <windows.h>

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own, for leak checkers
}

namespace {

void NTAPI releaseOnUnload(PVOID module, DWORD reason, PVOID reserved) {
  if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return;
  // The loader hands each callback the image's base.
  const auto* base = static_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  if (directory.VirtualAddress != 0) {
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + directory.VirtualAddress);
    for (auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
         callback && *callback; ++callback) {
      if (*callback != &releaseOnUnload) (*callback)(module, DLL_THREAD_DETACH, nullptr);
    }
  }
  __gnu_cxx::__freeres();
}

}  // namespace

// .CRT$XLB sorts before the runtime's callbacks (.CRT$XLC onwards), so this runs first.
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK qv_release_on_unload =
    releaseOnUnload;

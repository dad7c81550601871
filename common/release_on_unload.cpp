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
// - winpthreads takes a TLS index the first time it needs a thread's record and never
//   gives it back; a process has 1088, so after about a thousand loads of a library any
//   TlsAlloc in the game fails and winpthreads aborts the process.
// So when this DLL is unloaded, before the runtime's own detach, the thread calling
// FreeLibrary is detached from the DLL's runtime as if it were ending (every other TLS
// callback of this image runs with DLL_THREAD_DETACH for it), and the pool is freed;
// libstdc++ then allocates any exception with malloc. The image's import slot for
// TlsAlloc is pointed at a recorder when the DLL loads, and the indexes taken through it
// are freed last, once no detach of this image can use them. Threads of the DLL itself are
// gone by then (each stop export joins its own). At process exit nothing is done: all
// of it goes with the process.

#include <windows.h>

#include <atomic>

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own, for leak checkers
}

// This image's import slot for TlsAlloc, through which winpthreads calls it.
extern "C" DWORD(WINAPI* __imp_TlsAlloc)(void);

namespace {

DWORD(WINAPI* systemTlsAlloc)(void) = nullptr;
// Index + 1 of each TLS index this image took; 0 is an empty entry. winpthreads takes one.
std::atomic<DWORD> takenIndexes[8] = {};

DWORD WINAPI recordingTlsAlloc() {
  const DWORD index = systemTlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) {
    for (auto& entry : takenIndexes) {
      DWORD empty = 0;
      if (entry.compare_exchange_strong(empty, index + 1)) break;
    }
  }
  return index;
}

void recordTlsAllocations() {
  DWORD protection = 0;
  if (!VirtualProtect(&__imp_TlsAlloc, sizeof __imp_TlsAlloc, PAGE_READWRITE, &protection)) return;
  systemTlsAlloc = __imp_TlsAlloc;
  __imp_TlsAlloc = recordingTlsAlloc;
  VirtualProtect(&__imp_TlsAlloc, sizeof __imp_TlsAlloc, protection, &protection);
}

std::atomic<bool> unloading{false};

// The runtime's callbacks and then the image's static destructors run after the first
// callback and may still reach winpthreads, so the indexes are freed by the destructor
// that runs last: this object is constructed before every other static of the image.
struct TakenIndexesFreedLast {
  ~TakenIndexesFreedLast() {
    if (!unloading.load()) return;
    for (auto& entry : takenIndexes) {
      if (const DWORD taken = entry.exchange(0)) TlsFree(taken - 1);
    }
  }
} takenIndexesFreedLast __attribute__((init_priority(101)));

void NTAPI releaseOnUnload(PVOID module, DWORD reason, PVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) recordTlsAllocations();
  if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return;
  unloading.store(true);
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

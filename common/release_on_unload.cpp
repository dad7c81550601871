// Linked into every deliverable DLL (cmake/QvTargets.cmake) and into the stand-ins of
// outside DLLs that are loaded and unloaded with them.
//
// The static MinGW runtime keeps three things that outlive a FreeLibrary, so a DLL that
// the game unloads and loads again would leave them behind on every cycle:
// - winpthreads gives each outside thread that waits or joins through it (the game's
//   thread above all) a record holding a duplicate of that thread's handle and an
//   event, freed only when that thread ends;
// - libstdc++ allocates its emergency pool for exceptions (about 70 KB) at start-up and
//   never frees it;
// - winpthreads takes a TLS index the first time it needs a thread's record and never
//   gives it back; a process has 1088, so after about a thousand loads of a library any
//   TlsAlloc in the game fails and winpthreads aborts the process.
// So when this DLL is unloaded, before the runtime's own detach, the thread calling
// FreeLibrary is detached from the DLL's runtime as if it were ending (every other TLS
// callback of this image runs with DLL_THREAD_DETACH for it). The indexes the image took
// and did not give back, and the pool, are freed by the image's last static destructor,
// once nothing of this image can use them: libstdc++ then allocates any exception with
// malloc. Threads of the DLL itself are gone by then (each stop export joins its own).
// At process exit nothing is done: all of it goes with the process.
//
// The indexes are known because the image calls TlsAlloc and TlsFree through the two
// pointers defined here, not through its import table: a dllimport call goes through
// __imp_<name>, and with the symbol defined in this object the linker never takes the
// import library's member for it, so neither name is imported at all. The loader fills
// the import table and nothing here writes it (a scanner that compares each import slot
// with what its name resolves to finds every one as the loader left it).

#include <windows.h>

#include <atomic>

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own, for leak checkers
}

namespace {

using TlsAllocFn = DWORD(WINAPI*)(void);
using TlsFreeFn = BOOL(WINAPI*)(DWORD);

// The system's own, looked up by name: calling TlsAlloc here would call the recorder.
template <typename Fn>
Fn systemFunction(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// Resolved at the first call (winpthreads makes it under the loader lock at the latest;
// looking up a name in kernel32, loaded before any image, takes nothing it could hold).
std::atomic<TlsAllocFn> resolvedTlsAlloc{nullptr};
std::atomic<TlsFreeFn> resolvedTlsFree{nullptr};

TlsAllocFn systemTlsAlloc() {
  TlsAllocFn function = resolvedTlsAlloc.load(std::memory_order_acquire);
  if (!function) resolvedTlsAlloc.store(function = systemFunction<TlsAllocFn>("TlsAlloc"), std::memory_order_release);
  return function;
}

TlsFreeFn systemTlsFree() {
  TlsFreeFn function = resolvedTlsFree.load(std::memory_order_acquire);
  if (!function) resolvedTlsFree.store(function = systemFunction<TlsFreeFn>("TlsFree"), std::memory_order_release);
  return function;
}

// Index + 1 of each TLS index this image holds; 0 is an empty entry. winpthreads takes one.
std::atomic<DWORD> takenIndexes[8] = {};

DWORD WINAPI recordingTlsAlloc() {
  const TlsAllocFn system = systemTlsAlloc();
  if (!system) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return TLS_OUT_OF_INDEXES;
  }
  const DWORD index = system();
  if (index != TLS_OUT_OF_INDEXES) {
    for (auto& entry : takenIndexes) {
      DWORD empty = 0;
      if (entry.compare_exchange_strong(empty, index + 1)) break;
    }
  }
  return index;
}

// An index its owner gives back is no longer this image's to free at unload: by then
// the process may have handed the same number to someone else.
BOOL WINAPI recordingTlsFree(DWORD index) {
  for (auto& entry : takenIndexes) {
    DWORD taken = index + 1;
    if (entry.compare_exchange_strong(taken, 0)) break;
  }
  const TlsFreeFn system = systemTlsFree();
  if (!system) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return system(index);
}

std::atomic<bool> unloading{false};

// The runtime's callbacks and then the image's static destructors run after the first
// callback and may still reach winpthreads or throw, so what they use is freed by the
// destructor that runs last: this object is constructed before every other static of
// the image. __freeres frees the pool but leaves its free list pointing into it, so
// nothing may allocate an exception after it.
struct FreedLast {
  ~FreedLast() {
    if (!unloading.load()) return;
    if (const TlsFreeFn system = systemTlsFree())
      for (auto& entry : takenIndexes)
        if (const DWORD taken = entry.exchange(0)) system(taken - 1);
    __gnu_cxx::__freeres();
  }
} freedLast __attribute__((init_priority(101)));

// The loader hands TLS callbacks no "process ends" mark (`reserved` is null at exit as at
// FreeLibrary), so the loader is asked. By then the other threads were killed wherever
// they were, perhaps inside the thread runtime holding one of its locks, on which its
// detach would wait.
bool processEnding() {
  using ShutdownInProgressFn = BOOLEAN(NTAPI*)(void);
  const auto inProgress = reinterpret_cast<ShutdownInProgressFn>(reinterpret_cast<void (*)(void)>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return inProgress && inProgress();
}

void NTAPI releaseOnUnload(PVOID module, DWORD reason, PVOID reserved) {
  if (reason != DLL_PROCESS_DETACH || reserved != nullptr || processEnding()) return;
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
}

}  // namespace

// What winpthreads (and any other code of the image) calls for TlsAlloc and TlsFree.
extern "C" {
TlsAllocFn __imp_TlsAlloc = recordingTlsAlloc;
TlsFreeFn __imp_TlsFree = recordingTlsFree;
}

// .CRT$XLB sorts before the runtime's callbacks (.CRT$XLC onwards), so this runs first.
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK qv_release_on_unload =
    releaseOnUnload;

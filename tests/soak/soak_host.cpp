// The soak host: plays the game's part with every library of the kit in one process for
// a given time, from a fixed seed, and measures what the process holds.
//
//   soak_host.exe [--seconds N] [--seed N] [--no-stop LIBS] [--only LIBS] [--bound-handles N]
//                 [--bound-private-kb N] [--bound-threads N] [--bound-windows N]
//   soak_host.exe --probe LIB|relay|file:NAME.dll [--cycles N] [--no-winmm 1]
//   soak_host.exe --probe LIB|file:NAME.dll [--cycles N] [--no-winmm 1]
//   (--memory-map 1: where private memory grew, at every sample)
//   (--hang-seconds S: how long one step may take before the run ends as hung, 60)
//   (--exit-grace S: seconds the process may take to end after its run, 30; --keep-loaded
//    NAME.dll: a DLL of the host's folder held for the whole run)
//
// The libraries (qv_space, qv_pace, qv_scribe or qv_scribe_fast, qv_keybed, qv_pager) are
// loaded from this program's folder with their stand-ins beside them; the hand-off files
// go to the current directory. Scenes follow one another: each loads some libraries,
// drives them through the game's flows at random moments for a few seconds, then stops
// and unloads some of them (FreeLibrary), as a game that unloads between scenes would.
// --no-stop names libraries (comma-separated, or "all") that are now and then unloaded
// without their stop export: the game's mistake, which must not crash it. --only limits
// the run to the libraries named (and leaves the recorder out), to tell which one grows.
//
// The recorder (the test build qv_taper_monitor.exe, when it lies beside the host) is
// started and stopped at random moments, as the game's child.
//
// So is the stream relay (streamgate.exe in tools\lib under the working folder, beside
// the yt-dlp and ffmpeg stand-ins, when run_soak.py laid it out): started, given
// requests, read by the game's player over HTTP (to the end, or left early, or cut by a
// new request, a stop or a quit), and quit, all at random moments. At every quiet point
// it runs with nothing playing, and its own handles, threads and private bytes are
// sampled too; --bound-relay-handles, --bound-relay-threads and --bound-relay-private-kb
// bound their growth while it runs. --only relay drives the relay alone; --probe relay
// starts it, reads one stream and quits it N times.
//
// Every fifth scene ends at a quiet point: every library unloaded, the recorder stopped. There the process's
// handles (the system handle table: Wine's GetProcessHandleCount answers 0), private
// bytes, threads and GDI and USER objects are sampled, after a settling wait for threads
// to end. The first quiet points are warm-up; the one after them is the baseline. At the
// end the host prints each figure's growth and its growth per hour, and fails (exit 1)
// when threads or GDI/USER objects at the last quiet point exceed the baseline, or
// handles or private bytes grew beyond the bounds. A crash exits with 3, an action that
// does not return within 60 s with 4; both name what was running.
//
// --probe LIB runs one library's short cycle (load, a little use, stop, unload) N times
// (16) and prints the handle count after each, with the type and name of every handle
// that appeared between the fourth cycle and the last; it fails when the last cycle
// leaves more than two handles, any thread, more than 64 KB of private memory or more
// than 256 bytes held in malloc's heap (--bound-malloc-bytes) more than the fourth.
// file:NAME.dll loads any DLL of the host's folder instead and calls its export "use",
// if any: the same cycle on a minimal DLL.

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "qv_keybed.h"
#include "qv_pace.h"
#include "qv_pager.h"
#include "qv_scribe.h"
#include "qv_space.h"
#include "relay/unique_socket.h"

namespace {

// The whisper.dll stand-in accepts a model file that begins with its magic.
constexpr char kModelBytes[] = "QV-STANDIN-WHISPER-MODEL\nfixture weights\n";
constexpr char kModelDigest[] = "e221a8461246b2da706328695ed2c82b27a478a79ad2aa07335a6d7053daf368";
// Wine's MME name of the null sink's monitor: recordings take what the game plays.
constexpr char kMonitorDevice[] = "Monitor of Null_Output";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- what is running, for the crash and hang reports ------------------------------

std::atomic<const char*> currentAction{"start"};
std::atomic<int64_t> actionStartedMs{0};
std::atomic<bool> finished{false};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Nests: an inner step is timed from its own start, and the outer one again once it ends.
struct Doing {
  explicit Doing(const char* what) : outerAction(currentAction.load()), outerStartedMs(actionStartedMs.load()) {
    currentAction.store(what);
    actionStartedMs.store(nowMs());
  }
  ~Doing() {
    currentAction.store(outerAction);
    actionStartedMs.store(outerStartedMs);
  }
  const char* outerAction;
  int64_t outerStartedMs;
};

// "module+offset", or "?" for an address in no loaded module (code unloaded under a thread).
std::string whereIs(const void* address) {
  HMODULE owner = nullptr;
  wchar_t path[MAX_PATH] = L"";
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &owner) ||
      !GetModuleFileNameW(owner, path, MAX_PATH))
    return "?";
  const wchar_t* name = wcsrchr(path, L'\\');
  name = name ? name + 1 : path;
  char text[MAX_PATH + 32];
  std::snprintf(text, sizeof text, "%ls+0x%llx", name,
                static_cast<unsigned long long>(static_cast<const char*>(address) - reinterpret_cast<const char*>(owner)));
  return text;
}

std::atomic<const char*> loadedLibraries[8]{};
DWORD exitWatcherId = 0;

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
  const void* address = info->ExceptionRecord->ExceptionAddress;
  std::printf("CRASH: exception 0x%08lX at %p (%s) on thread %lu during \"%s\"; loaded:",
              static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), address, whereIs(address).c_str(),
              static_cast<unsigned long>(GetCurrentThreadId()), currentAction.load());
  for (const auto& name : loadedLibraries)
    if (const char* n = name.load()) std::printf(" %s", n);
  std::printf("\n");
  // The faulting thread's frames, unwound from the context of the fault.
  CONTEXT context = *info->ContextRecord;
  for (int frame = 0; frame < 16 && context.Rip; ++frame) {
    std::printf("  #%d %p %s\n", frame, reinterpret_cast<void*>(context.Rip), whereIs(reinterpret_cast<void*>(context.Rip)).c_str());
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    if (!function) {
      // A leaf, or code with no unwind data: the return address is on top of the stack.
      context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
      context.Rsp += 8;
      continue;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData, &establisher, nullptr);
  }
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

void printThreads(HANDLE process, DWORD processId, DWORD skip);
PROCESS_INFORMATION startCopyOfThisProgram(const std::wstring& arguments, HANDLE inherited[], size_t count);

// How long one step may take before the watchdog calls it a hang (--hang-seconds).
std::atomic<int64_t> hangLimitMs{60000};

// Text written with no allocation and no lock: not the CRT's stdout (a hung thread may
// be inside printf) nor the heap.
void writeRaw(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

void appendRaw(char* line, size_t size, const char* text) {
  size_t at = strlen(line);
  while (*text && at + 1 < size) line[at++] = *text++;
  line[at] = '\0';
}

// A copy of this program, started with the watchdog, that waits until the watchdog
// signals a hang and then prints where every thread of this process is. A dump taken
// inside a hung process can itself hang: the thread that hangs may hold the loader's
// lock, a heap's or the CRT's, which every module lookup, allocation and printf takes.
// From outside it needs none of them, and the watchdog only signals and waits, bounded.
struct HangDumper {
  HANDLE signal = nullptr;
  HANDLE process = nullptr;
};

HangDumper startHangDumper(DWORD skipThread) {
  HangDumper dumper;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE self = nullptr;
  dumper.signal = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  if (!dumper.signal ||
      !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                       SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, TRUE, 0))
    return dumper;
  HANDLE inherited[] = {self, dumper.signal};
  const PROCESS_INFORMATION info = startCopyOfThisProgram(
      L"--dump-on-hang " + std::to_wstring(reinterpret_cast<uintptr_t>(self)) + L" --hang-signal " +
          std::to_wstring(reinterpret_cast<uintptr_t>(dumper.signal)) + L" --skip-thread " + std::to_wstring(skipThread),
      inherited, 2);
  CloseHandle(self);
  if (info.hThread) CloseHandle(info.hThread);
  dumper.process = info.hProcess;
  return dumper;
}

// The dumper's side: 0 when the host ends without a hang.
int dumpOnHang(uintptr_t hostValue, uintptr_t signalValue, DWORD skipThread) {
  const HANDLE host = reinterpret_cast<HANDLE>(hostValue);
  const HANDLE waits[] = {reinterpret_cast<HANDLE>(signalValue), host};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
  printThreads(host, GetProcessId(host), skipThread);
  std::printf("  (the threads, read from another process)\n");
  return 0;
}

std::atomic<bool> watchdogReady{false};

void watchdog() {
  const HangDumper dumper = startHangDumper(GetCurrentThreadId());
  watchdogReady.store(true);
  while (!finished.load()) {
    Sleep(500);
    const int64_t started = actionStartedMs.load();
    const int64_t limit = hangLimitMs.load();
    if (started != 0 && nowMs() - started > limit) {
      char line[512] = "HANG: \"";
      appendRaw(line, sizeof line, currentAction.load());
      appendRaw(line, sizeof line, "\" has not returned for ");
      char seconds[24];
      char* digit = seconds + sizeof seconds - 1;
      *digit = '\0';
      for (int64_t n = limit / 1000; digit == seconds + sizeof seconds - 1 || n > 0; n /= 10) *--digit = static_cast<char>('0' + n % 10);
      appendRaw(line, sizeof line, digit);
      appendRaw(line, sizeof line, " s; the threads:\n");
      writeRaw(line);
      // Where each thread waits names the library that hangs.
      if (dumper.process && SetEvent(dumper.signal)) {
        if (WaitForSingleObject(dumper.process, 30000) != WAIT_OBJECT_0) {
          writeRaw("  (the thread dump did not end within 30 s)\n");
          TerminateProcess(dumper.process, 4);
        }
      } else {
        writeRaw("  (no thread dump: its process could not be started)\n");
      }
      TerminateProcess(GetCurrentProcess(), 4);
    }
  }
  // No longer needed: ended now, so that the end of the run finds no child of ours.
  if (dumper.process) {
    TerminateProcess(dumper.process, 0);
    WaitForSingleObject(dumper.process, 5000);
    CloseHandle(dumper.process);
  }
  if (dumper.signal) CloseHandle(dumper.signal);
}

// ---- measuring the process --------------------------------------------------------

struct HandleEntry {
  PVOID object;
  ULONG_PTR processId;
  ULONG_PTR handleValue;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG handleAttributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
constexpr ULONG kSystemExtendedHandleInformation = 64;

using NtQuerySystemInformationFn = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using NtQueryObjectFn = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

template <typename Fn>
Fn ntdll(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

// The handle values this process holds, from the system handle table.
std::vector<ULONG_PTR> ownHandles() {
  static const auto query = ntdll<NtQuerySystemInformationFn>("NtQuerySystemInformation");
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) break;
    if (buffer.size() >= (256u << 20)) return {};
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const ULONG_PTR self = GetCurrentProcessId();
  std::vector<ULONG_PTR> handles;
  for (ULONG_PTR i = 0; i < table->count; ++i)
    if (table->entries[i].processId == self) handles.push_back(table->entries[i].handleValue);
  return handles;
}

// A handle's name asked on a thread of its own: a query of a pipe's or a file's name can
// wait behind I/O that another thread has pending on it (a library left running by an
// unload without its stop export), and the report must not hang on it. Once one query
// has not returned, names are no longer asked; its thread and block are left as they are.
struct NameQuery {
  HANDLE handle;
  NTSTATUS status;
  alignas(8) unsigned char buffer[4096];
};
std::atomic<bool> nameQueryStuck{false};

std::wstring handleName(HANDLE handle) {
  if (nameQueryStuck.load()) return L" (name not asked)";
  auto* request = new NameQuery{handle, -1, {}};
  const HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        static const auto query = ntdll<NtQueryObjectFn>("NtQueryObject");
        auto* q = static_cast<NameQuery*>(parameter);
        ULONG got = 0;
        q->status = query(q->handle, 1 /* ObjectNameInformation */, q->buffer, sizeof q->buffer, &got);
        return 0;
      },
      request, 0, nullptr);
  if (!thread) {
    delete request;
    return L"";
  }
  if (WaitForSingleObject(thread, 2000) != WAIT_OBJECT_0) {
    nameQueryStuck.store(true);
    CloseHandle(thread);
    return L" (its name query did not return)";
  }
  CloseHandle(thread);
  std::wstring name;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(request->buffer);
  if (request->status == 0 && text->Length) name = L" " + std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
  delete request;
  return name;
}

std::wstring describeHandle(ULONG_PTR value) {
  static const auto query = ntdll<NtQueryObjectFn>("NtQueryObject");
  const HANDLE handle = reinterpret_cast<HANDLE>(value);
  std::wstring text;
  alignas(8) unsigned char buffer[4096];
  ULONG got = 0;
  if (query(handle, 2 /* ObjectTypeInformation */, buffer, sizeof buffer, &got) == 0) {
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
    text.assign(name->Buffer, name->Length / sizeof(wchar_t));
  } else {
    text = L"?";
  }
  return text + handleName(handle);
}

// The index the next TlsAlloc would get: indexes are handed out lowest first, so one a
// library keeps after its unload shows as this going up by one each cycle. A process
// has 1088; when they run out, the next library to need one fails.
DWORD nextTlsIndex() {
  const DWORD index = TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
  return index;
}

int countThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

HANDLE toolHeap();

// Committed private memory of the process, region by region: Wine's process memory
// counters leave PrivateUsage at 0.
int64_t privateCommitted() {
  int64_t total = 0;
  MEMORY_BASIC_INFORMATION info{};
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE && info.AllocationBase != toolHeap())
      total += static_cast<int64_t>(info.RegionSize);
    if (info.RegionSize == 0) break;
  }
  return total;
}

// The process's windows, top-level and child: Wine answers GetGuiResources with 0.
int64_t countWindows() {
  struct Counter {
    static BOOL CALLBACK child(HWND, LPARAM count) {
      ++*reinterpret_cast<int64_t*>(count);
      return TRUE;
    }
    static BOOL CALLBACK top(HWND window, LPARAM count) {
      DWORD process = 0;
      GetWindowThreadProcessId(window, &process);
      if (process == GetCurrentProcessId()) {
        ++*reinterpret_cast<int64_t*>(count);
        EnumChildWindows(window, child, count);
      }
      return TRUE;
    }
  };
  int64_t count = 0;
  EnumWindows(Counter::top, reinterpret_cast<LPARAM>(&count));
  return count;
}

struct Figures {
  double at = 0;
  int64_t handles = 0;
  int64_t privateBytes = 0;
  int64_t threads = 0;
  int64_t gdi = 0;
  int64_t user = 0;
  int64_t windows = 0;
};

Figures measure(double at) {
  Figures f;
  f.at = at;
  f.handles = static_cast<int64_t>(ownHandles().size());
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory))
    f.privateBytes = static_cast<int64_t>(memory.PrivateUsage);
  if (f.privateBytes == 0) f.privateBytes = privateCommitted();
  f.threads = countThreads();
  f.gdi = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  f.user = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
  f.windows = countWindows();
  return f;
}

// A process's modules by address range, read from outside as well as from inside.
struct ModuleRange {
  uintptr_t base, end;
  std::wstring name;
};

std::vector<ModuleRange> modulesOf(HANDLE process) {
  std::vector<HMODULE> modules(1024);
  DWORD needed = 0;
  if (!EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed,
                            LIST_MODULES_ALL))
    return {};
  modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
  std::vector<ModuleRange> ranges;
  for (HMODULE module : modules) {
    MODULEINFO info{};
    wchar_t name[MAX_PATH] = L"?";
    if (!GetModuleInformation(process, module, &info, sizeof info)) continue;
    GetModuleBaseNameW(process, module, name, MAX_PATH);
    const auto base = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    ranges.push_back({base, base + info.SizeOfImage, name});
  }
  return ranges;
}

std::string inModule(const std::vector<ModuleRange>& modules, uint64_t address) {
  for (const ModuleRange& m : modules)
    if (address >= m.base && address < m.end) {
      char text[MAX_PATH + 32];
      std::snprintf(text, sizeof text, "%ls+0x%llx", m.name.c_str(), static_cast<unsigned long long>(address - m.base));
      return text;
    }
  return "?";
}

// ---- where private memory is: regions and heaps ---------------------------------

// Committed private bytes by allocation base, each heap's busy and free bytes, and the
// heap blocks counted by size: two of these, at the baseline and at the end, tell whether
// growth is blocks still held (a leak, and of which size) or free space the heaps keep
// (fragmentation), and in which heap or region outside the heaps it lies.
// The maps live in a heap of their own, left out of what they report: kept in malloc's
// heap, the baseline's map would itself hold that heap's top for the rest of the run.
HANDLE toolHeap() {
  // One fixed region (not growable), so that its allocation base is the heap's handle
  // and the figures can leave it out.
  static const HANDLE heap = HeapCreate(0, 1 << 20, 64 << 20);
  return heap;
}

template <typename T>
struct ToolAllocator {
  using value_type = T;
  ToolAllocator() = default;
  template <typename U>
  ToolAllocator(const ToolAllocator<U>&) {}
  T* allocate(size_t n) {
    if (void* p = HeapAlloc(toolHeap(), 0, n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { HeapFree(toolHeap(), 0, p); }
  template <typename U>
  bool operator==(const ToolAllocator<U>&) const { return true; }
};

template <typename K, typename V>
using ToolMap = std::map<K, V, std::less<K>, ToolAllocator<std::pair<const K, V>>>;

struct MemoryMap {
  struct Heap {
    int64_t busy = 0, busyBlocks = 0, free = 0, committed = 0;
    ToolMap<uint64_t, int64_t> busyBySize;  // block size rounded up to 16 -> count
  };
  struct Region {
    uintptr_t heap = 0;
    int64_t committed = 0, busy = 0, busyBlocks = 0;
  };
  ToolMap<uintptr_t, int64_t> regions;     // allocation base -> committed private bytes
  ToolMap<uintptr_t, uintptr_t> regionHeap;  // region base -> heap handle
  ToolMap<uintptr_t, Region> heapRegions;    // a heap's region (or large block) by base
  ToolMap<uintptr_t, uint64_t> busyBlocks;   // address -> size, every heap
  ToolMap<uintptr_t, Heap> heaps;
};

MemoryMap mapMemory() {
  MemoryMap map;
  MEMORY_BASIC_INFORMATION info{};
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
      map.regions[reinterpret_cast<uintptr_t>(info.AllocationBase)] += static_cast<int64_t>(info.RegionSize);
    if (info.RegionSize == 0) break;
  }
  // The walk goes into memory of its own first: allocating in a heap while walking it
  // would count the walk.
  struct Raw {
    uintptr_t heap, data, size, committed;
    unsigned flags;
  };
  constexpr size_t kMaxRaw = 1 << 21;
  auto* raw = static_cast<Raw*>(VirtualAlloc(nullptr, kMaxRaw * sizeof(Raw), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!raw) return map;
  size_t used = 0;
  HANDLE heaps[256];
  const DWORD count = std::min<DWORD>(GetProcessHeaps(256, heaps), 256);
  for (DWORD i = 0; i < count; ++i) {
    if (heaps[i] == toolHeap() || !HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (used < kMaxRaw && HeapWalk(heaps[i], &entry))
      raw[used++] = {reinterpret_cast<uintptr_t>(heaps[i]), reinterpret_cast<uintptr_t>(entry.lpData), entry.cbData,
                     (entry.wFlags & PROCESS_HEAP_REGION) ? entry.Region.dwCommittedSize : 0, entry.wFlags};
    HeapUnlock(heaps[i]);
  }
  uintptr_t region = 0;
  for (size_t i = 0; i < used; ++i) {
    const Raw& e = raw[i];
    MemoryMap::Heap& figure = map.heaps[e.heap];
    if (e.flags & PROCESS_HEAP_REGION) {
      figure.committed += static_cast<int64_t>(e.committed);
      region = e.data;
      map.regionHeap[e.data] = e.heap;
      map.heapRegions[e.data] = {e.heap, static_cast<int64_t>(e.committed), 0, 0};
    } else if (e.flags & PROCESS_HEAP_ENTRY_BUSY) {
      figure.busy += static_cast<int64_t>(e.size);
      ++figure.busyBlocks;
      ++figure.busyBySize[(e.size + 15) / 16 * 16];
      map.busyBlocks[e.data] = e.size;
      // A block too large for the heap's regions is its own allocation.
      MEMORY_BASIC_INFORMATION block{};
      uintptr_t owner = region;
      if (VirtualQuery(reinterpret_cast<void*>(e.data), &block, sizeof block) == sizeof block &&
          !map.regionHeap.count(reinterpret_cast<uintptr_t>(block.AllocationBase))) {
        owner = reinterpret_cast<uintptr_t>(block.AllocationBase);
        map.regionHeap[owner] = e.heap;
        map.heapRegions[owner] = {e.heap, static_cast<int64_t>(e.size), 0, 0};
      }
      MemoryMap::Region& r = map.heapRegions[owner];
      r.busy += static_cast<int64_t>(e.size);
      ++r.busyBlocks;
    } else if (!(e.flags & PROCESS_HEAP_UNCOMMITTED_RANGE)) {
      figure.free += static_cast<int64_t>(e.size);
    }
  }
  VirtualFree(raw, 0, MEM_RELEASE);
  return map;
}

// Bytes held in malloc's heap (msvcrt's, which every DLL's static runtime allocates from),
// walked without allocating. A small block a library leaves there on each unload costs
// more than its size: the heap gives back only free space above its last busy block, and
// such leftovers land ever higher.
int64_t mallocHeapBusy() {
  using HeapHandleFn = intptr_t(__cdecl*)();
  static const auto crtHeap = reinterpret_cast<HeapHandleFn>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_get_heap_handle")));
  const HANDLE heap = crtHeap ? reinterpret_cast<HANDLE>(crtHeap()) : nullptr;
  if (!heap || !HeapLock(heap)) return 0;
  int64_t busy = 0;
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry))
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) && !(entry.wFlags & PROCESS_HEAP_REGION)) busy += entry.cbData;
  HeapUnlock(heap);
  return busy;
}

// A busy block's first bytes, and the module its first word points into (a C++
// object's vtable names its library), to tell whose it is.
std::string describeBlock(uintptr_t address, uint64_t size) {
  unsigned char bytes[32] = {};
  const size_t n = std::min<size_t>(sizeof bytes, size);
  MEMORY_BASIC_INFORMATION page{};
  // Freed since the walk, region and all: nothing to read.
  if (VirtualQuery(reinterpret_cast<const void*>(address), &page, sizeof page) != sizeof page ||
      page.State != MEM_COMMIT || reinterpret_cast<uintptr_t>(page.BaseAddress) + page.RegionSize < address + n)
    return "(gone)";
  std::memcpy(bytes, reinterpret_cast<const void*>(address), n);
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (bytes[i] >= 32 && bytes[i] < 127) ? static_cast<char>(bytes[i]) : '.';
  uint64_t first = 0;
  std::memcpy(&first, bytes, sizeof first);
  static const std::vector<ModuleRange> modules = modulesOf(GetCurrentProcess());
  const std::string where = size >= 8 ? inModule(modules, first) : "?";
  return "\"" + text + "\"" + (where != "?" ? " first word -> " + where : "");
}

// What grew between two maps: regions by owner (a heap or a module's neighbourhood),
// each heap's busy and free bytes, and the block sizes whose count grew the most.
void printMemoryGrowth(const MemoryMap& before, const MemoryMap& after) {
  auto owner = [&](uintptr_t base) -> std::string {
    if (base == reinterpret_cast<uintptr_t>(toolHeap())) return "this report";
    for (const MemoryMap* map : {&after, &before}) {
      const auto found = map->regionHeap.find(base);
      if (found != map->regionHeap.end()) {
        char text[64];
        std::snprintf(text, sizeof text, "heap %#llx", static_cast<unsigned long long>(found->second));
        return text;
      }
    }
    return "not a heap region";
  };
  std::map<std::string, int64_t> byOwner;
  for (const auto& [base, bytes] : after.regions) {
    const auto old = before.regions.find(base);
    byOwner[owner(base)] += bytes - (old == before.regions.end() ? 0 : old->second);
  }
  for (const auto& [base, bytes] : before.regions)
    if (!after.regions.count(base)) byOwner[owner(base)] -= bytes;
  for (const auto& [who, bytes] : byOwner)
    if (bytes != 0) std::printf("  private regions of %-20s %+8lld KB\n", who.c_str(), static_cast<long long>(bytes / 1024));
  using HeapHandleFn = intptr_t(__cdecl*)();
  const auto crtHeap = reinterpret_cast<HeapHandleFn>(
      reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_get_heap_handle")));
  const uintptr_t mallocHeap = crtHeap ? static_cast<uintptr_t>(crtHeap()) : 0;
  for (const auto& [handle, heap] : after.heaps) {
    const auto old = before.heaps.find(handle);
    if (handle == reinterpret_cast<uintptr_t>(GetProcessHeap())) std::printf("  (process heap)\n");
    if (handle == mallocHeap) std::printf("  (malloc's heap: msvcrt.dll)\n");
    const MemoryMap::Heap base = old == before.heaps.end() ? MemoryMap::Heap{} : old->second;
    if (heap.busy == base.busy && heap.free == base.free && heap.committed == base.committed) continue;
    std::printf("  heap %#llx: busy %+lld KB in %+lld blocks (now %lld KB), free %+lld KB (now %lld KB), regions %+lld KB\n",
                static_cast<unsigned long long>(handle), static_cast<long long>((heap.busy - base.busy) / 1024),
                static_cast<long long>(heap.busyBlocks - base.busyBlocks), static_cast<long long>(heap.busy / 1024),
                static_cast<long long>((heap.free - base.free) / 1024), static_cast<long long>(heap.free / 1024),
                static_cast<long long>((heap.committed - base.committed) / 1024));
    std::vector<std::pair<int64_t, uint64_t>> sizes;  // bytes grown, size
    for (const auto& [size, blocks] : heap.busyBySize) {
      const auto was = base.busyBySize.find(size);
      const int64_t grown = blocks - (was == base.busyBySize.end() ? 0 : was->second);
      if (grown > 0) sizes.emplace_back(grown * static_cast<int64_t>(size), size);
    }
    // The heap's regions that are new or grew, with what is still busy in them: a region
    // held by a few small blocks is space the heap cannot give back.
    int shownRegions = 0;
    for (const auto& [regionBase, r] : after.heapRegions) {
      if (r.heap != handle) continue;
      const auto was = before.heapRegions.find(regionBase);
      if (was != before.heapRegions.end() && was->second.committed >= r.committed) continue;
      if (++shownRegions > 12) break;
      std::printf("    region %#llx: %lld KB committed%s, %lld bytes busy in %lld blocks\n",
                  static_cast<unsigned long long>(regionBase), static_cast<long long>(r.committed / 1024),
                  was == before.heapRegions.end() ? " (new)" : "", static_cast<long long>(r.busy),
                  static_cast<long long>(r.busyBlocks));
      // The highest busy blocks hold the commit: the heap gives back only the free space
      // above the last busy block.
      std::vector<std::pair<uintptr_t, uint64_t>> top;
      for (auto block = after.busyBlocks.lower_bound(regionBase);
           block != after.busyBlocks.end() && block->first < regionBase + static_cast<uintptr_t>(r.committed); ++block)
        top.push_back(*block);
      for (size_t i = top.size() > 8 ? top.size() - 8 : 0; i < top.size(); ++i)
        std::printf("      block at +%llu KB, %llu bytes: %s\n",
                    static_cast<unsigned long long>((top[i].first - regionBase) / 1024),
                    static_cast<unsigned long long>(top[i].second), describeBlock(top[i].first, top[i].second).c_str());
    }
    std::sort(sizes.rbegin(), sizes.rend());
    for (size_t i = 0; i < sizes.size() && i < 8; ++i) {
      std::printf("    blocks of %6llu bytes: %+lld (%+lld KB)\n", static_cast<unsigned long long>(sizes[i].second),
                  static_cast<long long>(sizes[i].first / static_cast<int64_t>(sizes[i].second)),
                  static_cast<long long>(sizes[i].first / 1024));
      // Two of the new ones of the sizes that grew most, to tell whose they are.
      if (i >= 3) continue;
      int shown = 0;
      for (const auto& [address, size] : after.busyBlocks) {
        if (shown == 2) break;
        if ((size + 15) / 16 * 16 != sizes[i].second || before.busyBlocks.count(address)) continue;
        const auto inHeap = after.heapRegions.upper_bound(address);
        if (inHeap == after.heapRegions.begin() || std::prev(inHeap)->second.heap != handle) continue;
        std::printf("      new at %#llx: %s\n", static_cast<unsigned long long>(address), describeBlock(address, size).c_str());
        ++shown;
      }
    }
  }
}

// ---- files the flows use ----------------------------------------------------------

std::wstring hostFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

bool writeFile(const char* name, const void* bytes, size_t size) {
  FILE* file = std::fopen(name, "wb");
  if (!file) return false;
  const bool ok = std::fwrite(bytes, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

bool writeText(const char* name, const std::string& text) { return writeFile(name, text.data(), text.size()); }

// A 16-bit PCM WAV file in memory holding a sine tone.
std::vector<unsigned char> toneWav(uint32_t rate, int channels, double hertz, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(rate * seconds);
  const uint32_t dataBytes = frames * 2 * static_cast<uint32_t>(channels);
  std::vector<unsigned char> wav(44 + dataBytes);
  const uint32_t blockAlign = 2u * static_cast<uint32_t>(channels);
  const uint32_t fields[] = {0x46464952u, 36 + dataBytes, 0x45564157u, 0x20746D66u, 16,
                             1u | (static_cast<uint32_t>(channels) << 16), rate, rate * blockAlign,
                             blockAlign | (16u << 16), 0x61746164u, dataBytes};
  for (size_t i = 0; i < std::size(fields); ++i)
    for (int b = 0; b < 4; ++b) wav[i * 4 + b] = static_cast<unsigned char>(fields[i] >> (8 * b));
  for (uint32_t i = 0; i < frames; ++i) {
    const auto sample = static_cast<int16_t>(std::lrint(0.3 * 32767.0 * std::sin(6.283185307179586 * hertz * i / rate)));
    for (int c = 0; c < channels; ++c) {
      const size_t at = 44 + (static_cast<size_t>(i) * channels + c) * 2;
      wav[at] = static_cast<unsigned char>(sample & 0xFF);
      wav[at + 1] = static_cast<unsigned char>(static_cast<uint16_t>(sample) >> 8);
    }
  }
  return wav;
}

// ---- libraries --------------------------------------------------------------------

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  ++failures;
}

// The import slots of a loaded image that hold something else than what their names
// resolve to now. The loader fills each slot and nothing should write one after it: a
// game's integrity or anti-cheat scanner compares them the same way, and takes a slot
// that points elsewhere (into the image itself, say) for a hook.
std::vector<std::string> rewrittenImportSlots(HMODULE module) {
  std::vector<std::string> rewritten;
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return rewritten;
  for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
    const char* dll = reinterpret_cast<const char*>(base + d->Name);
    const HMODULE exporter = GetModuleHandleA(dll);
    if (!exporter || d->OriginalFirstThunk == 0) continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    const auto* slots = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      const bool byOrdinal = IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal);
      const char* name = byOrdinal
                             ? reinterpret_cast<const char*>(IMAGE_ORDINAL(names->u1.Ordinal))
                             : reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      const auto resolved = reinterpret_cast<ULONGLONG>(GetProcAddress(exporter, name));
      if (resolved == 0 || resolved == slots->u1.Function) continue;
      rewritten.push_back(std::string(dll) + "!" + (byOrdinal ? "#" + std::to_string(IMAGE_ORDINAL(names->u1.Ordinal)) : name) +
                          " holds " + whereIs(reinterpret_cast<const void*>(slots->u1.Function)) + ", not " +
                          whereIs(reinterpret_cast<const void*>(resolved)));
    }
  }
  return rewritten;
}

// A library of the kit: loaded from the host's folder, its exports bound through the
// header's types (through void (*)(void), the cast any function type allows).
struct Library {
  const wchar_t* file;
  HMODULE module = nullptr;
  bool started = false;
  int loads = 0;
  int slot = -1;

  bool load() {
    static std::atomic<int> slots{0};
    if (slot < 0) slot = slots.fetch_add(1) % 8;
    const std::wstring path = hostFolder() + file;
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) fail("could not load " + std::string(path.begin(), path.end()));
    else loadedLibraries[slot].store(file == std::wstring(L"qv_scribe_fast.dll") ? "qv_scribe_fast" : nullptr);
    if (module && !loadedLibraries[slot].load()) loadedLibraries[slot].store(narrowName());
    ++loads;
    return module != nullptr;
  }
  template <typename Fn>
  Fn bind(const char* name) {
    auto function = reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
    if (!function) fail(std::string("missing export ") + name);
    return function;
  }
  const char* narrowName() {
    static const struct { const wchar_t* file; const char* name; } names[] = {
        {L"qv_space.dll", "qv_space"}, {L"qv_pace.dll", "qv_pace"}, {L"qv_scribe.dll", "qv_scribe"},
        {L"qv_keybed.dll", "qv_keybed"}, {L"qv_keybed_scripted.dll", "qv_keybed"}, {L"qv_pager.dll", "qv_pager"}};
    for (const auto& n : names)
      if (std::wstring(file) == n.file) return n.name;
    return "other";
  }
  void unload() {
    if (slot >= 0) loadedLibraries[slot].store(nullptr);
    // After the library's use: a slot rewritten at any moment until now shows.
    for (const std::string& rewritten : rewrittenImportSlots(module))
      fail(std::string(file, file + wcslen(file)) + ": its import slot " + rewritten);
    FreeLibrary(module);
    module = nullptr;
    started = false;
  }
};

std::mt19937 rng;
int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); }
bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }
float pickFloat(float from, float to) { return std::uniform_real_distribution<float>(from, to)(rng); }

// ---- qv_space ---------------------------------------------------------------------

struct Space : Library {
  Space() : Library{L"qv_space.dll"} {}
  ha_init_fn init{};
  ha_shutdown_fn shutdown{};
  ha_create_emitter_fn create{};
  ha_destroy_emitter_fn destroy{};
  ha_load_memory_fn loadMemory{};
  ha_load_sound_fn loadSound{};
  ha_set_emitter_pos_fn setPos{};
  ha_set_emitter_range_fn setRange{};
  ha_set_listener_fn setListener{};
  ha_set_reverb_fn setReverb{};
  ha_play_fn play{};
  ha_stop_fn stop{};
  ha_is_playing_fn isPlaying{};
  std::vector<int> emitters;
  // A short sound played once, checked to end: the device still renders.
  int oneShot = -1;
  Clock::time_point oneShotStarted;
  // Unloaded without ha_shutdown while its device played: the library stayed mapped with
  // it, and the next load starts afresh with ha_shutdown and then ha_init.
  bool leftRunning = false;
  int restarts = 0;

  bool start() {
    if (!load()) return false;
    init = bind<ha_init_fn>("ha_init");
    shutdown = bind<ha_shutdown_fn>("ha_shutdown");
    create = bind<ha_create_emitter_fn>("ha_create_emitter");
    destroy = bind<ha_destroy_emitter_fn>("ha_destroy_emitter");
    loadMemory = bind<ha_load_memory_fn>("ha_load_memory");
    loadSound = bind<ha_load_sound_fn>("ha_load_sound");
    setPos = bind<ha_set_emitter_pos_fn>("ha_set_emitter_pos");
    setRange = bind<ha_set_emitter_range_fn>("ha_set_emitter_range");
    setListener = bind<ha_set_listener_fn>("ha_set_listener");
    setReverb = bind<ha_set_reverb_fn>("ha_set_reverb");
    play = bind<ha_play_fn>("ha_play");
    stop = bind<ha_stop_fn>("ha_stop");
    isPlaying = bind<ha_is_playing_fn>("ha_is_playing");
    if (leftRunning) {
      Doing doing("qv_space: ha_shutdown of what an unload without it left playing");
      shutdown();
      leftRunning = false;
      ++restarts;
    }
    Doing doing("ha_init");
    if (init() != 1) {
      // Later scenes write the log again: the failing one's is kept apart.
      CopyFileW(L"qv_space_log.txt", L"qv_space_log.failed.txt", FALSE);
      fail("ha_init (see qv_space_log.failed.txt)");
      return false;
    }
    started = true;
    return true;
  }

  void act() {
    switch (pick(0, 5)) {
      case 0: {  // an emitter with a sound from memory, looping around the listener
        if (emitters.size() >= 8) break;
        Doing doing("qv_space: emitter from memory");
        const int id = create();
        if (id < 0) return fail("ha_create_emitter");
        const auto wav = toneWav(pick(0, 1) ? 48000 : 44100, pick(1, 2), pick(200, 900), pickFloat(0.2f, 1.0f));
        if (loadMemory(id, wav.data(), static_cast<int32_t>(wav.size())) != 1) fail("ha_load_memory");
        setRange(id, 2.0f, 30.0f);
        setPos(id, pickFloat(-10, 10), pickFloat(-10, 10), 0.0f);
        play(id, 1);
        emitters.push_back(id);
        break;
      }
      case 1: {  // a sound file named in the hand-off file
        if (emitters.size() >= 8) break;
        Doing doing("qv_space: emitter from a file");
        const int id = create();
        if (id < 0) return fail("ha_create_emitter");
        // The Ogg Vorbis file is there when run_soak.py made it.
        const bool ogg = GetFileAttributesA("soak_tone.ogg") != INVALID_FILE_ATTRIBUTES && chance(0.5);
        writeText(QV_SPACE_FILE_PATH_FILE, ogg ? "soak_tone.ogg" : "soak_tone.wav");
        if (loadSound(id) != 1) fail("ha_load_sound");
        setPos(id, pickFloat(-5, 5), pickFloat(-5, 5), 0.0f);
        play(id, 1);
        emitters.push_back(id);
        break;
      }
      case 2: {  // things move
        Doing doing("qv_space: moving");
        for (int id : emitters) setPos(id, pickFloat(-10, 10), pickFloat(-10, 10), pickFloat(-1, 1));
        setListener(pickFloat(-2, 2), pickFloat(-2, 2), 0.0f, pickFloat(-180, 180));
        setReverb(pickFloat(0, 0.5f), pickFloat(0, 0.8f), pickFloat(0, 1));
        break;
      }
      case 3: {  // one goes
        if (emitters.empty()) break;
        Doing doing("qv_space: destroying an emitter");
        const size_t at = static_cast<size_t>(pick(0, static_cast<int>(emitters.size()) - 1));
        destroy(emitters[at]);
        emitters.erase(emitters.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      case 4: {  // a short one-shot that must end
        if (oneShot >= 0) break;
        Doing doing("qv_space: one-shot");
        oneShot = create();
        if (oneShot < 0) return fail("ha_create_emitter");
        const auto wav = toneWav(48000, 1, 660, 0.3);
        loadMemory(oneShot, wav.data(), static_cast<int32_t>(wav.size()));
        play(oneShot, 0);
        oneShotStarted = Clock::now();
        break;
      }
      default:
        break;
    }
    checkOneShot(false);
  }

  void checkOneShot(bool ending) {
    if (oneShot < 0) return;
    if (isPlaying(oneShot) == 0) {
      destroy(oneShot);
      oneShot = -1;
    } else if (secondsSince(oneShotStarted) > 5.0) {
      fail("a 0.3 s sound still plays after 5 s: the device does not render");
      destroy(oneShot);
      oneShot = -1;
    } else if (ending) {
      destroy(oneShot);
      oneShot = -1;
    }
  }

  void end(bool callStop) {
    Doing doing(callStop ? "qv_space: ha_shutdown and unload" : "qv_space: unload without ha_shutdown, a sound playing");
    if (callStop) {
      checkOneShot(true);
      for (int id : emitters) destroy(id);
      shutdown();
    } else {
      // Unloaded while its device renders a sound.
      const int id = create();
      const auto wav = toneWav(44100, 2, 500, 0.5);
      if (id >= 0 && loadMemory(id, wav.data(), static_cast<int32_t>(wav.size())) == 1) play(id, 1);
      leftRunning = true;
    }
    emitters.clear();
    oneShot = -1;
    unload();
  }
};

// ---- qv_pace ----------------------------------------------------------------------

struct Pace : Library {
  Pace() : Library{L"qv_pace.dll"} {}
  ht_init_fn init{};
  ht_shutdown_fn shutdown{};
  ht_last_error_fn lastError{};
  ht_load_memory_fn loadMemory{};
  ht_load_memory_3d_fn loadMemory3d{};
  ht_free_fn freeStream{};
  ht_play_fn play{};
  ht_set_tempo_fn setTempo{};
  ht_set_pitch_fn setPitch{};
  ht_set_pos_fn setPos{};
  ht_apply_fn apply{};
  ht_mix_begin_fn mixBegin{};
  ht_mix_add_memory2_fn mixAdd{};
  ht_mix_reverb_fn mixReverb{};
  ht_mix_peak_fn mixPeak{};
  ht_mix_save_fn mixSave{};
  ht_mix_free_fn mixFree{};
  std::vector<int> streams;
  int saves = 0;
  // Unloaded without ht_shutdown while a stream played: the next load starts afresh with
  // ht_shutdown and then ht_init.
  bool leftRunning = false;
  int restarts = 0;

  bool start() {
    if (!load()) return false;
    init = bind<ht_init_fn>("ht_init");
    shutdown = bind<ht_shutdown_fn>("ht_shutdown");
    lastError = bind<ht_last_error_fn>("ht_last_error");
    loadMemory = bind<ht_load_memory_fn>("ht_load_memory");
    loadMemory3d = bind<ht_load_memory_3d_fn>("ht_load_memory_3d");
    freeStream = bind<ht_free_fn>("ht_free");
    play = bind<ht_play_fn>("ht_play");
    setTempo = bind<ht_set_tempo_fn>("ht_set_tempo");
    setPitch = bind<ht_set_pitch_fn>("ht_set_pitch");
    setPos = bind<ht_set_pos_fn>("ht_set_pos");
    apply = bind<ht_apply_fn>("ht_apply");
    mixBegin = bind<ht_mix_begin_fn>("ht_mix_begin");
    mixAdd = bind<ht_mix_add_memory2_fn>("ht_mix_add_memory2");
    mixReverb = bind<ht_mix_reverb_fn>("ht_mix_reverb");
    mixPeak = bind<ht_mix_peak_fn>("ht_mix_peak");
    mixSave = bind<ht_mix_save_fn>("ht_mix_save");
    mixFree = bind<ht_mix_free_fn>("ht_mix_free");
    if (leftRunning) {
      Doing doing("qv_pace: ht_shutdown of what an unload without it left playing");
      shutdown();
      leftRunning = false;
      ++restarts;
    }
    Doing doing("ht_init");
    if (init() != 1) {
      fail("ht_init: " + std::to_string(lastError()));
      return false;
    }
    started = true;
    return true;
  }

  void act() {
    switch (pick(0, 3)) {
      case 0: {
        if (streams.size() >= 6) break;
        Doing doing("qv_pace: stream from memory");
        const auto wav = toneWav(44100, 2, pick(200, 900), pickFloat(0.2f, 1.0f));
        const bool positional = chance(0.5);
        const int h = (positional ? loadMemory3d : loadMemory)(wav.data(), static_cast<int32_t>(wav.size()));
        if (h <= 0) return fail("ht_load_memory: " + std::to_string(lastError()));
        setTempo(h, pickFloat(-50, 100));
        setPitch(h, pickFloat(-6, 6));
        if (positional) {
          setPos(h, pickFloat(-5, 5), pickFloat(-5, 5), 0.0f);
          apply();
        }
        play(h, 1);
        streams.push_back(h);
        break;
      }
      case 1: {
        if (streams.empty()) break;
        Doing doing("qv_pace: freeing a stream");
        const size_t at = static_cast<size_t>(pick(0, static_cast<int>(streams.size()) - 1));
        freeStream(streams[at]);
        streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      case 2: {  // a mix built, reverberated and saved
        Doing doing("qv_pace: mix");
        if (mixBegin(pick(500, 3000)) != 1) return fail("ht_mix_begin: " + std::to_string(lastError()));
        for (int i = pick(1, 4); i > 0; --i) {
          const auto wav = toneWav(44100, pick(1, 2), pick(200, 900), pickFloat(0.1f, 0.5f));
          if (mixAdd(wav.data(), static_cast<int32_t>(wav.size()), pick(0, 400), 500, 0, pick(-1000, 1000), 20) != 1)
            fail("ht_mix_add_memory2: " + std::to_string(lastError()));
        }
        if (chance(0.5)) mixReverb(0.5f, 0.3f, 0.5f, 0.5f, 1.0f);
        const int peak = mixPeak();
        writeText(QV_PACE_PATH_FILE, "soak_mix.wav");
        if (chance(0.5)) writeText(QV_PACE_TAG_FILE, "Soak mix\nSoak host\n");
        else DeleteFileA(QV_PACE_TAG_FILE);
        if (mixSave(peak > 0 ? 1000 * 1000 / peak : 1000) != 1) fail("ht_mix_save: " + std::to_string(lastError()));
        ++saves;
        mixFree();
        break;
      }
      default:
        break;
    }
  }

  void end(bool callStop) {
    Doing doing(callStop ? "qv_pace: ht_shutdown and unload" : "qv_pace: unload without ht_shutdown, a stream playing");
    if (callStop) {
      for (int h : streams) freeStream(h);
      mixFree();
      shutdown();
    } else {
      // Unloaded while a stream plays, and now and then with a mix built.
      const auto wav = toneWav(44100, 2, 550, 0.5);
      const int h = loadMemory(wav.data(), static_cast<int32_t>(wav.size()));
      if (h > 0) play(h, 1);
      if (chance(0.5) && mixBegin(500) == 1) {
        const auto part = toneWav(44100, 1, 330, 0.2);
        mixAdd(part.data(), static_cast<int32_t>(part.size()), 0, 500, 0, 0, 20);
      }
      leftRunning = true;
    }
    streams.clear();
    unload();
  }
};

// ---- qv_scribe --------------------------------------------------------------------

struct Scribe : Library {
  Scribe() : Library{L"qv_scribe.dll"} {}
  qv_scribe_cpu_fast_fn cpuFast{};
  qv_scribe_prepare_fn prepare{};
  qv_scribe_verify_fn verify{};
  qv_scribe_begin_fn begin{};
  qv_scribe_finish_fn finish{};
  qv_scribe_cancel_fn cancel{};
  qv_scribe_unload_fn unloadModel{};
  qv_scribe_shutdown_fn shutdown{};
  qv_scribe_state_fn state{};
  qv_scribe_loaded_fn loaded{};
  qv_scribe_level_fn level{};
  qv_scribe_result_size_fn resultSize{};
  int recordings = 0;
  // Unloaded without qv_scribe_shutdown while recording: the library stays loaded with its
  // worker, and the next load finds the recording and cancels it to start afresh.
  bool leftRecording = false;
  int recordingsFoundAfterReload = 0;

  bool start() {
    if (!load()) return false;
    cpuFast = bind<qv_scribe_cpu_fast_fn>("qv_scribe_cpu_fast");
    if (cpuFast && cpuFast() == 1) {
      // The game keeps only the build it uses.
      unload();
      file = L"qv_scribe_fast.dll";
      if (!load()) return false;
    }
    prepare = bind<qv_scribe_prepare_fn>("qv_scribe_prepare");
    verify = bind<qv_scribe_verify_fn>("qv_scribe_verify");
    begin = bind<qv_scribe_begin_fn>("qv_scribe_begin");
    finish = bind<qv_scribe_finish_fn>("qv_scribe_finish");
    cancel = bind<qv_scribe_cancel_fn>("qv_scribe_cancel");
    unloadModel = bind<qv_scribe_unload_fn>("qv_scribe_unload");
    shutdown = bind<qv_scribe_shutdown_fn>("qv_scribe_shutdown");
    state = bind<qv_scribe_state_fn>("qv_scribe_state");
    loaded = bind<qv_scribe_loaded_fn>("qv_scribe_loaded");
    level = bind<qv_scribe_level_fn>("qv_scribe_level");
    resultSize = bind<qv_scribe_result_size_fn>("qv_scribe_result_size");
    started = true;
    if (leftRecording) {
      Doing doing("qv_scribe: the recording an unload without shutdown left running");
      leftRecording = false;
      const int found = state();
      if (found != QV_SCRIBE_STATE_RECORDING)
        fail("the recording left by an unload without qv_scribe_shutdown did not live on (state " +
             std::to_string(found) + ")");
      else ++recordingsFoundAfterReload;
      cancel();
      if (state() != QV_SCRIBE_STATE_IDLE) fail("qv_scribe_cancel after a reload returns to idle at once");
    }
    return true;
  }

  // Polls the state as a game does, until one of two values; false after 30 s.
  bool waitFor(int a, int b, int* seen = nullptr) {
    const auto start = Clock::now();
    int now = state();
    while (now != a && now != b && secondsSince(start) < 30.0) {
      Sleep(10);
      now = state();
    }
    if (seen) *seen = now;
    return now == a || now == b;
  }

  static void config(const std::string& path, size_t size, const char* digest) {
    writeText(QV_SCRIBE_CONFIG_FILE,
              path + "\n" + std::to_string(size) + "\n" + digest + "\nen\n" + kMonitorDevice + "\n1\n");
  }

  void act() {
    switch (pick(0, 4)) {
      case 0: {  // the model check of a missing file
        Doing doing("qv_scribe: check of a missing model");
        config("soak_missing_model.bin", 1000, kModelDigest);
        int seen = 0;
        if (verify() != 0 || !waitFor(QV_SCRIBE_STATE_FAILED, QV_SCRIBE_STATE_FAILED, &seen))
          fail("a missing model fails its check (state " + std::to_string(seen) + ")");
        break;
      }
      case 1: {  // a good model checked, or loaded
        Doing doing("qv_scribe: check and load of the model");
        config("soak_model.bin", sizeof kModelBytes - 1, kModelDigest);
        int seen = 0;
        if (chance(0.5)) {
          if (verify() != 0 || !waitFor(QV_SCRIBE_STATE_DONE, QV_SCRIBE_STATE_DONE, &seen))
            fail("the model passes its check (state " + std::to_string(seen) + ")");
        } else if (prepare() != 0 || !waitFor(QV_SCRIBE_STATE_IDLE, QV_SCRIBE_STATE_FAILED, &seen) || loaded() != 1) {
          fail("the model loads (state " + std::to_string(seen) + ")");
        }
        break;
      }
      case 2: {  // a recording from the sink's monitor, finished or cancelled
        Doing doing("qv_scribe: recording");
        config("soak_model.bin", sizeof kModelBytes - 1, kModelDigest);
        int seen = 0;
        // A recording starts from idle or done; a failed check is left with cancel.
        if (state() == QV_SCRIBE_STATE_FAILED) cancel();
        if (begin(1) != 0 || !waitFor(QV_SCRIBE_STATE_RECORDING, QV_SCRIBE_STATE_FAILED, &seen)) {
          fail("a recording starts (state " + std::to_string(seen) + ")");
          break;
        }
        if (seen == QV_SCRIBE_STATE_FAILED) {
          fail("a recording from the monitor could not start");
          break;
        }
        for (int i = pick(5, 40); i > 0; --i) {
          level();
          Sleep(10);
        }
        ++recordings;
        if (chance(0.5)) {
          cancel();
          if (state() != QV_SCRIBE_STATE_IDLE) fail("qv_scribe_cancel returns to idle at once");
        } else if (finish() != 0 || !waitFor(QV_SCRIBE_STATE_DONE, QV_SCRIBE_STATE_FAILED, &seen)) {
          fail("a finished recording ends (state " + std::to_string(seen) + ")");
        } else {
          resultSize();
        }
        break;
      }
      case 3: {
        Doing doing("qv_scribe: unloading the model");
        unloadModel();
        int seen = 0;
        if (!waitFor(QV_SCRIBE_STATE_IDLE, QV_SCRIBE_STATE_IDLE, &seen)) fail("qv_scribe_unload returns to idle");
        break;
      }
      default:
        break;
    }
  }

  void end(bool callStop) {
    Doing doing(callStop ? "qv_scribe: shutdown and unload" : "qv_scribe: unload without qv_scribe_shutdown");
    if (callStop && shutdown() != 0) fail("qv_scribe_shutdown returns 0");
    if (!callStop && chance(0.5)) {
      // Unloaded while it records from the microphone.
      config("soak_model.bin", sizeof kModelBytes - 1, kModelDigest);
      if (state() == QV_SCRIBE_STATE_FAILED) cancel();
      int seen = 0;
      const int begun = begin(1);
      leftRecording = begun == 0 && waitFor(QV_SCRIBE_STATE_RECORDING, QV_SCRIBE_STATE_FAILED, &seen) &&
                      seen == QV_SCRIBE_STATE_RECORDING;
      if (!leftRecording)
        fail("a recording starts before an unload without qv_scribe_shutdown (qv_scribe_begin " + std::to_string(begun) +
             ", state " + std::to_string(seen) + ")");
    }
    unload();
  }
};

// ---- qv_keybed --------------------------------------------------------------------

// Wine lists no MIDI input device here. Through its device seam (`Keybed(true)`) the host
// loads the library's test build, whose MIDI functions come from keybed_midi_standin.dll
// (loaded by the host for its life, as a game holds winmm.dll): scenes then play keys,
// leave the device open across an unload without hm_close, press a key after the
// FreeLibrary, and start afresh after the next load.
struct Keybed : Library {
  explicit Keybed(bool throughDeviceSeam = false)
      : Library{throughDeviceSeam ? L"qv_keybed_scripted.dll" : L"qv_keybed.dll"}, throughDeviceSeam(throughDeviceSeam) {}
  bool throughDeviceSeam;
  hm_list_devices_fn list{};
  hm_open_fn open{};
  hm_poll_fn poll{};
  hm_close_fn close{};
  hm_is_open_fn isOpen{};
  int (*deliver)(DWORD, DWORD) = nullptr;

  bool start() {
    if (throughDeviceSeam && !deliver) {
      HMODULE standin = LoadLibraryW((hostFolder() + L"keybed_midi_standin.dll").c_str());
      if (!standin) {
        fail("could not load keybed_midi_standin.dll");
        return false;
      }
      deliver = reinterpret_cast<int (*)(DWORD, DWORD)>(
          reinterpret_cast<void (*)(void)>(GetProcAddress(standin, "standin_midi_deliver")));
      if (!deliver) {
        fail("missing export standin_midi_deliver");
        return false;
      }
    }
    if (!load()) return false;
    list = bind<hm_list_devices_fn>("hm_list_devices");
    open = bind<hm_open_fn>("hm_open");
    poll = bind<hm_poll_fn>("hm_poll");
    close = bind<hm_close_fn>("hm_close");
    isOpen = bind<hm_is_open_fn>("hm_is_open");
    started = true;
    // Starting afresh: a device left open by an unload without hm_close is still open.
    if (isOpen() == 1) {
      Doing doing("qv_keybed: hm_close of the device an earlier load left open");
      close();
      if (isOpen() != 0) fail("qv_keybed: hm_close after a reload left the device open");
    }
    return true;
  }

  void act() {
    Doing doing("qv_keybed: devices, open, poll, close");
    const int count = list();
    if (count > 0 && open(pick(0, count - 1)) == 1) {
      const int keys = throughDeviceSeam ? pick(1, 8) : 0;
      for (int key = 0; key < keys; ++key) deliver(0x90 | ((60 + key) << 8) | (100 << 16), key);
      int polled = 0;
      while (poll() != 0) ++polled;
      if (polled < keys) fail("qv_keybed: keys played on the open device were not polled");
    } else {
      open(0);
    }
    // Through the seam the device stays open into the unload, with or without hm_close.
    if (!throughDeviceSeam) close();
  }

  void end(bool callStop) {
    Doing doing(callStop ? "qv_keybed: hm_close and unload" : "qv_keybed: unload without hm_close");
    if (callStop) close();
    unload();
    // The player presses a key after the game's FreeLibrary.
    if (deliver) deliver(0x90 | (72 << 8) | (100 << 16), 0);
  }
};

// ---- qv_pager ---------------------------------------------------------------------

struct Pager : Library {
  Pager() : Library{L"qv_pager.dll"} {}
  hr_reader_begin_fn readerBegin{};
  hr_reader_poll_fn readerPoll{};
  hr_reader_close_fn readerClose{};
  bool open = false;
  // Unloaded without hr_reader_close while a book was open: the library stays mapped under
  // its window, and a new hr_reader_begin is refused until the game closes that reader.
  bool leftOpen = false;
  int books = 0;

  bool start() {
    if (!load()) return false;
    readerBegin = bind<hr_reader_begin_fn>("hr_reader_begin");
    readerPoll = bind<hr_reader_poll_fn>("hr_reader_poll");
    readerClose = bind<hr_reader_close_fn>("hr_reader_close");
    started = true;
    if (leftOpen) {
      Doing doing("qv_pager: the reader an unload without close left open");
      if (readerPoll() != 1) fail("the reader left open by an unload did not live on");
      readerClose();
      leftOpen = false;
    }
    return true;
  }

  void pump() {
    if (open && readerPoll() != 1) fail("the book closed by itself");
  }

  void act() {
    Doing doing(open ? "qv_pager: closing the book" : "qv_pager: opening a book");
    if (open) {
      readerClose();
      open = false;
      return;
    }
    writeText(QV_PAGER_TITLE_FILE, "Soak book " + std::to_string(books));
    writeText(QV_PAGER_PATH_FILE, "soak_book.txt");
    const int line = pick(0, 200);
    if (readerBegin(line) != 1) return fail("hr_reader_begin");
    open = true;
    ++books;
  }

  void end(bool callStop) {
    Doing doing(callStop ? "qv_pager: hr_reader_close and unload" : "qv_pager: unload with the book open");
    if (callStop && open) readerClose();
    leftOpen = !callStop && open;
    open = false;
    unload();
  }
};

// ---- qv_taper: the recorder, started as the game's child ---------------------------

// The test build of the recorder (qv_taper_monitor.exe) records the null sink's monitor
// through WASAPI: Wine here records neither a process tree nor a device in loopback.
struct Taper {
  HANDLE process = nullptr;
  int recordings = 0;

  static bool exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

  bool available() const { return GetFileAttributesW((hostFolder() + L"qv_taper_monitor.exe").c_str()) != INVALID_FILE_ATTRIBUTES; }

  void start() {
    Doing doing("qv_taper: starting a recording");
    DeleteFileA("soak_rec.stop");
    std::wstring command = L"\"" + hostFolder() + L"qv_taper_monitor.exe\" everything soak_rec.wav soak_rec.stop";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return fail("could not start qv_taper_monitor.exe: error " + std::to_string(GetLastError()));
    CloseHandle(info.hThread);
    process = info.hProcess;
    // The game waits for .ok or .err, or the recorder's exit.
    for (int i = 0; i < 1000 && !exists("soak_rec.wav.ok") && !exists("soak_rec.wav.err"); ++i) {
      if (WaitForSingleObject(process, 10) == WAIT_OBJECT_0) break;
    }
    if (!exists("soak_rec.wav.ok")) fail("the recorder did not start");
  }

  void stop() {
    if (!process) return;
    Doing doing("qv_taper: stopping the recording");
    writeText("soak_rec.stop", "stop");
    DWORD code = 99;
    if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) fail("the recorder did not stop within 30 s");
    else if (!GetExitCodeProcess(process, &code) || code != 0) fail("the recorder ended with " + std::to_string(code));
    CloseHandle(process);
    process = nullptr;
    ++recordings;
  }
};

// ---- streamgate: the stream relay, started as the game's child ---------------------

// The relay's program folder, laid out by run_soak.py as the relay's own tests lay it
// out: streamgate.exe, the yt-dlp and ffmpeg stand-ins with their scenario files, and
// the sound the ffmpeg stand-in serves for every fetch (soak.mp3, also as the local
// file yt_local.soak.mp3). The game starts the relay, keeps yt_alive.txt fresh, writes
// requests, lets its player read the stream from the loopback port, and quits it with
// yt_quit.txt.
constexpr wchar_t kRelayFolder[] = L"tools\\lib\\";
constexpr double kStreamBytesPerSecond = 16000.0;  // MP3 at 128 kbit/s
constexpr char kIcyAnswer[] =
    "ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-name: YouTube Audio\r\nicy-br: 128\r\n\r\n";
constexpr char kNoContentAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr char kPlayerRequest[] = "GET / HTTP/1.0\r\nIcy-MetaData: 0\r\n\r\n";
// The longest MPEG audio frame: a served stream begins at the first frame at or after
// the start asked for.
constexpr size_t kLongestFrame = 1441;

using relay::UniqueSocket;

// Marks a step inside a flow for the crash and hang reports; the flow's entry point
// holds the Doing that clears it.
void step(const char* what) {
  currentAction.store(what);
  actionStartedMs.store(nowMs());
}

// What another process holds: its handles (the system handle table), its threads, and
// its committed private memory (region by region, as for this process).
struct ChildFigures {
  int64_t handles = 0;
  int64_t threads = 0;
  int64_t privateBytes = 0;
};

ChildFigures measureChild(HANDLE process, DWORD processId) {
  ChildFigures f;
  static const auto query = ntdll<NtQuerySystemInformationFn>("NtQuerySystemInformation");
  std::vector<unsigned char> buffer(1 << 20);
  for (NTSTATUS status = 1; status != 0;) {
    ULONG needed = 0;
    status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != 0 && buffer.size() >= (256u << 20)) return f;
    if (status != 0) buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  for (ULONG_PTR i = 0; i < table->count; ++i)
    if (table->entries[i].processId == processId) ++f.handles;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
      if (entry.th32OwnerProcessID == processId) ++f.threads;
    CloseHandle(snapshot);
  }
  MEMORY_BASIC_INFORMATION info{};
  for (const char* at = nullptr; VirtualQueryEx(process, at, &info, sizeof info) == sizeof info && info.RegionSize;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize)
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) f.privateBytes += static_cast<int64_t>(info.RegionSize);
  return f;
}

// Processes of this Wine session that run one of the relay's tools.
int toolProcesses() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    const wchar_t* name = wcsrchr(entry.szExeFile, L'\\');
    name = name ? name + 1 : entry.szExeFile;
    if (_wcsicmp(name, L"ffmpeg.exe") == 0 || _wcsicmp(name, L"yt-dlp.exe") == 0) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// The whole file, shared with a relay that writes, appends to or deletes it meanwhile;
// empty when it does not exist.
std::string readShared(const std::wstring& path) {
  qv::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string text;
  if (!file) return text;
  char chunk[16384];
  DWORD got = 0;
  while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  return text;
}

bool existsW(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A control file appears whole: the relay reads a request as soon as it exists.
void writeControl(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".writing";
  qv::UniqueHandle file(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  const bool ok = file && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  file.reset();
  if (!ok || !MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
    fail("could not write " + std::string(path.begin(), path.end()));
}

size_t countIn(const std::string& text, const char* what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct Relay {
  std::wstring folder;
  std::string sound;  // what the ffmpeg stand-in serves
  double soundSeconds = 0;
  qv::UniqueHandle process;
  DWORD processId = 0;
  int port = 0;
  int life = 0;
  // Quiet points this life sees before the game may quit the relay: some lives are
  // sampled at several, and others end between two.
  int quietPointsLeft = 0;
  Clock::time_point lastAlive;

  // The stream yt_ready.txt announced: where it starts in the sound.
  bool streaming = false;
  double streamStart = 0;

  // The game's player: one connection, read a little at each step.
  enum class Then { ReadToEnd, Leave, NewRequest, StopFile, Quit };
  UniqueSocket player;
  Then then = Then::ReadToEnd;
  size_t leaveAt = 0;
  bool closingExpected = false;  // the game did something that ends this connection
  std::string answer;            // the relay's answer line and headers
  std::string opening;           // the first body bytes, until they are found in the sound
  size_t bodyOffset = std::string::npos;
  size_t bodyGot = 0;

  int starts = 0, requests = 0, refusals = 0, streamsRead = 0, leftEarly = 0, replaced = 0, stopped = 0, probes = 0;
  int64_t bytesRead = 0;

  struct Sample {
    int life;
    double at;
    ChildFigures figures;
  };
  std::vector<Sample> samples;

  std::wstring at(const wchar_t* name) const { return folder + name; }

  bool available() {
    wchar_t current[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, current);
    folder = std::wstring(current) + L"\\" + kRelayFolder;
    if (!existsW(at(L"streamgate.exe"))) return false;
    sound = readShared(at(L"soak.mp3"));
    soundSeconds = static_cast<double>(sound.size()) / kStreamBytesPerSecond;
    WSADATA data;
    return !sound.empty() && WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }

  std::string logTail() const {
    const std::string log = readShared(at(L"streamgate.log"));
    size_t from = log.size();
    for (int lines = 0; lines < 8 && from >= 2; ++lines) {
      const size_t newline = log.rfind('\n', from - 2);
      from = newline == std::string::npos ? 0 : newline + 1;
    }
    return log.substr(from);
  }

  // A failed flow: says what, with the end of the relay's log, and starts over with a
  // new relay, so one fault is reported once.
  void relayFail(const std::string& what) {
    fail("streamgate: " + what + "; streamgate.log ends:\n" + logTail());
    player.reset();
    streaming = false;
    if (!process) return;
    writeControl(at(L"yt_quit.txt"), "quit");
    if (WaitForSingleObject(process.get(), 15000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 9);
    WaitForSingleObject(process.get(), 5000);
    process.reset();
  }

  void keepAlive() {
    if (!process || std::chrono::duration<double>(Clock::now() - lastAlive).count() < 1.0) return;
    writeControl(at(L"yt_alive.txt"), "alive");
    lastAlive = Clock::now();
  }

  // False, after reporting it, when the relay ended by itself.
  bool stillRunning() {
    if (!process) return false;
    if (WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    relayFail("the relay ended by itself with code " + std::to_string(code));
    return false;
  }

  // Polls `probe` every 10 ms, keeping the heartbeat fresh, for up to `seconds`; a
  // relay that ends meanwhile, or a probe that stays false, is a failed flow.
  template <typename Probe>
  bool waitFor(Probe probe, double seconds, const char* failure) {
    const auto start = Clock::now();
    while (!probe()) {
      if (!stillRunning()) return false;
      if (secondsSince(start) > seconds) {
        relayFail(failure);
        return false;
      }
      keepAlive();
      Sleep(10);
    }
    return true;
  }

  void start() {
    step("streamgate: starting");
    writeControl(at(L"yt_alive.txt"), "alive");
    lastAlive = Clock::now();
    const std::wstring exe = at(L"streamgate.exe");
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return fail("could not start streamgate.exe: error " + std::to_string(GetLastError()));
    qv::UniqueHandle thread(info.hThread);
    process.reset(info.hProcess);
    processId = info.dwProcessId;
    ++life;
    ++starts;
    quietPointsLeft = life == 1 ? pick(3, 4) : pick(0, 4);
    streaming = false;
    std::string portText;
    if (waitFor([&] {
          portText = readShared(at(L"yt_port.txt"));
          return !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
        }, 30.0, "no yt_port.txt within 30 s of the start"))
      port = std::atoi(portText.c_str());
  }

  enum class Kind { Local, Link, Address, Refused };

  // Writes a request as the game does and waits until the relay has taken it. The
  // returned text is what the outcome is judged by.
  struct Posted {
    Kind kind;
    double start;
    double speed;
    size_t readyBefore, failedBefore, refusedBefore;
  };

  Posted post(Kind kind) {
    step("streamgate: a request");
    const std::string log = readShared(at(L"streamgate.log"));
    Posted posted{kind, 0.0, 1.0, countIn(log, "stream ready on port"), countIn(log, "every way of fetching it failed"),
                  countIn(log, "refused a local file outside lib")};
    // Starts near the end (within 3 s) play from the beginning. Tempo only at or above
    // 1: the stand-in ignores it, and a slower tempo would make the relay count the
    // sound's bytes as a stop short of the end.
    static const double kStarts[] = {0.0, 0.0, 1.5, 2.25};
    static const double kSpeeds[] = {1.0, 1.0, 1.25, 2.0};
    posted.start = chance(0.2) ? std::round((soundSeconds - 2.0) * 100.0) / 100.0 : kStarts[pick(0, 3)];
    posted.speed = kSpeeds[pick(0, 3)];
    char keys[96];
    std::snprintf(keys, sizeof keys, "start=%.2f\nspeed=%.2f\n", posted.start, posted.speed);
    char duration[48];
    std::snprintf(duration, sizeof duration, "duration=%.3f\n", soundSeconds);
    std::string text;
    switch (kind) {
      case Kind::Local: text = std::string("\nlocal=yt_local.soak.mp3\n") + duration + keys; break;
      case Kind::Link: text = "https://www.youtube.com/watch?v=soak" + std::to_string(pick(1, 3)) + "\n" + keys; break;
      case Kind::Address: text = std::string("http://127.0.0.1:9/soak.mp3\n") + keys; break;
      case Kind::Refused: text = "\nlocal=../yt_local.soak.mp3\n"; break;
    }
    writeControl(at(L"yt_request.txt"), text);
    ++requests;
    waitFor([&] { return !existsW(at(L"yt_request.txt")); }, 5.0, "the request was not taken within 5 s");
    return posted;
  }

  // Waits for the outcome of a posted request: on success the stream it announces is
  // the current one.
  void outcome(const Posted& posted) {
    step("streamgate: waiting for the stream");
    std::string log;
    if (!waitFor([&] {
          log = readShared(at(L"streamgate.log"));
          return countIn(log, "stream ready on port") > posted.readyBefore ||
                 countIn(log, "every way of fetching it failed") > posted.failedBefore ||
                 countIn(log, "refused a local file outside lib") > posted.refusedBefore;
        }, 40.0, "no outcome of the request within 40 s"))
      return;
    const std::string error = readShared(at(L"yt_error.txt"));
    if (posted.kind == Kind::Refused) {
      ++refusals;
      if (error != "final: That file can't be played.") relayFail("a refused local file gave yt_error.txt \"" + error + "\"");
      return;  // a stream that was playing goes on
    }
    if (countIn(log, "stream ready on port") == posted.readyBefore) return relayFail("the request failed: " + error);
    const std::string ready = readShared(at(L"yt_ready.txt"));
    // Starts within 3 s of the end of a sound of known length play from the beginning.
    const bool known = posted.kind != Kind::Address;
    const double start = known && posted.start > soundSeconds - 3.0 ? 0.0 : posted.start;
    char expected[160];
    std::snprintf(expected, sizeof expected, "%d\nlive=0\nstart=%.3f\nduration=%.3f\nspeed=%.3f\n", port, start,
                  known ? soundSeconds : 0.0, posted.speed);
    if (ready != expected) return relayFail("yt_ready.txt \"" + ready + "\", expected \"" + expected + "\"");
    streaming = true;
    streamStart = start;
  }

  void request(Kind kind) {
    const Posted posted = post(kind);
    if (process) outcome(posted);
  }

  Kind pickKind() {
    const int k = pick(0, 9);
    return k < 4 ? Kind::Local : k < 8 ? Kind::Link : Kind::Address;
  }

  void connectPlayer(Then next) {
    step("streamgate: the player connects");
    player.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (!player || connect(player.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(player.get(), kPlayerRequest, static_cast<int>(sizeof kPlayerRequest - 1), 0) !=
            static_cast<int>(sizeof kPlayerRequest - 1))
      return relayFail("the player could not connect to port " + std::to_string(port) + ": error " +
                       std::to_string(WSAGetLastError()));
    u_long nonBlocking = 1;
    ioctlsocket(player.get(), FIONBIO, &nonBlocking);
    then = next;
    closingExpected = false;
    answer.clear();
    opening.clear();
    bodyOffset = std::string::npos;
    bodyGot = 0;
    const size_t most = sound.size() - std::min(sound.size(), static_cast<size_t>(streamStart * kStreamBytesPerSecond));
    leaveAt = static_cast<size_t>(pick(1, static_cast<int>(std::max<size_t>(most, 2 * kLongestFrame) - kLongestFrame)));
  }

  // The served bytes must be the sound from the first frame at or after the start.
  bool takeBody(const char* bytes, size_t count, bool closed) {
    if (bodyOffset == std::string::npos) {
      opening.append(bytes, count);
      if (opening.size() < 4096 && !closed) return true;
      const size_t wanted = static_cast<size_t>(streamStart * kStreamBytesPerSecond);
      for (size_t at = wanted; at <= wanted + kLongestFrame && at + opening.size() <= sound.size(); ++at) {
        if (static_cast<unsigned char>(sound[at]) == 0xFF && sound.compare(at, opening.size(), opening) == 0) {
          bodyOffset = at;
          break;
        }
      }
      if (bodyOffset == std::string::npos && !opening.empty()) {
        relayFail("the stream is not the stand-in's sound from " + std::to_string(streamStart) + " s");
        return false;
      }
      bodyGot = opening.size();
      opening.clear();
      return true;
    }
    if (bodyOffset + bodyGot + count > sound.size() || sound.compare(bodyOffset + bodyGot, count, bytes, count) != 0) {
      relayFail("the stream differs from the stand-in's sound after " + std::to_string(bodyGot) + " bytes");
      return false;
    }
    bodyGot += count;
    return true;
  }

  size_t bodySeen() const { return bodyOffset == std::string::npos ? opening.size() : bodyGot; }

  // Reads what has arrived (waiting up to `waitMs` for the first bytes); false once the
  // connection is over.
  bool readPlayer(long waitMs) {
    if (!player) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(player.get(), &readable);
    timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &timeout) <= 0) return true;
    char buffer[65536];
    for (;;) {
      const int got = recv(player.get(), buffer, sizeof buffer, 0);
      if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return true;
      if (got <= 0) return playerClosed(got < 0 ? WSAGetLastError() : 0);
      bytesRead += got;
      size_t used = 0;
      if (answer.size() < sizeof kIcyAnswer - 1) {
        used = std::min(static_cast<size_t>(got), sizeof kIcyAnswer - 1 - answer.size());
        answer.append(buffer, used);
        if (answer.compare(0, answer.size(), kIcyAnswer, answer.size()) != 0) {
          relayFail("the player was answered \"" + answer + "\"");
          return false;
        }
      }
      if (used < static_cast<size_t>(got) && !takeBody(buffer + used, static_cast<size_t>(got) - used, false)) return false;
    }
  }

  bool playerClosed(int error) {
    if (!takeBody("", 0, true)) return false;
    player.reset();
    if (closingExpected) return false;
    if (error != 0) {
      relayFail("the player's connection failed with error " + std::to_string(error) + " after " +
                std::to_string(bodySeen()) + " bytes");
      return false;
    }
    if (answer.size() < sizeof kIcyAnswer - 1) {
      relayFail("the connection ended after the answer \"" + answer + "\"");
      return false;
    }
    // Only the player ends a stream early: a finished one ends after its last byte
    // (which may come before the player had meant to leave, or ask for another).
    if (bodyOffset == std::string::npos || bodyOffset + bodyGot != sound.size()) {
      relayFail("the stream ended after " + std::to_string(bodySeen()) + " bytes, before the end of the sound");
      return false;
    }
    ++streamsRead;
    // A finished stream plays again from its first byte to a player that reconnects.
    if (chance(0.3)) connectPlayer(Then::ReadToEnd);
    return false;
  }

  // Reads until the relay ends the connection, for what the game just did.
  void drainPlayer() {
    step("streamgate: the player reads to the end of its connection");
    closingExpected = true;
    const auto start = Clock::now();
    while (readPlayer(50)) {
      if (secondsSince(start) > 15.0) return relayFail("the relay kept the player's connection 15 s after its end");
      keepAlive();
    }
    player.reset();
  }

  // What the game does once the player has read as far as it meant to.
  void carryOn() {
    switch (then) {
      case Then::ReadToEnd:
        break;
      case Then::Leave:
        player.reset();
        ++leftEarly;
        break;
      case Then::NewRequest: {
        ++replaced;
        const Posted posted = post(pickKind());
        if (!process) return;
        drainPlayer();
        if (process) outcome(posted);
        break;
      }
      case Then::StopFile:
        ++stopped;
        writeControl(at(L"yt_stop.txt"), "stop");
        drainPlayer();
        waitStopped();
        break;
      case Then::Quit:
        quit();
        break;
    }
  }

  // After yt_stop.txt: the stream is gone.
  void waitStopped() {
    step("streamgate: stopping the stream");
    waitFor([&] { return !existsW(at(L"yt_stop.txt")) && !existsW(at(L"yt_ready.txt")) && !existsW(at(L"yt_stream.mp3")); },
            15.0, "the stream was not stopped within 15 s of yt_stop.txt");
    streaming = false;
  }

  // A connection while no stream is ready gets the 204 answer and is closed.
  void probeNoStream() {
    step("streamgate: a connection while nothing plays");
    ++probes;
    UniqueSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    const DWORD timeout = 15000;
    setsockopt(probe.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::string got;
    if (connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(probe.get(), kPlayerRequest, static_cast<int>(sizeof kPlayerRequest - 1), 0) > 0) {
      char buffer[256];
      for (int n; (n = recv(probe.get(), buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
    }
    if (got != kNoContentAnswer) relayFail("a connection while nothing plays was answered \"" + got + "\"");
  }

  void quit() {
    step("streamgate: quitting");
    const bool reading = player.valid();
    writeControl(at(L"yt_quit.txt"), "quit");
    if (WaitForSingleObject(process.get(), 20000) != WAIT_OBJECT_0) return relayFail("it did not quit within 20 s of yt_quit.txt");
    DWORD code = 99;
    GetExitCodeProcess(process.get(), &code);
    process.reset();
    if (code != 0) fail("streamgate: ended with code " + std::to_string(code) + " after yt_quit.txt");
    if (reading) drainPlayer();
    streaming = false;
    if (existsW(at(L"yt_port.txt")) || existsW(at(L"yt_quit.txt")) || existsW(at(L"yt_stream.mp3")))
      fail("streamgate: yt_port.txt, yt_quit.txt or yt_stream.mp3 left after it quit");
    step("streamgate: its tools end with it");
    for (int i = 0; i < 500 && toolProcesses() > 0; ++i) Sleep(10);
    if (toolProcesses() != 0) fail("streamgate: a yt-dlp or ffmpeg stand-in outlived the relay");
  }

  // Every loop of the game: the heartbeat, and the player reads what has arrived.
  void tick() {
    if (!process) return;
    Doing doing("streamgate: the player reads");
    if (!stillRunning()) return;
    keepAlive();
    if (player && readPlayer(0) && player && then != Then::ReadToEnd && !closingExpected && bodySeen() >= leaveAt)
      carryOn();
  }

  // One of the game's moves, at a random moment.
  void act() {
    Doing doing("streamgate: the game's move");
    if (!process) return start();
    if (!stillRunning() || player) return;
    const int move = pick(0, 19);
    const bool mayQuit = quietPointsLeft == 0;
    if (streaming) {
      if (move < 12) {
        static const Then kThens[] = {Then::ReadToEnd, Then::ReadToEnd, Then::Leave, Then::NewRequest, Then::StopFile, Then::Quit};
        Then next = kThens[pick(0, 5)];
        if (next == Then::Quit && !mayQuit) next = Then::ReadToEnd;
        connectPlayer(next);
      } else if (move < 15) {
        ++replaced;
        request(pickKind());
      } else if (move < 17) {
        ++stopped;
        writeControl(at(L"yt_stop.txt"), "stop");
        waitStopped();
      } else if (move < 18 && mayQuit) {
        quit();
      }
      return;
    }
    if (move < 12) request(pickKind());
    else if (move < 14) request(Kind::Refused);
    else if (move < 16) probeNoStream();
    else if (move < 18 && mayQuit) quit();
  }

  // A quiet point: the relay runs with nothing playing and no player connected, so its
  // figures and the game's are taken in the same state each time.
  void quiet() {
    Doing doing("streamgate: quiet");
    if (process && stillRunning()) {
      if (player) {
        closingExpected = true;
        player.reset();
      }
      writeControl(at(L"yt_stop.txt"), "stop");
      waitStopped();
    }
    if (!process) start();
    if (quietPointsLeft > 0) --quietPointsLeft;
  }

  void sample(double at) {
    if (!process) return;
    Doing doing("streamgate: sampling");
    const ChildFigures f = measureChild(process.get(), processId);
    samples.push_back({life, at, f});
    std::printf("  relay   life %d: handles %5lld  private %8lld KB  threads %3lld\n", life,
                static_cast<long long>(f.handles), static_cast<long long>(f.privateBytes / 1024),
                static_cast<long long>(f.threads));
  }

  void finish() {
    if (process) {
      Doing doing("streamgate: quitting at the end");
      player.reset();
      quit();
    }
    WSACleanup();
  }

  // Growth while the relay runs, summed over its lives: in each life sampled at three
  // quiet points or more, from the second sample (the first is the life's warm-up) to
  // the last.
  void report(int64_t boundHandles, int64_t boundThreads, int64_t boundPrivateKb) {
    std::printf("streamgate: %d starts, %d requests (%d refused), %d streams read to the end, %d left early, %d replaced "
                "by a new request, %d stopped, %d connections while nothing played, %.1f MB read\n",
                starts, requests, refusals, streamsRead, leftEarly, replaced, stopped, probes,
                static_cast<double>(bytesRead) / 1e6);
    double seconds = 0;
    ChildFigures growth;
    int lives = 0;
    for (size_t i = 0; i < samples.size();) {
      size_t end = i;
      while (end < samples.size() && samples[end].life == samples[i].life) ++end;
      if (end - i >= 3) {
        const Sample& first = samples[i + 1];
        const Sample& last = samples[end - 1];
        seconds += last.at - first.at;
        growth.handles += last.figures.handles - first.figures.handles;
        growth.threads += last.figures.threads - first.figures.threads;
        growth.privateBytes += last.figures.privateBytes - first.figures.privateBytes;
        ++lives;
      }
      i = end;
    }
    if (lives == 0) return fail("streamgate: no life of the relay was sampled at three quiet points");
    const double hours = seconds / 3600.0;
    std::printf("streamgate's growth while it ran, over %.1f s in %d lives:\n", seconds, lives);
    const struct {
      const char* name;
      double growth;
      int64_t bound;
    } rows[] = {{"handles", static_cast<double>(growth.handles), boundHandles},
                {"private KB", static_cast<double>(growth.privateBytes) / 1024, boundPrivateKb},
                {"threads", static_cast<double>(growth.threads), boundThreads}};
    for (const auto& row : rows) {
      std::printf("  relay %-12s %+10.0f  (%+.0f per hour)  bound %lld\n", row.name, row.growth,
                  hours > 0 ? row.growth / hours : 0, static_cast<long long>(row.bound));
      if (row.growth > static_cast<double>(row.bound)) fail(std::string("streamgate's ") + row.name + " grew beyond the bound");
    }
  }
};

// ---- the game -------------------------------------------------------------------

void leaveWindowsUnmanaged() {
  // Without a window manager Wine waits about 2 s after a window is destroyed unless
  // the program's windows are unmanaged.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\soak_host.exe\\X11 Driver", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    static constexpr wchar_t kNo[] = L"N";
    RegSetValueExW(key, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(kNo), sizeof(kNo));
    RegCloseKey(key);
  }
}

bool prepareFiles() {
  const auto tone = toneWav(44100, 2, 440, 0.5);
  std::string book;
  for (int i = 0; i < 400; ++i) book += "Line " + std::to_string(i) + " of the soak book.\r\n";
  return writeFile("soak_tone.wav", tone.data(), tone.size()) && writeText("soak_book.txt", book) &&
         writeFile("soak_model.bin", kModelBytes, sizeof kModelBytes - 1);
}

struct Options {
  double seconds = 60;
  unsigned seed = 1;
  std::vector<std::string> noStop;
  int64_t boundHandles = 8;
  int64_t boundPrivateKb = 4096;
  int64_t boundThreads = 0;
  // A reader left open by an unload without hr_reader_close lives until the next load.
  int64_t boundWindows = 0;
  std::string probe;
  int cycles = 16;
  bool noWinmm = false;
  // Where private memory grew, printed at every sample rather than only at the end.
  bool memoryMapEachSample = false;
  // What a probe's cycles may leave in malloc's heap after the fourth.
  int64_t boundMallocBytes = 256;
  // How long the process may take to end after its run before the exit watcher ends it.
  double exitGrace = 30;
  // A DLL of the host's folder loaded for the whole run and never freed: what a library
  // still loaded at exit does there.
  std::wstring keepLoaded;
  std::string only;
  // streamgate's own figures while it runs (see Relay::report).
  int64_t boundRelayHandles = 4;
  int64_t boundRelayThreads = 0;
  int64_t boundRelayPrivateKb = 1024;
};

bool listedIn(const std::string& list, const char* name) {
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    if (list.compare(start, comma - start, name) == 0) return true;
    start = comma + 1;
  }
  return false;
}

bool listed(const Options& options, const char* name) {
  for (const std::string& entry : options.noStop)
    if (entry == name || entry == "all") return true;
  return false;
}

void printFigures(const char* label, const Figures& f) {
  std::printf("%-9s t=%7.1f s  handles %5lld  private %8lld KB  threads %3lld  gdi %4lld  user %4lld  windows %3lld\n",
              label, f.at, static_cast<long long>(f.handles), static_cast<long long>(f.privateBytes / 1024),
              static_cast<long long>(f.threads), static_cast<long long>(f.gdi), static_cast<long long>(f.user),
              static_cast<long long>(f.windows));
}

// Threads end asynchronously after a stop export returns: wait up to 3 s for the count
// to come back down to the baseline before sampling.
Figures settleAndMeasure(double at, int64_t baselineThreads) {
  for (int i = 0; i < 30 && baselineThreads >= 0 && countThreads() > baselineThreads; ++i) Sleep(100);
  Sleep(200);
  return measure(at);
}

// Least-squares slope of a figure over the samples, per hour.
double slopePerHour(const std::vector<Figures>& samples, int64_t Figures::*field) {
  if (samples.size() < 2) return 0;
  double mt = 0, mv = 0;
  for (const Figures& f : samples) {
    mt += f.at;
    mv += static_cast<double>(f.*field);
  }
  mt /= static_cast<double>(samples.size());
  mv /= static_cast<double>(samples.size());
  double num = 0, den = 0;
  for (const Figures& f : samples) {
    num += (f.at - mt) * (static_cast<double>(f.*field) - mv);
    den += (f.at - mt) * (f.at - mt);
  }
  return den > 0 ? num / den * 3600.0 : 0;
}

int soak(const Options& options) {
  rng.seed(options.seed);
  Space space;
  Pace pace;
  Scribe scribe;
  Keybed keybed(true);
  Pager pager;
  struct Entry {
    Library* library;
    const char* name;
    bool (*start)(Library*);
    void (*act)(Library*);
    void (*end)(Library*, bool);
  };
  const Entry entries[] = {
      {&space, "space", [](Library* l) { return static_cast<Space*>(l)->start(); },
       [](Library* l) { static_cast<Space*>(l)->act(); }, [](Library* l, bool s) { static_cast<Space*>(l)->end(s); }},
      {&pace, "pace", [](Library* l) { return static_cast<Pace*>(l)->start(); },
       [](Library* l) { static_cast<Pace*>(l)->act(); }, [](Library* l, bool s) { static_cast<Pace*>(l)->end(s); }},
      {&scribe, "scribe", [](Library* l) { return static_cast<Scribe*>(l)->start(); },
       [](Library* l) { static_cast<Scribe*>(l)->act(); }, [](Library* l, bool s) { static_cast<Scribe*>(l)->end(s); }},
      {&keybed, "keybed", [](Library* l) { return static_cast<Keybed*>(l)->start(); },
       [](Library* l) { static_cast<Keybed*>(l)->act(); }, [](Library* l, bool s) { static_cast<Keybed*>(l)->end(s); }},
      {&pager, "pager", [](Library* l) { return static_cast<Pager*>(l)->start(); },
       [](Library* l) { static_cast<Pager*>(l)->act(); }, [](Library* l, bool s) { static_cast<Pager*>(l)->end(s); }},
  };

  Taper taper;
  const bool recorder = taper.available();
  Relay relay;
  const bool relayed = (options.only.empty() || listedIn(options.only, "relay")) && relay.available();
  const auto started = Clock::now();
  constexpr int kScenesPerQuietPoint = 5;
  constexpr int kWarmUpQuietPoints = 2;
  std::vector<Figures> samples;
  int64_t baselineThreads = -1;
  std::vector<ULONG_PTR> baselineHandles;
  MemoryMap baselineMemory;
  int scenes = 0, unloads = 0, unstoppedUnloads = 0, quietPoints = 0;
  bool stopping = false;

  while (!stopping) {
    // A loaded machine makes scenes longer: the run goes on (up to three times as long)
    // until its last quiet point is the second sample after warm-up.
    stopping = secondsSince(started) >= options.seconds &&
               (!samples.empty() || secondsSince(started) >= 3 * options.seconds);
    ++scenes;
    const bool quiet = stopping || scenes % kScenesPerQuietPoint == 0;
    if (!stopping) {
      for (const Entry& e : entries)
        if (!e.library->started && chance(0.7) && (options.only.empty() || listedIn(options.only, e.name))) {
          if (!e.start(e.library) && e.library->module) e.library->unload();
        }
      const double length = pickFloat(1.0f, 4.0f);
      const auto sceneStart = Clock::now();
      while (secondsSince(sceneStart) < length) {
        {
          Doing doing("qv_pager: hr_reader_poll");
          if (pager.started) pager.pump();
        }
        if (relayed) {
          relay.tick();
          if (chance(0.08)) relay.act();
        }
        const int which = pick(0, static_cast<int>(std::size(entries)));
        if (which == static_cast<int>(std::size(entries))) {
          // Now and then the game starts or stops a recording of itself.
          if (recorder && options.only.empty() && chance(0.3)) taper.process ? taper.stop() : taper.start();
        } else if (entries[which].library->started) {
          entries[which].act(entries[which].library);
        }
        Sleep(static_cast<DWORD>(pick(5, 40)));
      }
    }
    for (const Entry& e : entries) {
      if (!e.library->started || (!quiet && !chance(0.5))) continue;
      const bool callStop = !listed(options, e.name) || chance(0.5);
      e.end(e.library, callStop);
      ++unloads;
      if (!callStop) ++unstoppedUnloads;
    }
    if (!quiet) continue;
    taper.stop();
    if (relayed) relay.quiet();

    ++quietPoints;
    Doing doing("sampling");
    const Figures f = settleAndMeasure(secondsSince(started), baselineThreads);
    if (quietPoints <= kWarmUpQuietPoints) {
      printFigures("warm-up", f);
      if (relayed) relay.sample(f.at);
      continue;
    }
    if (samples.empty()) {
      baselineThreads = f.threads;
      baselineHandles = ownHandles();
      baselineMemory = mapMemory();
    }
    printFigures(samples.empty() ? "baseline" : "sample", f);
    if (options.memoryMapEachSample && !samples.empty()) printMemoryGrowth(baselineMemory, mapMemory());
    samples.push_back(f);
    if (relayed) relay.sample(f.at);
  }
  if (relayed) relay.finish();

  std::printf("%d scenes, %d unloads (%d without the stop export), loads: space %d, pace %d, scribe %d, keybed %d, "
              "pager %d; mixes saved %d, dictations %d, books %d, game recordings %d\n",
              scenes, unloads, unstoppedUnloads, space.loads, pace.loads, scribe.loads, keybed.loads, pager.loads,
              pace.saves, scribe.recordings, pager.books, taper.recordings);
  if (!options.noStop.empty())
    std::printf("loaded again after an unload without the stop export, with its work live: qv_space %d and qv_pace %d "
                "times (started afresh), qv_scribe %d times (its recording found and cancelled)\n",
                space.restarts, pace.restarts, scribe.recordingsFoundAfterReload);
  if (samples.size() < 2) {
    fail("too short a run for two samples after warm-up");
    return 1;
  }
  const Figures& first = samples.front();
  const Figures& last = samples.back();
  const double hours = (last.at - first.at) / 3600.0;
  struct Row {
    const char* name;
    int64_t Figures::*field;
    double scale;
    int64_t bound;
  };
  const Row rows[] = {{"handles", &Figures::handles, 1, options.boundHandles},
                      {"private KB", &Figures::privateBytes, 1.0 / 1024, options.boundPrivateKb},
                      {"threads", &Figures::threads, 1, options.boundThreads},
                      {"GDI objects", &Figures::gdi, 1, 0},
                      {"USER objects", &Figures::user, 1, 0},
                      {"windows", &Figures::windows, 1, options.boundWindows}};
  std::printf("growth over %.1f s after warm-up (%zu samples):\n", last.at - first.at, samples.size());
  for (const Row& row : rows) {
    const double growth = static_cast<double>(last.*row.field - first.*row.field) * row.scale;
    std::printf("  %-12s %+10.0f  (%+.0f per hour; fitted %+.0f per hour)  bound %lld\n", row.name, growth,
                hours > 0 ? growth / hours : 0, slopePerHour(samples, row.field) * row.scale,
                static_cast<long long>(row.bound));
    if (growth > static_cast<double>(row.bound)) fail(std::string(row.name) + " grew beyond the bound");
  }
  // What the handles that appeared since the baseline are, to tell whose they are. Under
  // the watchdog, as every step that asks the system about what the libraries hold.
  Doing doing("the end report");
  std::map<std::wstring, int> grown;
  for (ULONG_PTR h : ownHandles())
    if (std::find(baselineHandles.begin(), baselineHandles.end(), h) == baselineHandles.end()) ++grown[describeHandle(h)];
  for (const auto& [what, count] : grown) std::printf("  handle value new since the baseline: %3d x %ls\n", count, what.c_str());
  if (relayed) relay.report(options.boundRelayHandles, options.boundRelayThreads, options.boundRelayPrivateKb);
  std::printf("private memory since the baseline, by where it lies:\n");
  printMemoryGrowth(baselineMemory, mapMemory());
  if (relayed)
    std::printf("  (the host's copy of the relay's sound: %zu bytes at %#llx)\n", relay.sound.capacity(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(relay.sound.data())));
  return failures ? 1 : 0;
}

// ---- the end of the process -------------------------------------------------------

// Function names of an image, read from its file: the COFF symbol table (the test builds
// of the libraries keep theirs, and with them winpthreads' and libstdc++'s) and the
// export table (Wine's own DLLs), by address in the image. Read from the file, not from
// the process: the dump runs from another process while the hung one may hold any lock.
struct ImageSymbols {
  std::vector<std::pair<uint32_t, std::string>> byAddress;  // sorted

  std::string nameAt(uint32_t rva) const {
    auto after = std::upper_bound(byAddress.begin(), byAddress.end(), rva,
                                  [](uint32_t a, const std::pair<uint32_t, std::string>& s) { return a < s.first; });
    if (after == byAddress.begin()) return "";
    --after;
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%x", rva - after->first);
    return "!" + after->second + offset;
  }
};

ImageSymbols symbolsOf(const std::wstring& path) {
  ImageSymbols symbols;
  qv::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart > (256 << 20)) return symbols;
  std::vector<unsigned char> bytes(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size())
    return symbols;
  auto at = [&](size_t offset, size_t count) -> const unsigned char* {
    return offset <= bytes.size() && count <= bytes.size() - offset ? bytes.data() + offset : nullptr;
  };
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
  if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return symbols;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(static_cast<size_t>(dos->e_lfanew), sizeof(IMAGE_NT_HEADERS64)));
  if (!nt || nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return symbols;
  const size_t sectionCount = nt->FileHeader.NumberOfSections;
  const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      at(static_cast<size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader,
         sectionCount * sizeof(IMAGE_SECTION_HEADER)));
  if (!sections) return symbols;
  auto fileOffset = [&](uint32_t rva) -> size_t {
    for (size_t i = 0; i < sectionCount; ++i)
      if (rva >= sections[i].VirtualAddress && rva < sections[i].VirtualAddress + sections[i].SizeOfRawData)
        return rva - sections[i].VirtualAddress + sections[i].PointerToRawData;
    return SIZE_MAX;
  };
  auto demangled = [](const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text ? text : name;
    std::free(text);
    return result;
  };
  const size_t table = nt->FileHeader.PointerToSymbolTable;
  const size_t symbolCount = nt->FileHeader.NumberOfSymbols;
  const size_t strings = table + symbolCount * IMAGE_SIZEOF_SYMBOL;
  for (size_t i = 0; table && i < symbolCount; ++i) {
    const auto* symbol = reinterpret_cast<const IMAGE_SYMBOL*>(at(table + i * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL));
    if (!symbol) break;
    const bool function = (symbol->Type & 0x30) == 0x20;
    if (function && symbol->SectionNumber > 0 && static_cast<size_t>(symbol->SectionNumber) <= sectionCount &&
        (symbol->StorageClass == IMAGE_SYM_CLASS_EXTERNAL || symbol->StorageClass == IMAGE_SYM_CLASS_STATIC)) {
      std::string name;
      if (symbol->N.Name.Short) {
        name.assign(reinterpret_cast<const char*>(symbol->N.ShortName), strnlen(reinterpret_cast<const char*>(symbol->N.ShortName), 8));
      } else if (const unsigned char* text = at(strings + symbol->N.Name.Long, 1)) {
        name.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), bytes.data() + bytes.size() - text));
      }
      symbols.byAddress.emplace_back(sections[symbol->SectionNumber - 1].VirtualAddress + symbol->Value, demangled(name));
    }
    i += symbol->NumberOfAuxSymbols;
  }
  const IMAGE_DATA_DIRECTORY& exports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(at(fileOffset(exports.VirtualAddress), sizeof(IMAGE_EXPORT_DIRECTORY)));
  if (exports.VirtualAddress && directory) {
    const auto* functions = reinterpret_cast<const uint32_t*>(at(fileOffset(directory->AddressOfFunctions), directory->NumberOfFunctions * 4ull));
    const auto* names = reinterpret_cast<const uint32_t*>(at(fileOffset(directory->AddressOfNames), directory->NumberOfNames * 4ull));
    const auto* ordinals = reinterpret_cast<const uint16_t*>(at(fileOffset(directory->AddressOfNameOrdinals), directory->NumberOfNames * 2ull));
    for (DWORD i = 0; functions && names && ordinals && i < directory->NumberOfNames; ++i) {
      if (ordinals[i] >= directory->NumberOfFunctions) continue;
      const uint32_t rva = functions[ordinals[i]];
      // A forwarder's entry points at its text inside the export directory.
      if (rva >= exports.VirtualAddress && rva < exports.VirtualAddress + exports.Size) continue;
      const size_t name = fileOffset(names[i]);
      if (const unsigned char* text = at(name, 1))
        symbols.byAddress.emplace_back(rva, std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), bytes.size() - name)));
    }
  }
  std::sort(symbols.byAddress.begin(), symbols.byAddress.end());
  return symbols;
}

// "module!function+offset" for a code address of a process, from its module list.
struct Symbolizer {
  HANDLE process;
  std::vector<ModuleRange> modules;
  std::map<uintptr_t, ImageSymbols> symbols;  // by module base, read when first needed

  explicit Symbolizer(HANDLE p) : process(p), modules(modulesOf(p)) {}

  // Empty for an address in no module.
  std::string name(uint64_t address) {
    for (const ModuleRange& m : modules) {
      if (address < m.base || address >= m.end) continue;
      auto found = symbols.find(m.base);
      if (found == symbols.end()) {
        wchar_t path[MAX_PATH] = L"";
        GetModuleFileNameExW(process, reinterpret_cast<HMODULE>(m.base), path, MAX_PATH);
        found = symbols.emplace(m.base, symbolsOf(path)).first;
      }
      const auto rva = static_cast<uint32_t>(address - m.base);
      std::string text(m.name.begin(), m.name.end());
      const std::string function = found->second.nameAt(rva);
      if (!function.empty()) return text + function;
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%x", rva);
      return text + offset;
    }
    return "";
  }
};

// Every thread of a process but `skip`: where it started, where it is now, and the code
// addresses found on the top of its stack (return addresses, most of them), each named by
// the function it lies in, so that a thread blocked in a wait names the library and the
// call that waits. From another process this needs nothing the watched one holds; a
// thread whose context cannot be read within 2 s (Wine suspends a thread by a signal it
// takes only outside its own critical sections) is named as such and passed over.
void printThreads(HANDLE process, DWORD processId, DWORD skip) {
  const auto queryThread = ntdll<NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG)>("NtQueryInformationThread");
  Symbolizer symbolizer(process);
  auto where = [&](uint64_t address) {
    const std::string name = symbolizer.name(address);
    return name.empty() ? std::string("?") : name;
  };
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != processId || entry.th32ThreadID == skip) continue;
    const HANDLE thread =
        OpenThread(THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
    if (!thread) {
      std::printf("  thread %lu: cannot be opened\n", static_cast<unsigned long>(entry.th32ThreadID));
      continue;
    }
    void* start = nullptr;
    queryThread(thread, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr);
    std::string line = "  thread " + std::to_string(entry.th32ThreadID) + ": started at " +
                       where(reinterpret_cast<uintptr_t>(start));
    // Suspended, read and resumed on a thread of its own with nothing allocated between:
    // in this process a suspended thread may hold the heap's lock.
    struct ContextRead {
      HANDLE thread;
      HANDLE process;
      CONTEXT context;
      BOOL ok;
      SIZE_T stackBytes;
      uint64_t stack[1024];
    };
    auto* read = new ContextRead{thread, process, {}, FALSE, 0, {}};
    read->context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    const HANDLE reader = CreateThread(
        nullptr, 0,
        [](void* parameter) -> DWORD {
          auto* r = static_cast<ContextRead*>(parameter);
          if (SuspendThread(r->thread) == static_cast<DWORD>(-1)) return 0;
          r->ok = GetThreadContext(r->thread, &r->context);
          if (r->ok)
            ReadProcessMemory(r->process, reinterpret_cast<const void*>(r->context.Rsp), r->stack, sizeof r->stack,
                              &r->stackBytes);
          ResumeThread(r->thread);
          return 0;
        },
        read, 0, nullptr);
    if (reader && WaitForSingleObject(reader, 2000) == WAIT_OBJECT_0) {
      if (read->ok) {
        line += ", now at " + where(read->context.Rip) + "; on its stack:";
        int shown = 0;
        for (size_t i = 0; i < read->stackBytes / sizeof(uint64_t) && shown < 16; ++i) {
          const std::string name = symbolizer.name(read->stack[i]);
          if (!name.empty()) {
            line += " " + name;
            ++shown;
          }
        }
      }
      CloseHandle(thread);
      delete read;
    } else if (reader) {
      // The reader, its block and the thread's handle are left to the process's end.
      line += ", its context did not come within 2 s";
    } else {
      CloseHandle(thread);
      delete read;
    }
    if (reader) CloseHandle(reader);
    std::printf("%s\n", line.c_str());
  }
  CloseHandle(snapshot);
}

// The host's own child processes still running at the end (a recorder that was never
// stopped): named, and ended so that they do not outlive the run and hold its output.
int endLeftChildren() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int left = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
    const HANDLE child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    // The exit watcher ends by itself with this process.
    if (!child || WaitForSingleObject(child, 0) == WAIT_OBJECT_0 || exitWatcherId == entry.th32ProcessID) {
      if (child) CloseHandle(child);
      continue;
    }
    char name[MAX_PATH * 2];
    std::snprintf(name, sizeof name, "%ls (%lu)", entry.szExeFile, static_cast<unsigned long>(entry.th32ProcessID));
    // Wine starts its desktop process (explorer.exe) from the first process of a
    // prefix's session that needs the desktop, with that process's output as its own; it
    // lives while any process uses the desktop. Not ours to end: others use it.
    if (GetFileAttributesW((hostFolder() + entry.szExeFile).c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::printf("note: %s, started by this process, runs on with this process's output\n", name);
      CloseHandle(child);
      continue;
    }
    fail(std::string("a child process left running at the end of the run, now ended: ") + name);
    TerminateProcess(child, 4);
    CloseHandle(child);
    ++left;
  }
  CloseHandle(snapshot);
  return left;
}

// A copy of this program that waits for this process to end once its run is over, and,
// when it has not ended within the grace time (a library's DLL_PROCESS_DETACH waiting for
// a thread the exit already killed, say), prints what is still there and ends it with 4:
// a hang at exit fails loudly instead of holding the test until its timeout. It has to be
// another process: ExitProcess ends every other thread of this one before it detaches
// the libraries.
// A copy of this program with `arguments`, inheriting only the handles listed (and its
// output, the console's standard handles); an empty PROCESS_INFORMATION when it could
// not start.
PROCESS_INFORMATION startCopyOfThisProgram(const std::wstring& arguments, HANDLE inherited[], size_t count) {
  PROCESS_INFORMATION info{};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list;
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return info;
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE), nullptr,
                                nullptr)) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path) + L"\" " + arguments;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info))
      info = PROCESS_INFORMATION{};
  }
  DeleteProcThreadAttributeList(list);
  return info;
}

void startExitWatcher(double graceSeconds) {
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                       SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ |
                           PROCESS_VM_OPERATION,
                       TRUE, 0))
    return;
  const PROCESS_INFORMATION info = startCopyOfThisProgram(
      L"--watch-exit " + std::to_wstring(reinterpret_cast<uintptr_t>(self)) + L" --exit-grace " + std::to_wstring(graceSeconds),
      &self, 1);
  if (info.hProcess) {
    exitWatcherId = info.dwProcessId;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  CloseHandle(self);
}

int watchExit(uintptr_t handleValue, double graceSeconds) {
  const HANDLE host = reinterpret_cast<HANDLE>(handleValue);
  if (WaitForSingleObject(host, static_cast<DWORD>(graceSeconds * 1000)) != WAIT_TIMEOUT) return 0;
  std::printf("HANG AT EXIT: the soak host has not ended %.0f s after its run; what it still runs:\n", graceSeconds);
  printThreads(host, GetProcessId(host), 0);
  TerminateProcess(host, 4);
  return 4;
}

// ---- one library's short cycle, for finding where handles go ----------------------

int probe(const Options& options) {
  // One library kept started while emitters come and go: what each use leaves behind.
  static Space kept;
  if (options.probe.rfind("space-emitters-", 0) == 0 && !kept.start()) return 1;
  ToolMap<ULONG_PTR, bool> atFourth;  // outside malloc's heap, which the cycle measures
  int threadsAtFourth = 0;
  DWORD tlsIndexAtFourth = 0;
  int64_t privateAtFourth = 0;
  int64_t mallocBusyAtFourth = 0;
  MemoryMap memoryAtFourth;
  for (int cycle = 1; cycle <= options.cycles; ++cycle) {
    // Under the watchdog: a cycle that does not end fails in 60 s, naming where each thread is.
    Doing doing("an unload cycle");
    if (options.probe == "space") {
      Space space;
      if (space.start()) {
        const int id = space.create();
        const auto wav = toneWav(48000, 1, 440, 0.5);
        space.loadMemory(id, wav.data(), static_cast<int32_t>(wav.size()));
        space.play(id, 1);
        Sleep(100);
        space.end(true);
      }
    } else if (options.probe.rfind("space-emitters-", 0) == 0) {
      const bool fromFile = options.probe == "space-emitters-file";
      std::vector<int> ids;
      for (int i = 0; i < 20; ++i) {
        const int id = kept.create();
        if (fromFile) {
          writeText(QV_SPACE_FILE_PATH_FILE, i % 2 ? "soak_tone.wav" : "soak_tone.ogg");
          kept.loadSound(id);
        } else {
          const auto wav = toneWav(48000, 1, 440, 0.5);
          kept.loadMemory(id, wav.data(), static_cast<int32_t>(wav.size()));
        }
        kept.play(id, 1);
        ids.push_back(id);
      }
      Sleep(300);
      for (int id : ids) kept.destroy(id);
    } else if (options.probe == "space-scene" || options.probe == "space-scene-destroy") {
      // A scene's worth: sounds from memory and files playing with reverb, then shut down
      // with them still there (or destroyed first), and unloaded.
      Space space;
      if (space.start()) {
        for (int i = 0; i < 12; ++i) {
          const int id = space.create();
          if (i % 3 == 0) {
            writeText(QV_SPACE_FILE_PATH_FILE, i % 2 ? "soak_tone.wav" : "soak_tone.ogg");
            space.loadSound(id);
          } else {
            const auto wav = toneWav(44100, 2, 300 + 50 * i, 0.7);
            space.loadMemory(id, wav.data(), static_cast<int32_t>(wav.size()));
          }
          space.setPos(id, static_cast<float>(i) - 6, 2, 0);
          space.play(id, 1);
          space.emitters.push_back(id);
        }
        space.setReverb(0.3f, 0.5f, 0.5f);
        Sleep(500);
        if (options.probe == "space-scene") space.emitters.clear();
        space.end(true);
      }
    } else if (options.probe == "pace") {
      Pace pace;
      if (pace.start()) {
        const auto wav = toneWav(44100, 2, 440, 0.5);
        const int h = pace.loadMemory(wav.data(), static_cast<int32_t>(wav.size()));
        pace.freeStream(h);
        pace.mixBegin(500);
        pace.mixFree();
        pace.end(true);
      }
    } else if (options.probe == "pace-load") {
      Pace pace;
      if (pace.load()) pace.unload();
    } else if (options.probe == "scribe") {
      Scribe scribe;
      if (scribe.start()) {
        Scribe::config("soak_missing_model.bin", 1000, kModelDigest);
        scribe.verify();
        scribe.waitFor(QV_SCRIBE_STATE_FAILED, QV_SCRIBE_STATE_FAILED);
        scribe.end(true);
      }
    } else if (options.probe == "scribe-session") {
      // A dictation's worth: the model loaded, a recording from the monitor finished and
      // transcribed, so the worker waits for commands and the microphone's thread runs.
      Scribe scribe;
      if (scribe.start()) {
        Scribe::config("soak_model.bin", sizeof kModelBytes - 1, kModelDigest);
        scribe.prepare();
        scribe.waitFor(QV_SCRIBE_STATE_IDLE, QV_SCRIBE_STATE_FAILED);
        if (scribe.begin(1) == 0 && scribe.waitFor(QV_SCRIBE_STATE_RECORDING, QV_SCRIBE_STATE_FAILED)) {
          Sleep(200);
          scribe.finish();
          scribe.waitFor(QV_SCRIBE_STATE_DONE, QV_SCRIBE_STATE_FAILED);
        }
        scribe.end(true);
      }
    } else if (options.probe == "scribe-load") {
      Scribe scribe;
      if (scribe.load()) scribe.unload();
    } else if (options.probe == "keybed") {
      Keybed keybed;
      if (keybed.start()) {
        keybed.act();
        keybed.end(true);
      }
    } else if (options.probe == "pager") {
      Pager pager;
      if (pager.start()) {
        pager.act();
        pager.pump();
        pager.end(true);
      }
    } else if (options.probe == "relay") {
      // The relay started, one stream read to its end, and quit: what each run of the
      // child leaves in the game's process.
      static Relay relay;
      static const bool found = relay.available();
      if (!found) {
        std::printf("no streamgate.exe in tools\\lib under the working folder\n");
        return 2;
      }
      Doing doing("streamgate: one run");
      relay.start();
      if (relay.process) relay.request(Relay::Kind::Local);
      if (relay.streaming) {
        relay.connectPlayer(Relay::Then::ReadToEnd);
        for (const auto begun = Clock::now(); relay.player && secondsSince(begun) < 20;) relay.readPlayer(50);
        if (relay.player) relay.relayFail("the stream did not end within 20 s");
      }
      if (relay.process) relay.quit();
    } else if (options.probe == "recorder-left") {
      // The game's mistake the end of the run must catch: a recording never stopped.
      static Taper left;
      left.start();
    } else if (options.probe.rfind("file:", 0) == 0) {
      // Any DLL in the host's folder, loaded and unloaded: the same cycle on a minimal DLL.
      const std::wstring name(options.probe.begin() + 5, options.probe.end());
      Library library{name.c_str()};
      if (library.load()) {
        // A minimal DLL's one export, "use", runs what the cycle is about.
        if (auto use = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)(void)>(GetProcAddress(library.module, "use"))))
          use();
        library.unload();
      }
    } else {
      std::printf("unknown library %s\n", options.probe.c_str());
      return 2;
    }
    Sleep(200);
    const int64_t mallocBusyAtLast = mallocHeapBusy();
    const std::vector<ULONG_PTR> handles = ownHandles();
    const DWORD tlsIndex = nextTlsIndex();
    std::printf("cycle %2d: handles %zu, threads %d, private %lld KB, next TLS index %lu\n", cycle, handles.size(),
                countThreads(), static_cast<long long>(privateCommitted() / 1024), static_cast<unsigned long>(tlsIndex));
    if (cycle == 4) tlsIndexAtFourth = tlsIndex;
    if (cycle == options.cycles && options.cycles > 10 && tlsIndex > tlsIndexAtFourth + 1)
      fail(std::to_string(tlsIndex - tlsIndexAtFourth) + " TLS indexes more taken than after the fourth cycle");
    if (cycle == 4) {
      for (ULONG_PTR h : handles) atFourth[h] = true;
      threadsAtFourth = countThreads();
      privateAtFourth = privateCommitted();
      mallocBusyAtFourth = mallocBusyAtLast;
      memoryAtFourth = mapMemory();
    }
    if (cycle == options.cycles) {
      std::map<std::wstring, int> grown;
      for (ULONG_PTR h : handles)
        if (!atFourth.count(h)) ++grown[describeHandle(h)];
      for (const auto& [what, count] : grown) std::printf("  new since cycle 4: %3d x %ls\n", count, what.c_str());
      // Wine now and then makes one object of its own for good on the way (the wait
      // object of a lock first contended): two handles are allowed, which a leak of even
      // one handle a cycle passes after seven cycles.
      if (options.cycles > 10 && handles.size() > atFourth.size() + 2)
        fail(std::to_string(handles.size() - atFourth.size()) + " handles more than after the fourth cycle");
      if (options.cycles > 4 && countThreads() > threadsAtFourth) fail("threads more than after the fourth cycle");
      // 64 KB: a DLL's runtime left behind on each cycle is more than that in two.
      const int64_t grownKb = (privateCommitted() - privateAtFourth) / 1024;
      if (options.cycles > 10 && grownKb > 64) fail(std::to_string(grownKb) + " KB of private memory more than after the fourth cycle");
      // Measured before this cycle's report allocated anything; 256 bytes leave room for a
      // one-off, not for a block on every cycle.
      std::printf("  malloc's heap holds %+lld bytes more than after the fourth cycle\n",
                  static_cast<long long>(mallocBusyAtLast - mallocBusyAtFourth));
      if (options.cycles > 10 && mallocBusyAtLast - mallocBusyAtFourth > options.boundMallocBytes)
        fail(std::to_string(mallocBusyAtLast - mallocBusyAtFourth) + " bytes more held in malloc's heap than after the fourth cycle");
      std::printf("private memory since the fourth cycle, by where it lies:\n");
      printMemoryGrowth(memoryAtFourth, mapMemory());
    }
  }
  return failures ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  SetUnhandledExceptionFilter(onCrash);
  Options options;
  uintptr_t watchedHost = 0, hungHost = 0, hangSignal = 0;
  DWORD skipThread = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring key = argv[i];
    const std::wstring value = argv[i + 1];
    const std::string narrow(value.begin(), value.end());
    if (key == L"--seconds") options.seconds = std::wcstod(value.c_str(), nullptr);
    else if (key == L"--seed") options.seed = static_cast<unsigned>(std::wcstoul(value.c_str(), nullptr, 10));
    else if (key == L"--bound-handles") options.boundHandles = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--bound-private-kb") options.boundPrivateKb = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--bound-threads") options.boundThreads = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--bound-windows") options.boundWindows = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--bound-relay-handles") options.boundRelayHandles = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--bound-relay-threads") options.boundRelayThreads = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--bound-relay-private-kb") options.boundRelayPrivateKb = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--probe") options.probe = narrow;
    else if (key == L"--only") options.only = narrow;
    else if (key == L"--no-winmm") options.noWinmm = value == L"1";
    else if (key == L"--memory-map") options.memoryMapEachSample = value == L"1";
    else if (key == L"--exit-grace") options.exitGrace = std::wcstod(value.c_str(), nullptr);
    else if (key == L"--bound-malloc-bytes") options.boundMallocBytes = std::wcstoll(value.c_str(), nullptr, 10);
    else if (key == L"--watch-exit") watchedHost = std::wcstoull(value.c_str(), nullptr, 10);
    else if (key == L"--dump-on-hang") hungHost = std::wcstoull(value.c_str(), nullptr, 10);
    else if (key == L"--hang-signal") hangSignal = std::wcstoull(value.c_str(), nullptr, 10);
    else if (key == L"--skip-thread") skipThread = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    else if (key == L"--hang-seconds") hangLimitMs.store(static_cast<int64_t>(std::wcstod(value.c_str(), nullptr) * 1000));
    else if (key == L"--keep-loaded") options.keepLoaded = value;
    else if (key == L"--cycles") options.cycles = static_cast<int>(std::wcstol(value.c_str(), nullptr, 10));
    else if (key == L"--no-stop") {
      for (size_t start = 0; start <= narrow.size();) {
        const size_t comma = std::min(narrow.find(',', start), narrow.size());
        options.noStop.push_back(narrow.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::printf("unknown option %ls\n", key.c_str());
      return 2;
    }
  }
  if (watchedHost) return watchExit(watchedHost, options.exitGrace);
  if (hungHost) return dumpOnHang(hungHost, hangSignal, skipThread);
  std::thread guard(watchdog);
  // Running, with its dumper started, before the first step: a thread still starting
  // when a step takes the loader's lock would wait for that step to attach.
  for (int i = 0; i < 1000 && !watchdogReady.load(); ++i) Sleep(10);
  int code = 0;
  {
    // Loading a DLL runs its attach under the loader's lock: watched as every step.
    Doing doing("starting: the DLLs held for the run and the soak's files");
    if (!options.keepLoaded.empty() && !LoadLibraryW((hostFolder() + options.keepLoaded).c_str())) {
      std::printf("could not load %ls\n", options.keepLoaded.c_str());
      code = 2;
    } else {
      leaveWindowsUnmanaged();
      // A game holds winmm.dll for its life (timers, sound). Wine's winmm, loaded afresh by
      // a library and unloaded with it, leaves twelve registry keys of its codec list open
      // each time; --no-winmm shows that.
      if (!options.noWinmm) LoadLibraryW(L"winmm.dll");
      if (!prepareFiles()) {
        std::printf("could not write the soak's files in the current directory\n");
        code = 2;
      }
    }
  }
  if (code == 0) code = options.probe.empty() ? soak(options) : probe(options);
  finished.store(true);
  guard.join();
  if (code == 2) return code;
  startExitWatcher(options.exitGrace);
  if (endLeftChildren() > 0 && code == 0) code = 1;
  // What will still run when the process exits: threads of Wine's own (its audio and
  // device threads) and of any library still loaded.
  std::printf("threads at the end:\n");
  printThreads(GetCurrentProcess(), GetCurrentProcessId(), GetCurrentThreadId());
  std::printf(code == 0 ? "soak: passed\n" : "soak: %d failure(s)\n", failures);
  return code;
}

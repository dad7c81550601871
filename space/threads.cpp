/*
 * Starts threads that pin the module containing this code for their lifetime: the starter takes a
 * module reference and passes it with main and argument in a heap block, which the new thread
 * copies and frees before running main, then drops the reference through FreeLibraryAndExitThread.
 */
#include "threads.h"

#include <new>

#include "engine.h"
#include "seams.h"

namespace space {

namespace {

NthUseFault threadStartFault;

struct Start {
  ThreadMain main;
  void* argument;
  HMODULE module;
};

DWORD WINAPI runThread(void* start) {
  const Start copy = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  const DWORD code = copy.main(copy.argument);
  if (copy.module) FreeLibraryAndExitThread(copy.module, code);
  return code;
}

}  // namespace

qv::UniqueHandle startThread(ThreadMain main, void* argument, size_t stackBytes) {
  if (!threadStartFault.survives()) return qv::UniqueHandle();
  auto* start = new (std::nothrow) Start{main, argument, nullptr};
  if (!start) return qv::UniqueHandle();
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&runThread), &start->module);
  HANDLE thread = CreateThread(nullptr, stackBytes, runThread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // When no thread starts, the reference and block taken for it are released here instead, since
  // runThread never runs to release them.
  if (!thread) {
    if (start->module) FreeLibrary(start->module);
    delete start;
    return qv::UniqueHandle();
  }
  return qv::UniqueHandle(thread);
}

void threadStartFaultForTesting(uint64_t nth, bool andAfter) { threadStartFault.arm(nth, 0, andAfter); }
uint64_t threadStartsForTesting() { return threadStartFault.uses(); }

}  // namespace space

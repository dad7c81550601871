#include "fault_guard.h"

#include <windows.h>

#include <atomic>

namespace space {

namespace {

// GCC has no __try/__except. A vectored handler sees the fault first; for the guarded
// thread it lets the faulting thread continue in a trampoline that jumps back to the
// guard's setjmp point. Resuming through the handler (rather than jumping out of it) lets
// the exception dispatcher finish normally.
void* jumpBuffer[5];
std::atomic<DWORD> guardedThread{0};
PVOID handlerCookie = nullptr;

[[noreturn]] void resumeAtGuard() { __builtin_longjmp(jumpBuffer, 1); }

bool isHardwareFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return true;
    default:
      return false;
  }
}

LONG CALLBACK faultHandler(EXCEPTION_POINTERS* info) {
  if (guardedThread.load(std::memory_order_acquire) != GetCurrentThreadId()) return EXCEPTION_CONTINUE_SEARCH;
  if (!isHardwareFault(info->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* context = info->ContextRecord;
  // Leave room below the faulting frame and align as after a call instruction.
  context->Rsp = ((context->Rsp - 512) & ~static_cast<DWORD64>(15)) - 8;
  context->Rip = reinterpret_cast<DWORD64>(&resumeAtGuard);
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct HandlerRegistration {
  HandlerRegistration() { handlerCookie = AddVectoredExceptionHandler(1, faultHandler); }
  ~HandlerRegistration() {
    if (handlerCookie) RemoveVectoredExceptionHandler(handlerCookie);
  }
};

HandlerRegistration registration;

}  // namespace

bool runGuarded(void (*call)(void*), void* argument) {
  if (!handlerCookie) {
    call(argument);
    return true;
  }
  guardedThread.store(GetCurrentThreadId(), std::memory_order_release);
  if (__builtin_setjmp(jumpBuffer) != 0) {
    guardedThread.store(0, std::memory_order_release);
    return false;
  }
  call(argument);
  guardedThread.store(0, std::memory_order_release);
  return true;
}

}  // namespace space

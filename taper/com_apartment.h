#pragma once
// The thread's membership of the multithreaded COM apartment. Declared before any COM
// pointer, it is destroyed after them all, so COM is left only once every interface
// has been released.

#include <objbase.h>

namespace taper {

struct ComApartment {
  HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComApartment() = default;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result)) CoUninitialize();
  }
};

}  // namespace taper

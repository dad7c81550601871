#include "bass_loader.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace pace {
namespace {

// The folder of this module (the DLL that contains this code), with its trailing
// backslash; empty when it cannot be found.
std::wstring findOwnDirectory() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&findOwnDirectory), &self)) {
    return std::wstring();
  }
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return std::wstring();
  path.resize(length);
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Found when the DLL loads, not in a function-local static: see module.cpp on the guard
// such a static takes.
const std::wstring ownDirectory = findOwnDirectory();

// Held for the life of the process on purpose; see the header.
HMODULE loadOnce(const wchar_t* name) {
  if (HMODULE loaded = GetModuleHandleW(name)) return loaded;
  const std::wstring& directory = ownDirectory;
  if (!directory.empty()) {
    if (HMODULE beside = LoadLibraryW((directory + name).c_str())) return beside;
  }
  return LoadLibraryW(name);
}

}  // namespace

int bindBass(bass::Api& api) {
  HMODULE bassLibrary = loadOnce(L"bass.dll");
  if (!bassLibrary) return -1;
  HMODULE fxLibrary = loadOnce(L"bass_fx.dll");
  if (!fxLibrary) return -1;

  bass::Api bound{};
  for (std::size_t i = 0; i < bass::kEntryPointCount; ++i) {
    const bass::EntryPoint& entry = bass::kEntryPoints[i];
    FARPROC address = GetProcAddress(entry.fromFxLibrary ? fxLibrary : bassLibrary, entry.name);
    if (!address) return -2;
    // Api is 25 function pointers in kEntryPoints' order (checked in bass_api.h).
    std::memcpy(reinterpret_cast<char*>(&bound) + i * sizeof(address), &address, sizeof(address));
  }
  api = bound;
  return 0;
}

}  // namespace pace

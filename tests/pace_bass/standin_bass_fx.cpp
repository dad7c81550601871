// A stand-in for bass_fx.dll: its tempo streams are channels of the bass.dll stand-in,
// which is in the process already (the real add-on imports bass.dll too). Built without
// BASS_FX_TempoCreate it plays an old add-on that lacks an entry point.

#include <windows.h>

#include <cstdint>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

STANDIN_EXPORT std::uint32_t BASS_FX_GetVersion() { return 0x02040000; }

#ifndef QV_STANDIN_FX_WITHOUT_TEMPO
STANDIN_EXPORT std::uint32_t BASS_FX_TempoCreate(std::uint32_t source, std::uint32_t flags) {
  using Create = std::uint32_t (*)(std::uint32_t, std::uint32_t);
  HMODULE bassLibrary = GetModuleHandleW(L"bass.dll");
  auto create = bassLibrary ? reinterpret_cast<Create>(reinterpret_cast<void (*)()>(
                                  GetProcAddress(bassLibrary, "standin_tempo_create")))
                            : nullptr;
  return create ? create(source, flags) : 0;
}
#endif

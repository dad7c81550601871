// A DLL built as every deliverable is, with the unload release linked in: it takes a TLS
// index through its own TlsAlloc, as the static runtime's thread layer does.

#include <windows.h>

extern "C" __declspec(dllexport) DWORD release_probe_take_tls_index() { return TlsAlloc(); }

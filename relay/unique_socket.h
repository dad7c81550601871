#pragma once
// Move-only owner of a Winsock socket, so no early return leaks one.

#include <winsock2.h>

#include "common/unique_handle.h"

namespace relay {

struct SocketTraits {
    using Value = SOCKET;
    static Value invalid() { return INVALID_SOCKET; }
    static bool isValid(Value value) { return value != INVALID_SOCKET; }
    static void close(Value value) { closesocket(value); }
};
using UniqueSocket = qv::UniqueResource<SocketTraits>;

}  // namespace relay

/*
 * Move-only owners that close a Win32 handle or a Winsock socket when they go out of scope or are
 * reset. Moving hands the value over and leaves the source empty, so only the new owner closes it;
 * release gives the value up without closing it.
 */
#pragma once
// Move-only owners of Win32 handles and sockets, so no early return leaks one.

#include <winsock2.h>
#include <windows.h>

#include <utility>

namespace relay {

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueHandle() { reset(); }

    // CreateFile fails with INVALID_HANDLE_VALUE, most other calls with null.
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE get() const { return handle_; }
    // The caller takes over closing the returned handle.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        // Null and INVALID_HANDLE_VALUE both mean empty, so neither is passed to CloseHandle; the
        // old handle is closed before the new one is taken.
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    UniqueSocket(UniqueSocket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) reset(std::exchange(other.socket_, INVALID_SOCKET));
        return *this;
    }
    ~UniqueSocket() { reset(); }

    bool valid() const { return socket_ != INVALID_SOCKET; }
    SOCKET get() const { return socket_; }
    // Closes any socket held, then takes the new one; the default argument leaves the owner empty.
    void reset(SOCKET socket = INVALID_SOCKET) {
        if (valid()) closesocket(socket_);
        socket_ = socket;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace relay

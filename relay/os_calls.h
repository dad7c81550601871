#pragma once
// The Win32 calls at the relay's seams with the world, each behind one thin wrapper. In
// the program each wrapper is the plain call. The fault-injection build of the tests
// (streamgate_faults.exe, never shipped) counts each seam's uses and fails or stalls the
// Nth, so a test can make the world misbehave at every use in turn.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace relay::os {

enum class Seam {
    Write,    // a hand-off file's bytes
    Rename,   // a hand-off file moved into place
    Claim,    // the request moved to its private name
    Delete,   // a control or working file removed
    Open,     // the stream file opened, to append or to serve
    Read,     // the stream file read to serve it
    Size,     // the stream file's size
    Start,    // a tool process started
    Wait,     // a tool process waited for or asked for its exit code
    Accept,
    Receive,
    Send,
    Clock,    // the watcher's millisecond tick
    Count,
};

#ifdef QV_RELAY_FAULTS
// True when this use of `seam` must fail; a stalled use sleeps first and returns false.
bool injectFault(Seam seam);
// Uses are counted only while armed: from when the threads start until they end.
void armFaults(bool armed);
// How far a jumped clock is from the real one.
uint32_t clockOffset();
#else
inline bool injectFault(Seam) { return false; }
inline void armFaults(bool) {}
inline uint32_t clockOffset() { return 0; }
#endif

inline BOOL writeFile(HANDLE file, const void* bytes, DWORD count, DWORD* written) {
    if (injectFault(Seam::Write)) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return WriteFile(file, bytes, count, written, nullptr);
}

inline BOOL moveFile(const wchar_t* from, const wchar_t* to, DWORD flags, Seam seam = Seam::Rename) {
    if (injectFault(seam)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return MoveFileExW(from, to, flags);
}

inline BOOL deleteFile(const wchar_t* path) {
    if (injectFault(Seam::Delete)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return DeleteFileW(path);
}

inline HANDLE openStreamFile(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes,
                             DWORD disposition, DWORD flags) {
    if (injectFault(Seam::Open)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path, access, share, attributes, disposition, flags, nullptr);
}

inline BOOL readFile(HANDLE file, void* bytes, DWORD count, DWORD* got) {
    if (injectFault(Seam::Read)) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
    }
    return ReadFile(file, bytes, count, got, nullptr);
}

inline BOOL fileAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data, Seam seam) {
    if (injectFault(seam)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return GetFileAttributesExW(path, GetFileExInfoStandard, data);
}

inline BOOL createProcess(wchar_t* commandLine, BOOL inherit, DWORD flags, const wchar_t* folder,
                          STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    if (injectFault(Seam::Start)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return CreateProcessW(nullptr, commandLine, nullptr, nullptr, inherit, flags, nullptr, folder, startup, info);
}

inline DWORD waitProcess(HANDLE process, DWORD milliseconds) {
    if (injectFault(Seam::Wait)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitForSingleObject(process, milliseconds);
}

inline BOOL exitCode(HANDLE process, DWORD* code) {
    if (injectFault(Seam::Wait)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return GetExitCodeProcess(process, code);
}

inline SOCKET acceptConnection(SOCKET listening) {
    if (injectFault(Seam::Accept)) {
        WSASetLastError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    return accept(listening, nullptr, nullptr);
}

inline int receive(SOCKET socket, char* bytes, int count) {
    if (injectFault(Seam::Receive)) {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return recv(socket, bytes, count, 0);
}

inline int sendBytes(SOCKET socket, const char* bytes, int count) {
    if (injectFault(Seam::Send)) {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return send(socket, bytes, count, 0);
}

// The watcher's clock; in the fault build a failing use makes it jump.
inline uint32_t tickCount() {
    injectFault(Seam::Clock);
    return GetTickCount() + clockOffset();
}

}  // namespace relay::os

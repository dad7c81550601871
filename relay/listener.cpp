#include "listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "http_answers.h"
#include "log.h"

namespace relay {
namespace {

constexpr int kBacklog = 2;
constexpr long kAcceptWaitMs = 1000;
// A client that connects but never sends its request must not hold the listener.
constexpr long kRequestWaitMs = 1000;
// Sends wait in short slices so a stop or shut-down is noticed while a client is slow.
constexpr long kSendSliceMs = 100;
constexpr long kIdleWaitMs = 50;
constexpr int kIdlePassesAfterFinish = 5;
constexpr size_t kReceiveBytes = 4096;
// Each read and send crosses into the platform (under Wine, into its server): large
// steps keep a catching-up client near the speed of a plain file server. A step takes
// what the file holds, so new audio still goes out as soon as it is appended.
constexpr size_t kFileChunkBytes = 256 * 1024;
// Room for a whole step in the socket, so a fast client rarely makes a send wait.
constexpr int kSendBufferBytes = 1024 * 1024;

// Stopped: the stream stopped or the relay is ending. Displaced: a newer client is
// waiting, and the newest connection always wins (a game that paused stops reading,
// then connects again).
enum class SendResult { Sent, Failed, Stopped, Displaced };

// Waits until `socket` can be read (or written, with forWrite) or, when `listening` is
// given, until a new client waits there. True when `socket` is ready.
bool waitSocket(SOCKET socket, bool forWrite, long milliseconds, SOCKET listening = INVALID_SOCKET,
                bool* clientWaiting = nullptr) {
    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_SET(socket, forWrite ? &writeSet : &readSet);
    if (listening != INVALID_SOCKET) FD_SET(listening, &readSet);
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (select(0, &readSet, &writeSet, nullptr, &timeout) <= 0) return false;
    if (clientWaiting && listening != INVALID_SOCKET) *clientWaiting = FD_ISSET(listening, &readSet) != 0;
    return FD_ISSET(socket, forWrite ? &writeSet : &readSet) != 0;
}

bool clientWaiting(SOCKET listening) { return waitSocket(listening, false, 0); }

// The connection is non-blocking, so a game that stops reading cannot freeze the relay.
// With `listening` set, a newer client waiting there ends the send.
SendResult sendAll(RelayState& relay, SOCKET socket, const char* bytes, size_t count, bool whileReady,
                   SOCKET listening = INVALID_SOCKET) {
    while (count > 0) {
        if (!relay.running.load() || (whileReady && !relay.streamReady.load())) return SendResult::Stopped;
        int sent = send(socket, bytes, static_cast<int>(count), 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) return SendResult::Failed;
            bool newer = false;
            waitSocket(socket, true, kSendSliceMs, listening, &newer);
            if (newer) return SendResult::Displaced;
            continue;
        }
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return SendResult::Sent;
}

SendResult sendAnswer(RelayState& relay, SOCKET socket, std::string_view answer) {
    return sendAll(relay, socket, answer.data(), answer.size(), false);
}

// Reads the request once and ignores it; reading it also keeps the close from turning
// into a reset that could swallow the answer on the client's side.
void receiveRequest(SOCKET socket) {
    char buffer[kReceiveBytes] = {};
    if (waitSocket(socket, false, kRequestWaitMs)) recv(socket, buffer, static_cast<int>(kReceiveBytes - 1), 0);
}

void closeConnection(UniqueSocket& connection) {
    shutdown(connection.get(), SD_SEND);
    connection.reset();
}

// The next waiting client, non-blocking and never inherited by a tool; invalid when none.
UniqueSocket acceptClient(SOCKET listening) {
    UniqueSocket connection(accept(listening, nullptr, nullptr));
    if (!connection.valid()) return connection;
    SetHandleInformation(reinterpret_cast<HANDLE>(connection.get()), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(connection.get(), FIONBIO, &nonBlocking);
    int sendBuffer = kSendBufferBytes;
    setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
               sizeof sendBuffer);
    return connection;
}

// Serves the stream file to one client until it ends; returns the newer client that
// displaced it, or an invalid socket.
UniqueSocket serveClient(RelayState& relay, UniqueSocket connection) {
    SOCKET socket = connection.get();
    const SOCKET listening = relay.listener.get();
    receiveRequest(socket);
    if (!relay.streamReady.load()) {
        sendAnswer(relay, socket, kNotFoundAnswer);
        closeConnection(connection);
        return {};
    }
    if (sendAnswer(relay, socket, kStreamAnswer) != SendResult::Sent) {
        closeConnection(connection);
        return {};
    }
    logLine("streaming audio to the game");

    qv::UniqueHandle file(CreateFileW(relay.files.programPathWide(kStreamFileName).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        logLine("failed to open stream file: %lu", GetLastError());
        closeConnection(connection);
        return {};
    }

    std::vector<char> chunk(kFileChunkBytes);
    long long totalSent = 0;
    int idle = 0;
    bool displaced = false;
    while (relay.streamReady.load()) {
        if (!relay.running.load()) break;
        DWORD got = 0;
        if (ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0) {
            SendResult result = sendAll(relay, socket, chunk.data(), got, true, listening);
            if (result == SendResult::Failed) {
                logLine("listener went away");
                break;
            }
            if (result == SendResult::Displaced) {
                displaced = true;
                break;
            }
            if (result == SendResult::Stopped) break;
            totalSent += got;
            idle = 0;
            // A client that reads as fast as the file grows never makes a send wait.
            if (clientWaiting(listening)) {
                displaced = true;
                break;
            }
            continue;
        }
        if (relay.streamFinished.load() && idle > kIdlePassesAfterFinish) {
            logLine("the stream has finished, no more data");
            break;
        }
        ++idle;
        // The idle pause ends early when a newer client connects.
        if (waitSocket(listening, false, kIdleWaitMs)) {
            displaced = true;
            break;
        }
    }
    file.reset();
    logLine("stream ended, total sent: %lld bytes", totalSent);
    closeConnection(connection);
    if (!displaced) return {};
    logLine("a newer connection takes over the stream");
    return acceptClient(listening);
}

}  // namespace

bool setupListener(RelayState& relay) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        logLine("failed to setup listener");
        return false;
    }
    UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    bool ok = listener.valid();
    if (ok) SetHandleInformation(reinterpret_cast<HANDLE>(listener.get()), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ok = ok && bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int length = sizeof address;
    ok = ok && getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ok = ok && listen(listener.get(), kBacklog) == 0;
    if (!ok) {
        listener.reset();
        logLine("failed to setup listener");
        return false;
    }
    relay.port = ntohs(address.sin_port);
    relay.listener = std::move(listener);
    return true;
}

void runListener(RelayState& relay) {
    logLine("http listener started on port %d", relay.port);
    const SOCKET listening = relay.listener.get();
    UniqueSocket newer;
    while (relay.running.load()) {
        UniqueSocket connection = std::move(newer);
        if (!connection.valid()) {
            if (!waitSocket(listening, false, kAcceptWaitMs)) continue;
            connection = acceptClient(listening);
        }
        if (!connection.valid()) continue;
        if (relay.streamReady.load()) {
            newer = serveClient(relay, std::move(connection));
        } else {
            receiveRequest(connection.get());
            sendAnswer(relay, connection.get(), kNoContentAnswer);
            closeConnection(connection);
        }
    }
}

}  // namespace relay

#include "listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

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
constexpr DWORD kIdlePauseMs = 50;
constexpr int kIdlePassesAfterFinish = 5;
constexpr size_t kReceiveBytes = 4096;
constexpr size_t kFileChunkBytes = 8192;

enum class SendResult { Sent, Failed, Stopped };

bool waitSocket(SOCKET socket, bool forWrite, long milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    int ready = forWrite ? select(0, nullptr, &set, nullptr, &timeout) : select(0, &set, nullptr, nullptr, &timeout);
    return ready > 0;
}

// The connection is non-blocking, so a game that stops reading cannot freeze the relay.
SendResult sendAll(RelayState& relay, SOCKET socket, const char* bytes, size_t count, bool whileReady) {
    while (count > 0) {
        if (!relay.running.load() || (whileReady && !relay.streamReady.load())) return SendResult::Stopped;
        int sent = send(socket, bytes, static_cast<int>(count), 0);
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) return SendResult::Failed;
            waitSocket(socket, true, kSendSliceMs);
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

void serveClient(RelayState& relay, UniqueSocket connection) {
    SOCKET socket = connection.get();
    receiveRequest(socket);
    if (!relay.streamReady.load()) {
        sendAnswer(relay, socket, kNotFoundAnswer);
        closeConnection(connection);
        return;
    }
    if (sendAnswer(relay, socket, kStreamAnswer) != SendResult::Sent) {
        closeConnection(connection);
        return;
    }
    logLine("streaming audio to the game");

    qv::UniqueHandle file(CreateFileW(relay.files.programPathWide(kStreamFileName).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        logLine("failed to open stream file: %lu", GetLastError());
        closeConnection(connection);
        return;
    }

    char chunk[kFileChunkBytes];
    long long totalSent = 0;
    int idle = 0;
    while (relay.streamReady.load()) {
        if (!relay.running.load()) break;
        DWORD got = 0;
        if (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
            SendResult result = sendAll(relay, socket, chunk, got, true);
            if (result == SendResult::Failed) {
                logLine("listener went away");
                break;
            }
            if (result == SendResult::Stopped) break;
            totalSent += got;
            idle = 0;
            continue;
        }
        if (relay.streamFinished.load() && idle > kIdlePassesAfterFinish) {
            logLine("the stream has finished, no more data");
            break;
        }
        ++idle;
        Sleep(kIdlePauseMs);
    }
    file.reset();
    logLine("stream ended, total sent: %lld bytes", totalSent);
    closeConnection(connection);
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
    while (relay.running.load()) {
        if (!waitSocket(listening, false, kAcceptWaitMs)) continue;
        UniqueSocket connection(accept(listening, nullptr, nullptr));
        if (!connection.valid()) continue;
        SetHandleInformation(reinterpret_cast<HANDLE>(connection.get()), HANDLE_FLAG_INHERIT, 0);
        u_long nonBlocking = 1;
        ioctlsocket(connection.get(), FIONBIO, &nonBlocking);
        if (relay.streamReady.load()) {
            serveClient(relay, std::move(connection));
        } else {
            receiveRequest(connection.get());
            sendAnswer(relay, connection.get(), kNoContentAnswer);
            closeConnection(connection);
        }
    }
}

}  // namespace relay

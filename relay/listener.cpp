#include "listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "http_answers.h"
#include "log.h"
#include "os_calls.h"

namespace relay {
namespace {

constexpr int kBacklog = 2;
constexpr long kAcceptWaitMs = 1000;
// A client that connects but sends nothing is answered anyway after this long, as if
// it had asked. It holds up nobody meanwhile: clients that do ask are answered first.
constexpr uint32_t kSilentClientWaitMs = 10'000;
// A served client whose socket has taken nothing for this long has stopped reading (a
// game that paused); a newer connection may then take its place without asking first.
constexpr uint32_t kStalledClientMs = 5'000;
// Connections held while they send their request; one more waits in the backlog.
constexpr size_t kMostWaitingClients = 4;
// Sends wait in short slices so a stop or shut-down is noticed while a client is slow.
constexpr long kSendSliceMs = 100;
constexpr long kIdleWaitMs = 50;
constexpr int kIdlePassesAfterFinish = 5;
// Between steps that sent without waiting, newer clients are looked at this often: each
// look is a select (a round trip to Wine's server), and a client that asks still takes
// over within a few milliseconds.
constexpr uint32_t kGatherBetweenStepsMs = 10;
constexpr size_t kReceiveBytes = 4096;
// Each read and send crosses into the platform (under Wine, into its server): large
// steps keep a catching-up client near the speed of a plain file server. A step takes
// what the file holds, so new audio still goes out as soon as it is appended.
constexpr size_t kFileChunkBytes = 1024 * 1024;
// Room for a whole step in the socket, so a fast client rarely makes a send wait.
constexpr int kSendBufferBytes = 1024 * 1024;

// Stopped: the stream stopped or the relay is ending. Displaced: a newer client asked
// for the stream (a game that paused stops reading, then connects again), or the
// served one stopped reading while another waits.
enum class SendResult { Sent, Failed, Stopped, Displaced };

// A connection accepted but not answered yet. Only one that has sent a whole request
// is a real client: a port probe or security software connects and closes, or never
// sends, and must not cost the game its stream.
struct WaitingClient {
    UniqueSocket socket;
    std::string request;
    uint32_t acceptedTick = 0;
    bool streamReadyAtAccept = false;

    bool asked() const { return request.find("\r\n\r\n") != std::string::npos || request.size() >= kReceiveBytes - 1; }
};
using WaitingClients = std::vector<WaitingClient>;

struct Readiness {
    bool socket = false;  // the socket waited on can be read (or written)
    bool others = false;  // a new client is at the listening socket, or a waiting one sent something
};

// Waits until `socket` can be read (or written, with forWrite), a new client is at the
// listening socket, or a waiting client sent something.
Readiness waitSockets(SOCKET socket, bool forWrite, long milliseconds, SOCKET listening = INVALID_SOCKET,
                      const WaitingClients* waiting = nullptr) {
    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    if (socket != INVALID_SOCKET) FD_SET(socket, forWrite ? &writeSet : &readSet);
    if (listening != INVALID_SOCKET) FD_SET(listening, &readSet);
    if (waiting) {
        for (const WaitingClient& client : *waiting) FD_SET(client.socket.get(), &readSet);
    }
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int ready = select(0, &readSet, &writeSet, nullptr, &timeout);
    if (ready <= 0) {
        // A failing select must not turn its caller's loop into a spin.
        if (ready < 0) Sleep(static_cast<DWORD>(milliseconds));
        return {};
    }
    Readiness readiness;
    readiness.socket = socket != INVALID_SOCKET && FD_ISSET(socket, forWrite ? &writeSet : &readSet) != 0;
    readiness.others = ready > (readiness.socket ? 1 : 0);
    return readiness;
}

// The next waiting client, non-blocking and never inherited by a tool; invalid when none.
UniqueSocket acceptClient(SOCKET listening) {
    UniqueSocket connection(os::acceptConnection(listening));
    if (!connection.valid()) return connection;
    SetHandleInformation(reinterpret_cast<HANDLE>(connection.get()), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(connection.get(), FIONBIO, &nonBlocking);
    int sendBuffer = kSendBufferBytes;
    setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
               sizeof sendBuffer);
    return connection;
}

// Takes every new connection into the waiting list and what the waiting ones sent;
// drops the ones that closed. When the list is full, the oldest connection that has not
// finished its request makes room, so connections that send nothing or a byte at a time
// can never lock a real client out. Every new connection is taken: one left at the
// listening socket would wake every wait at once.
void gatherClients(RelayState& relay, WaitingClients& waiting) {
    const SOCKET listening = relay.listener.get();
    while (waitSockets(listening, false, 0).socket) {
        if (waiting.size() >= kMostWaitingClients) {
            auto unfinished = std::find_if(waiting.begin(), waiting.end(),
                                           [](const WaitingClient& client) { return !client.asked(); });
            // Every one asked: they are answered next, and the newcomer waits its turn.
            if (unfinished == waiting.end()) break;
            waiting.erase(unfinished);
        }
        UniqueSocket connection = acceptClient(listening);
        if (!connection.valid()) {
            // The connection is left at the listening socket (out of resources, say):
            // pause so the waits that see it pending do not spin.
            Sleep(kIdleWaitMs);
            break;
        }
        waiting.push_back(WaitingClient{std::move(connection), {}, GetTickCount(), relay.streamReady.load()});
    }
    for (auto client = waiting.begin(); client != waiting.end();) {
        bool closed = false;
        while (!client->asked()) {
            char buffer[kReceiveBytes];
            const int room = static_cast<int>(kReceiveBytes - 1 - client->request.size());
            const int got = os::receive(client->socket.get(), buffer, room);
            if (got > 0) {
                client->request.append(buffer, static_cast<size_t>(got));
                continue;
            }
            closed = got == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
            break;
        }
        client = closed ? waiting.erase(client) : client + 1;
    }
}

bool someoneAsked(const WaitingClients& waiting) {
    return std::any_of(waiting.begin(), waiting.end(), [](const WaitingClient& client) { return client.asked(); });
}

// The connection is non-blocking, so a game that stops reading cannot freeze the relay.
// With `waiting` given, a newer client that asks for the stream ends the send, and so
// does any newer client once this one has taken nothing for kStalledClientMs.
SendResult sendAll(RelayState& relay, SOCKET socket, const char* bytes, size_t count, bool whileReady,
                   WaitingClients* waiting = nullptr) {
    uint32_t lastProgress = GetTickCount();
    while (count > 0) {
        if (!relay.running.load() || (whileReady && !relay.streamReady.load())) return SendResult::Stopped;
        int sent = os::sendBytes(socket, bytes, static_cast<int>(count));
        if (sent == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) return SendResult::Failed;
            if (!waiting) {
                waitSockets(socket, true, kSendSliceMs);
                continue;
            }
            // Only a new client or a waiting one's bytes are worth the work of gathering.
            if (!waitSockets(socket, true, kSendSliceMs, relay.listener.get(), waiting).others) {
                if (!waiting->empty() && GetTickCount() - lastProgress >= kStalledClientMs) return SendResult::Displaced;
                continue;
            }
            gatherClients(relay, *waiting);
            if (someoneAsked(*waiting)) return SendResult::Displaced;
            if (!waiting->empty() && GetTickCount() - lastProgress >= kStalledClientMs) return SendResult::Displaced;
            continue;
        }
        bytes += sent;
        count -= static_cast<size_t>(sent);
        lastProgress = GetTickCount();
    }
    return SendResult::Sent;
}

SendResult sendAnswer(RelayState& relay, SOCKET socket, std::string_view answer) {
    return sendAll(relay, socket, answer.data(), answer.size(), false);
}

void closeConnection(UniqueSocket& connection) {
    shutdown(connection.get(), SD_SEND);
    connection.reset();
}

// Serves the stream file to one client until it ends, or until a newer client in
// `waiting` takes over.
void serveClient(RelayState& relay, UniqueSocket connection, WaitingClients& waiting) {
    SOCKET socket = connection.get();
    if (sendAnswer(relay, socket, kStreamAnswer) != SendResult::Sent) {
        closeConnection(connection);
        return;
    }
    logLine("streaming audio to the game");

    qv::UniqueHandle file(os::openStreamFile(relay.files.programPathWide(kStreamFileName).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
    if (!file) {
        logLine("failed to open stream file: %lu", GetLastError());
        closeConnection(connection);
        return;
    }

    std::vector<char> chunk(kFileChunkBytes);
    uint32_t lastGather = GetTickCount();
    long long totalSent = 0;
    int idle = 0;
    bool displaced = false;
    while (relay.streamReady.load()) {
        if (!relay.running.load()) break;
        DWORD got = 0;
        if (os::readFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got) && got > 0) {
            SendResult result = sendAll(relay, socket, chunk.data(), got, true, &waiting);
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
            // A client that reads as fast as the file grows never makes a send wait, so
            // newer clients are looked for between steps too.
            if (GetTickCount() - lastGather < kGatherBetweenStepsMs) continue;
            lastGather = GetTickCount();
            gatherClients(relay, waiting);
            if (someoneAsked(waiting)) {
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
        // The idle pause ends early when a newer client connects or asks.
        waitSockets(INVALID_SOCKET, false, kIdleWaitMs, relay.listener.get(), &waiting);
        gatherClients(relay, waiting);
        if (someoneAsked(waiting)) {
            displaced = true;
            break;
        }
    }
    file.reset();
    logLine("stream ended, total sent: %lld bytes", totalSent);
    closeConnection(connection);
    if (displaced) logLine("a newer connection takes over the stream");
}

// The waiting client to answer next: the first that asked, else the first that has
// been silent too long; none while every one may still be sending its request.
WaitingClients::iterator nextToAnswer(WaitingClients& waiting) {
    auto asked = std::find_if(waiting.begin(), waiting.end(), [](const WaitingClient& c) { return c.asked(); });
    if (asked != waiting.end()) return asked;
    const uint32_t now = GetTickCount();
    return std::find_if(waiting.begin(), waiting.end(),
                        [now](const WaitingClient& c) { return now - c.acceptedTick >= kSilentClientWaitMs; });
}

void serveConnections(RelayState& relay) {
    const SOCKET listening = relay.listener.get();
    WaitingClients waiting;
    while (relay.running.load()) {
        gatherClients(relay, waiting);
        auto next = nextToAnswer(waiting);
        if (next == waiting.end()) {
            // Wakes for a new client or a waiting one's bytes; a silent one's time
            // runs out within the 1 s pass.
            waitSockets(INVALID_SOCKET, false, kAcceptWaitMs, listening, &waiting);
            continue;
        }
        WaitingClient client = std::move(*next);
        waiting.erase(next);
        // What to answer follows the stream's state when the client came (204 while
        // nothing was ready), and whether it is still ready now that it asked (404 if
        // it stopped in between).
        if (!client.streamReadyAtAccept) {
            sendAnswer(relay, client.socket.get(), kNoContentAnswer);
            closeConnection(client.socket);
        } else if (!relay.streamReady.load()) {
            sendAnswer(relay, client.socket.get(), kNotFoundAnswer);
            closeConnection(client.socket);
        } else {
            serveClient(relay, std::move(client.socket), waiting);
        }
    }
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
    try {
        serveConnections(relay);
    } catch (const std::exception& failure) {
        // The main thread still cleans up and ends the children once both threads are over.
        logLine("the listener failed (%s), shutting down", failure.what());
        relay.running.exchange(false);
    } catch (...) {
        logLine("the listener failed, shutting down");
        relay.running.exchange(false);
    }
}

}  // namespace relay

/*
 * Implements the fetch environment over Win32 by running yt-dlp and ffmpeg as children of the
 * relay. The children are tracked in the shared relay state, read the null device, and write to
 * capture files or the stream file in the program folder. Every wait polls abortRequested, so a
 * stop, quit, new request, ending relay or dead game cuts any wait short. Each start method first
 * stops earlier children, so one stream file has one writer at a time. The cache methods keep one
 * entry in yt_cache.txt.
 */
#include "fetch.h"

#include <ctime>

#include "cache_format.h"
#include "command_lines.h"
#include "control.h"
#include "ready_file.h"
#include "log.h"
#include "os_calls.h"
#include "resolve_output.h"
#include "text.h"
#include "wide.h"

namespace relay {
namespace {

// The pace at which waits look again at the control files, and so how quickly an abort is noticed.
constexpr DWORD kWaitPollMs = 250;
// 40 tries 50 ms apart give the stream file about two seconds to be let go.
constexpr int kStreamOpenTries = 40;
constexpr DWORD kStreamOpenPauseMs = 50;
// The size suggested to CreatePipe for the yt-dlp-to-ffmpeg pipe, 1 MiB.
constexpr DWORD kPipeBytes = 1'048'576;
// After a timed-out wait, more than this many bytes still count as audio that flows.
constexpr int64_t kLeastAudioBytes = 4'096;

constexpr std::string_view kCacheFile = "yt_cache.txt";
constexpr std::string_view kInfoFile = "yt_info.txt";
constexpr std::string_view kYtdlpErrorFile = "yt_ytdlp_err.txt";
constexpr std::string_view kFfmpegErrorFile = "yt_ffmpeg_err.txt";
constexpr std::string_view kCookieCopyFile = "yt_cookies_relay.txt";

}  // namespace

uint32_t WinFetchEnv::nowTick() { return os::tickCount(); }

void WinFetchEnv::log(const std::string& message) { logMessage(message); }

bool WinFetchEnv::abortRequested() {
    // A relay that is ending counts as an abort, before any file is looked at.
    if (!relay_.running.load()) return true;
    // The previous stream's ready file goes as soon as the game lets go of it, not only
    // once this fetch is over.
    removeStaleReadyFile(relay_);
    const ProgramFiles& files = relay_.files;
    if (files.exists("yt_stop.txt") || files.exists("yt_quit.txt")) return true;
    // A newer request replaces whatever is being worked on (a fetch, or asking afresh
    // for a spent address); left waiting, the player would hear minutes of silence.
    if (files.exists("yt_request.txt")) return true;
    // A fetch can run for minutes; a game that died meanwhile should not keep the relay up.
    if (relay_.heartbeatArmed.load()) {
        // ageSeconds gives -1 for a missing file, so age >= 0 tells whether the file exists.
        int64_t age = files.ageSeconds("yt_alive.txt");
        if (heartbeatLost(age >= 0, age)) {
            logLine("game is gone, shutting down");
            // Clearing running makes every later abort check, here and elsewhere, end at once.
            relay_.running.exchange(false);
            return true;
        }
    }
    return false;
}

void WinFetchEnv::stopChildren() { relay_.children.stopAll(); }

ExitWait WinFetchEnv::waitForExit(ToolRun run, uint32_t timeoutMs, DWORD& exitCode) {
    // The raw handle is taken before `run` moves into the children tracker, which holds it from
    // then on while this loop waits on it.
    HANDLE handle = run.process.get();
    relay_.children.trackYtdlp(std::move(run));
    const uint32_t startTick = nowTick();
    // Each wait lasts at most 250 ms and returns at once when the process ends.
    while (os::waitProcess(handle, kWaitPollMs) == WAIT_TIMEOUT) {
        if (abortRequested()) {
            stopChildren();
            return ExitWait::Abandoned;
        }
        // Unsigned subtraction stays right across the tick's wraparound: a start of 0xFFFFFF00 and
        // a now of 0x00000100 give 0x200, 512 ms.
        if (nowTick() - startTick > timeoutMs) return ExitWait::TimedOut;
    }
    DWORD code = 1;
    // An exit code that cannot be read, or that equals STILL_ACTIVE, is taken as failure, code 1.
    if (!os::exitCode(handle, &code) || code == STILL_ACTIVE) code = 1;
    stopChildren();
    exitCode = code;
    return ExitWait::Ended;
}

std::string WinFetchEnv::cookiesOption() {
    const std::string& source = relay_.stream.cookiesPath;
    // Without a cookies path the option is empty, and yt-dlp runs without cookies.
    if (source.empty()) return {};
    const std::wstring copy = relay_.files.programPathWide(kCookieCopyFile);
    // FALSE lets the copy overwrite the one a previous run left.
    if (!CopyFileW(toWide(source).c_str(), copy.c_str(), FALSE)) {
        logLine("could not copy the cookies file: %lu", GetLastError());
        return {};
    }
    return cookiesOptionFor(relay_.files.programPath(kCookieCopyFile));
}

ResolveResult WinFetchEnv::resolveLink(std::string_view link, std::string_view client, uint32_t timeoutMs,
                                       TrackInfo& track) {
    // Clearing first means a failure never hands back an earlier track.
    track = TrackInfo{};
    const ProgramFiles& files = relay_.files;
    qv::UniqueHandle input = openNullDevice();
    qv::UniqueHandle output = openCaptureFile(files.programPathWide(kInfoFile));
    qv::UniqueHandle error = openCaptureFile(files.programPathWide(kYtdlpErrorFile));
    // A run whose output cannot be read back must not be judged by an earlier run's files.
    if (!input || !output || !error) return ResolveResult::Failed;
    std::string command = resolveCommand(files.toolPath("yt-dlp"), cookiesOption(), client, link);
    ToolRun process = relay_.children.start(command, files.toolFolderWide(), input.get(), output.get(), error.get());
    // The parent's copies close once the child holds its own, so the capture files are complete
    // when read back after the child ends.
    input.reset();
    output.reset();
    error.reset();
    if (!process) return ResolveResult::Failed;

    DWORD exitCode = 1;
    switch (waitForExit(std::move(process), timeoutMs, exitCode)) {
        case ExitWait::Abandoned:
            return ResolveResult::Abandoned;
        case ExitWait::TimedOut:
            logLine("yt-dlp took too long working the link out");
            // The timed-out yt-dlp still runs, so it is stopped before its error file is read.
            stopChildren();
            logLine("could not work the link out: %s", toolErrorLine(kYtdlpErrorFile).c_str());
            return ResolveResult::Failed;
        case ExitWait::Ended:
            break;
    }
    if (exitCode != 0) {
        logLine("could not work the link out: %s", toolErrorLine(kYtdlpErrorFile).c_str());
        return ResolveResult::Failed;
    }
    // The printed lines become a track only when the parser says Ok; too few lines or a non-link
    // is a failure.
    ResolveOutput printed = parseResolveOutput(files.read(kInfoFile));
    switch (printed.status) {
        case ResolveOutputStatus::TooShort:
            logLine("yt-dlp said less than expected (%d lines)", printed.lineCount);
            return ResolveResult::Failed;
        case ResolveOutputStatus::NotALink:
            logLine("yt-dlp gave something that is not a link");
            return ResolveResult::Failed;
        case ResolveOutputStatus::Ok:
            break;
    }
    track = std::move(printed.track);
    return ResolveResult::Resolved;
}

// Judges only the last yt-dlp error file, so the answer belongs to the latest yt-dlp run.
bool WinFetchEnv::linkIsGone() { return errorMeansGone(toolErrorLine(kYtdlpErrorFile)); }

bool WinFetchEnv::cacheLookup(std::string_view link, TrackInfo& track) {
    // The entry is judged against the current Unix time in seconds.
    CacheLookup lookup = parseCacheEntry(relay_.files.read(kCacheFile), link, static_cast<int64_t>(std::time(nullptr)));
    // An expired entry is removed so that it is not parsed again; other misses leave the file as
    // it is.
    if (lookup.verdict == CacheVerdict::Expired) relay_.files.remove(kCacheFile);
    if (lookup.verdict != CacheVerdict::Hit) return false;
    track = std::move(lookup.track);
    return true;
}

void WinFetchEnv::cacheStore(std::string_view link, const TrackInfo& track) {
    // When formatCacheEntry declines the track, nothing is written and any older entry stays.
    std::optional<std::string> entry = formatCacheEntry(link, track);
    if (entry) relay_.files.write(kCacheFile, *entry);
}

void WinFetchEnv::cacheDelete() { relay_.files.remove(kCacheFile); }

bool WinFetchEnv::startDirectFetch(const TrackInfo& track, double start, bool resume) {
    // Stopping first keeps two ffmpegs from writing the same stream file.
    stopChildren();
    const ProgramFiles& files = relay_.files;
    // A fresh fetch starts from an empty file; a resumed one keeps what the game already has.
    if (!resume) files.deleteStreamFile();
    qv::UniqueHandle input = openNullDevice();
    qv::UniqueHandle error = openCaptureFile(files.programPathWide(kFfmpegErrorFile));
    if (!input || !error) return false;

    // Appending lets a resumed fetch continue the file the game is already reading.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::wstring streamPath = files.programPathWide(kStreamFileName);
    qv::UniqueHandle output;
    DWORD lastError = 0;
    // The open may fail while a dying ffmpeg still holds the file, hence the retries.
    for (int attempt = 0; attempt < kStreamOpenTries; ++attempt) {
        // Append-only access puts every write at the end; OPEN_ALWAYS creates the file when it is
        // missing; the share flags let the game read or delete it meanwhile.
        output.reset(os::openStreamFile(streamPath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
        if (output) break;
        lastError = GetLastError();
        Sleep(kStreamOpenPauseMs);
    }
    if (!output) {
        logLine("could not open the stream file to write: %lu", lastError);
        return false;
    }

    std::string command = directFetchCommand(files.toolPath("ffmpeg"), track, start, resume, relay_.stream.speed);
    ToolRun process = relay_.children.start(command, files.toolFolderWide(), input.get(), output.get(), error.get());
    // On failure the local handles close as they go out of scope.
    if (!process) return false;
    // Tracked as ffmpeg so that waitForAudio and ffmpegState watch this process.
    relay_.children.trackFfmpeg(std::move(process));
    logLine("ffmpeg fetching format %s directly, %s, from %.1f seconds", track.formatId.c_str(),
            track.isLive ? "live" : "on demand", start);
    return true;
}

bool WinFetchEnv::startDownloaderPipeline(std::string_view link, std::string_view client) {
    stopChildren();
    const ProgramFiles& files = relay_.files;
    // The pipeline never resumes, so the stream file always starts empty.
    files.deleteStreamFile();

    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // Both ends are created inheritable; which child gets which end is settled below by clearing
    // flags before each start.
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, kPipeBytes)) {
        logLine("CreatePipe failed: %lu", GetLastError());
        return false;
    }
    qv::UniqueHandle pipeRead(readEnd);
    qv::UniqueHandle pipeWrite(writeEnd);
    qv::UniqueHandle nullDevice = openNullDevice();
    qv::UniqueHandle error = openCaptureFile(files.programPathWide(kYtdlpErrorFile));
    if (!nullDevice || !error) return false;

    // Each end goes to one child only, so the reader sees the end of the data when yt-dlp ends.
    SetHandleInformation(pipeRead.get(), HANDLE_FLAG_INHERIT, 0);
    // yt-dlp reads the null device and writes into the pipe's write end.
    std::string downloader = downloaderCommand(files.toolPath("yt-dlp"), cookiesOption(), client, link);
    ToolRun ytdlp =
        relay_.children.start(downloader, files.toolFolderWide(), nullDevice.get(), pipeWrite.get(), error.get());
    if (!ytdlp) return false;

    // Now only the read end is inheritable, so ffmpeg does not also hold the write end, which
    // would keep the pipe open after yt-dlp ends.
    SetHandleInformation(pipeRead.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(pipeWrite.get(), HANDLE_FLAG_INHERIT, 0);
    std::string stage = pipelineCommand(files.toolPath("ffmpeg"), relay_.stream.speed,
                                        files.programPath(kStreamFileName));
    ToolRun ffmpeg =
        relay_.children.start(stage, files.toolFolderWide(), pipeRead.get(), nullDevice.get(), nullDevice.get());
    // The parent drops both ends; its own write end would otherwise keep ffmpeg from ever seeing
    // the end of the data.
    pipeRead.reset();
    pipeWrite.reset();
    if (!ffmpeg) {
        // yt-dlp already runs with no reader, so it is ended rather than left writing into a full
        // pipe.
        endToolRun(ytdlp);
        return false;
    }
    relay_.children.trackYtdlp(std::move(ytdlp));
    relay_.children.trackFfmpeg(std::move(ffmpeg));
    logLine("pipeline up through yt-dlp's own downloader");
    return true;
}

AudioWait WinFetchEnv::waitForAudio(uint32_t timeoutMs, bool watchYtdlp, int64_t minBytes) {
    const uint32_t startTick = nowTick();
    // Wakes as soon as ffmpeg writes (or a control file changes), ffmpeg ends, or the
    // poll's time is up, so audio is seen when it comes rather than at the next poll.
    FolderChanges changes(relay_.files.programFolderWide(),
                          FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    for (bool first = true;; first = false) {
        // The first pass checks at once; later passes wait up to 250 ms for a folder change or for
        // ffmpeg to end.
        if (!first) changes.wait(kWaitPollMs, relay_.children.ffmpeg());
        if (abortRequested()) return AudioWait::Abandoned;
        // Enough audio for the caller's threshold ends the wait successfully.
        if (streamSize() >= minBytes) return AudioWait::Flowing;
        HANDLE ffmpeg = relay_.children.ffmpeg();
        HANDLE ytdlp = relay_.children.ytdlp();
        // ffmpeg ending before the threshold means the fetch produced too little.
        if (ffmpeg && processEnded(ffmpeg)) return AudioWait::Failed;
        // A direct fetch tracks no yt-dlp, so watchYtdlp matters only for the pipeline.
        if (watchYtdlp && ytdlp && processEnded(ytdlp)) return AudioWait::Failed;
        // The same wrap-safe elapsed time as in waitForExit.
        if (nowTick() - startTick > timeoutMs) {
            // A slow live edge that still delivered some audio is worth playing.
            return streamSize() <= kLeastAudioBytes ? AudioWait::Failed : AudioWait::Flowing;
        }
    }
}

FfmpegState WinFetchEnv::ffmpegState(uint32_t& exitCode) {
    HANDLE ffmpeg = relay_.children.ffmpeg();
    if (!ffmpeg) return FfmpegState::None;
    if (!processEnded(ffmpeg)) return FfmpegState::Running;
    DWORD code = 1;
    // Uses the same rule as waitForExit: unreadable or STILL_ACTIVE counts as code 1.
    if (!os::exitCode(ffmpeg, &code) || code == STILL_ACTIVE) code = 1;
    exitCode = code;
    return FfmpegState::Ended;
}

std::string WinFetchEnv::toolErrorLine(std::string_view fileName) {
    return toolErrorLineOf(relay_.files.read(fileName));
}

int64_t WinFetchEnv::streamSize() { return relay_.files.size(kStreamFileName); }

bool WinFetchEnv::streamReady() { return relay_.streamReady.load(); }

bool WinFetchEnv::streamFinished() { return relay_.streamFinished.load(); }

// exchange serves here as an atomic store; the old value is dropped.
void WinFetchEnv::setStreamFinished(bool finished) { relay_.streamFinished.exchange(finished); }

void WinFetchEnv::reportStreamLost(const std::string& message) {
    logLine("the stream is lost, telling the game");
    relay_.files.write("yt_error.txt", message);
    // The game must not take the stream for one that still plays, nor see it again
    // beside a later refused request.
    relay_.stream.readyText.clear();
    withdrawReadyFile(relay_);
}

}  // namespace relay

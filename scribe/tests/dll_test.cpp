// qv_scribe.dll and qv_scribe_fast.dll through their exports: the model check and the
// piece append on real files with the system's BCrypt, the model load through the
// stand-in whisper.dll, cancellation of a check of a large file, and the processor check.

#include "scribe_dll.h"

#include <whisper.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

namespace scribe_test {
namespace {

// These are the messages the exports are expected to report, compared byte for byte with the
// decoded result.
constexpr char kMissing[] =
    "The speech model is missing or only partly downloaded. Download it again in the voice typing settings.";
constexpr char kFailedCheck[] = "The speech model failed its safety check. Delete it and download it again.";

// Only the hex letters a to f are raised, which is all a digest text needs, to show that a digest
// differing only in case fails the comparison.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

TEST_P(ScribeDll, ModelCheck) {
    const std::string model = path("model.bin");
    writeFile(model, kModelBytes);
    const uint64_t size = sizeof kModelBytes - 1;
    const std::string digest = kModelDigest;
    // Each case hands off a path, an expected size and a digest text. Size mismatches, wrong
    // digest lengths, absent files, a folder and an empty path all end in kMissing before any
    // hashing, while a 64-character digest that does not match ends in kFailedCheck.
    struct Case {
        const char* name;
        std::string modelPath;
        uint64_t size;
        std::string check;
        int32_t state;
        std::string text;
    } cases[] = {
        {"good", model, size, digest, 4, "verified"},
        {"one byte short", model, size - 1, digest, -1, kMissing},
        {"one byte long", model, size + 1, digest, -1, kMissing},
        {"upper-case digest", model, size, upper(digest), -1, kFailedCheck},
        {"63 characters", model, size, digest.substr(0, 63), -1, kMissing},
        {"65 characters", model, size, digest + "0", -1, kMissing},
        {"other digest", model, size, std::string(64, '0'), -1, kFailedCheck},
        {"missing file", path("absent.bin"), 0, digest, -1, kMissing},
        {"a folder", folder, 0, digest, -1, kMissing},
        {"empty path", "", 0, digest, -1, kMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handoff(c.modelPath, c.size, c.check);
        ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
        // 4 goes with "verified" and -1 with a message, so both the state and the reply text are
        // checked.
        EXPECT_EQ(settle({4, -1}), c.state);
        EXPECT_EQ(result(), c.text);
    }
}

TEST_P(ScribeDll, NonAsciiModelPath) {
    // An accented letter and a CJK character make sure the UTF-8 path from the handoff survives
    // the conversion to UTF-16 before the file is opened.
    const std::wstring wide = std::wstring(L"mod\u00e8le \u8a9e.bin");
    char utf8[MAX_PATH] = {};
    // With -1 as the length, the terminating null is converted too, so utf8 ends as a complete C
    // string.
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8, MAX_PATH, nullptr, nullptr);
    const std::wstring widePath = std::wstring(folder.begin(), folder.end()) + L"\\" + wide;
    // The file is created through the wide API, so its name on disk does not depend on the code
    // page.
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, kModelBytes, sizeof kModelBytes - 1, &written, nullptr);
    CloseHandle(file);
    handoff(folder + "\\" + utf8, sizeof kModelBytes - 1, kModelDigest);
    ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
    EXPECT_EQ(settle({4, -1}), 4);
    EXPECT_EQ(result(), "verified");
}

TEST_P(ScribeDll, MissingHandoffFileChecksAnEmptyPath) {
    DeleteFileA("qv_scribe_config.tmp");
    // With no handoff file, the command runs on an empty model path, which the check treats as
    // missing, and no model is loaded.
    ASSERT_EQ(call<int32_t>("qv_scribe_prepare"), 0);
    // The export sets the state before it returns; a fast worker may already have moved on.
    const int32_t atOnce = state();
    EXPECT_TRUE(atOnce == 1 || atOnce == -1) << "preparing at once, got " << atOnce;
    EXPECT_EQ(settle({0, -1}), -1);
    EXPECT_EQ(result(), kMissing);
    EXPECT_EQ(call<int32_t>("qv_scribe_loaded"), 0);
}

TEST_P(ScribeDll, AppendPiecesThenVerify) {
    const std::string partial = path("partial.bin");
    writeFile(path("a.part"), "first piece|");
    writeFile(path("b.part"), "second piece");
    writeFile(path("empty.part"), "");
    // The cases run in order against one partial file, and each expected size is what the partial
    // holds at that point. The second case repeats size 0 after the file already has 12 bytes, so
    // it is refused as changed. The last case's folder does not exist: the size check counts it as
    // 0, and then the open fails.
    struct Case {
        const char* name;
        std::string partialPath;
        uint64_t size;
        std::string piece;
        int32_t state;
        std::string text;
        std::string partialAfter;
    } cases[] = {
        {"first piece creates the file", partial, 0, path("a.part"), 4, "appended", "first piece|"},
        {"the same piece again at size 0", partial, 0, path("a.part"), -1,
         "The partial download changed while a piece was being saved. Try the download again.", "first piece|"},
        {"an empty piece", partial, 12, path("empty.part"), 4, "appended", "first piece|"},
        {"a missing piece", partial, 12, path("absent.part"), -1, "The downloaded piece could not be saved.", "first piece|"},
        {"second piece", partial, 12, path("b.part"), 4, "appended", "first piece|second piece"},
        {"the partial file as its own piece", partial, 24, partial, -1, "The downloaded piece could not be saved.",
         "first piece|second piece"},
        {"the partial file spelt another way", partial, 24, folder + "\\.\\PARTIAL.bin", -1,
         "The downloaded piece could not be saved.", "first piece|second piece"},
        {"partial in a missing folder", path("nowhere\\partial.bin"), 0, path("a.part"), -1,
         "The downloaded piece could not be saved.", "first piece|second piece"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handoff(c.partialPath, c.size, c.piece);
        ASSERT_EQ(call<int32_t>("qv_scribe_append"), 0);
        const int32_t atOnce = state();
        // State 6 is the append still running; a fast worker may already show the final state.
        EXPECT_TRUE(atOnce == 6 || atOnce == c.state) << "checking at once, got " << atOnce;
        EXPECT_EQ(settle({4, -1}), c.state);
        EXPECT_EQ(result(), c.text);
        EXPECT_EQ(readFile(partial), c.partialAfter);
    }
    // Appending reads the piece and never deletes it.
    EXPECT_EQ(readFile(path("a.part")), "first piece|") << "pieces are left in place";
    // The 24 bytes are both pieces joined, so verifying them against that text's SHA-256 confirms
    // the appends wrote the bytes in order.
    handoff(partial, 24, "6f9bab4ad1da2242f856ee75927c6f18463af7c865460271555008da14618c73");
    ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
    EXPECT_EQ(settle({4, -1}), 4);
    EXPECT_EQ(result(), "verified");
}

TEST_P(ScribeDll, PrepareLoadsThroughWhisperAndKeepsTheModel) {
    ASSERT_TRUE(prepareModel());
    EXPECT_EQ(result(), "");
    EXPECT_EQ(readFile("whisper_contexts.txt"), "init " + path("model.bin") + " 0 1\n")
        << "created once, with the processor only and flash attention left on";
    // A second prepare with the same unchanged model leaves the record as it was, so no second
    // context is made.
    ASSERT_EQ(call<int32_t>("qv_scribe_prepare"), 0);
    ASSERT_EQ(settle({0, -1}), 0);
    EXPECT_EQ(readFile("whisper_contexts.txt"), "init " + path("model.bin") + " 0 1\n") << "the same path is reused";

    // A file that passes its check but that the recogniser cannot read.
    writeFile(path("other.bin"), "not a model, but whole and checked\n");
    // The file's real size and digest let the check pass, so the failure comes from the load
    // through the recogniser.
    handoff(path("other.bin"), 35, "10470e050a85ef13f0515e2a1440090e9e2059b9357bebc462f267d4fd4d98c5");
    ASSERT_EQ(call<int32_t>("qv_scribe_prepare"), 0);
    EXPECT_EQ(settle({0, -1}), -1);
    EXPECT_EQ(result(),
              "The speech model could not be loaded. Close other programs to free memory, or choose a lighter model.");
    EXPECT_EQ(call<int32_t>("qv_scribe_loaded"), 0);
    // The record shows the first context freed when the new load was tried, and no new context
    // kept.
    EXPECT_EQ(readFile("whisper_contexts.txt"), "init " + path("model.bin") + " 0 1\nfree\n");

    ASSERT_TRUE(prepareModel());
    // Unload drops the model and leaves the state at 0 at once.
    ASSERT_EQ(call<int32_t>("qv_scribe_unload"), 0);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_shutdown"), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_loaded"), 0);
    const std::string record = readFile("whisper_contexts.txt");
    EXPECT_EQ(record.substr(record.size() - 5), "free\n") << "unload releases the context";
    EXPECT_EQ(readFile("whisper_calls.txt").find("unsilenced_log"), std::string::npos)
        << "the recogniser's log was silenced before it was first used";
}

TEST_P(ScribeDll, CancelStopsTheCheckOfALargeFile) {
    // 64 GiB of zeros, sparse: checking it all would take minutes, far past the wait for
    // the small check below, which can only run once the big one gave up.
    const std::string large = path("large.bin");
    HANDLE file = CreateFileA(large.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    // Marking the file sparse means extending it to 64 GiB below allocates no disk space.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = 64ll << 30;
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);

    // The size matches and the digest text has the right length, so the check gets past the size
    // test and starts hashing.
    handoff(large, 64ull << 30, std::string(64, '0'));
    ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
    // This gives the worker time to start reading before the cancel.
    Sleep(50);
    ASSERT_EQ(call<int32_t>("qv_scribe_cancel"), 0);
    // Cancel resets the state at once, without waiting for the worker.
    EXPECT_EQ(state(), 0);

    // The worker is free again: a small check completes, and the big one posted nothing.
    writeFile(path("model.bin"), kModelBytes);
    handoff(path("model.bin"), sizeof kModelBytes - 1, kModelDigest);
    ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
    EXPECT_EQ(settle({4, -1}, 30), 4);
    EXPECT_EQ(result(), "verified");
    // This waits past the point where the cancelled check could have posted, then confirms the
    // state is still the small check's 4.
    Sleep(100);
    EXPECT_EQ(state(), 4);
}

TEST_P(ScribeDll, AModelWrittenAgainUnderTheSameNameIsLoadedAgain) {
    ASSERT_TRUE(prepareModel());
    ASSERT_EQ(call<int32_t>("qv_scribe_prepare"), 0);
    ASSERT_EQ(settle({0, -1}), 0);
    EXPECT_EQ(readFile("whisper_contexts.txt"), "init " + path("model.bin") + " 0 1\n") << "unchanged: reused";
    // The pause lets the next write carry a later write time than the first.
    Sleep(20);
    ASSERT_TRUE(prepareModel());  // writes the file again, same bytes, a new write time
    EXPECT_EQ(readFile("whisper_contexts.txt"),
              "init " + path("model.bin") + " 0 1\nfree\ninit " + path("model.bin") + " 0 1\n");
}

TEST_P(ScribeDll, AnUnreadableHandoffFileFailsWithAMessageThatStays) {
    ASSERT_TRUE(prepareModel());
    writeFile(path("model.bin"), kModelBytes);
    handoff(path("model.bin"), sizeof kModelBytes - 1, kModelDigest);
    ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
    ASSERT_EQ(settle({4, -1}), 4);
    ASSERT_EQ(result(), "verified");
    // The game's own write still holds the file: a sharing violation.
    HANDLE held = CreateFileA("qv_scribe_config.tmp", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // While the handoff file is held open with no sharing, the library's read of it fails, so each
    // command below fails at once with -1 and replaces the earlier reply.
    for (const char* command : {"qv_scribe_verify", "qv_scribe_prepare", "qv_scribe_append"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call<int32_t>(command), -1);
        EXPECT_EQ(state(), -1);
        EXPECT_EQ(result(), "Voice typing could not start. Try again.") << "not the old \"verified\"";
    }
    CloseHandle(held);
}

TEST_P(ScribeDll, ShutdownGivesWhisperItsLogBack) {
    // Keep the stand-in loaded past our library, then make it log: a callback left
    // pointing into the unloaded library would crash here.
    HMODULE whisper = LoadLibraryA("whisper.dll");
    // The extra reference taken just above keeps whisper.dll mapped after FreeLibrary(module).
    ASSERT_NE(whisper, nullptr);
    ASSERT_TRUE(prepareModel());
    ASSERT_EQ(call<int32_t>("qv_scribe_shutdown"), 0);
    ASSERT_TRUE(FreeLibrary(module));
    module = nullptr;
    using Init = whisper_context* (*)(const char*, whisper_context_params);
    using Defaults = whisper_context_params (*)();
    // The casts go through a plain function pointer type, since GetProcAddress returns FARPROC.
    auto init = reinterpret_cast<Init>(reinterpret_cast<void (*)()>(GetProcAddress(whisper, "whisper_init_from_file_with_params")));
    auto defaults = reinterpret_cast<Defaults>(reinterpret_cast<void (*)()>(GetProcAddress(whisper, "whisper_context_default_params")));
    ASSERT_TRUE(init && defaults);
    DeleteFileA("whisper_calls.txt");
    // A failing load makes whisper.dll log, and that log must reach its own handler, not one
    // inside the freed library.
    EXPECT_EQ(init(path("absent.bin").c_str(), defaults()), nullptr);
    EXPECT_NE(readFile("whisper_calls.txt").find("unsilenced_log=1"), std::string::npos)
        << "the library's default log is back";
    FreeLibrary(whisper);
}

// Load, model check, shutdown, unload, over and over: nothing of the library stays behind.
TEST_P(ScribeDll, LoadCheckShutdownUnloadCyclesLeaveNoHandles) {
    writeFile(path("model.bin"), kModelBytes);
    handoff(path("model.bin"), sizeof kModelBytes - 1, kModelDigest);
    const auto cycle = [&] {
        // The library is loaded afresh in each cycle, so its statics and DllMain run on every
        // pass.
        if (!module) module = LoadLibraryA(GetParam());
        ASSERT_NE(module, nullptr);
        ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
        ASSERT_EQ(settle({4, -1}), 4);
        ASSERT_EQ(call<int32_t>("qv_scribe_shutdown"), 0);
        ASSERT_TRUE(FreeLibrary(module));
        module = nullptr;
    };
    for (int i = 0; i < 3; ++i) cycle();  // the system's own first-use allocations
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 20; ++i) cycle();
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    // Two handles of slack allow for the system's own growth; a leak of one handle per cycle would
    // show as 20.
    EXPECT_LE(after, before + 2) << "handles grew from " << before << " to " << after << " over 20 cycles";
}

// A game that unloads the library while it records, without shutdown, and then ends
// without shutdown: a program of its own does it, so a hang or a crash shows as its end.
TEST_P(ScribeDll, UnloadingWithoutShutdownNeverCrashesOrHangs) {
    // The probe program gets the build under test and the argument 5, and its exit code reports
    // the outcome.
    const std::string command = std::string("\"") + QV_SCRIBE_UNLOAD_PROBE + "\" \"" + GetParam() + "\" 5";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = command;
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    // The wait is two minutes. A probe still running then is ended with code 98 and reported as
    // hung, and code keeps 99 if no exit code can be read.
    const DWORD waited = WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 99;
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 98);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the program hung";
    EXPECT_EQ(code, 0u) << "1: a begin was refused, 2: no recording, 3: load failed, other: a crash";
}

TEST_P(ScribeDll, CancelStopsAnAppendPartWay) {
    const std::string piece = path("large.part");
    HANDLE file = CreateFileA(piece.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = 512ll << 20;
    // The piece is 512 MiB, far more than one 64 KiB copy block, so the cancel lands while the
    // copy is still running.
    SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);

    const std::string partial = path("partial.bin");
    handoff(partial, 0, piece);
    ASSERT_EQ(call<int32_t>("qv_scribe_append"), 0);
    const auto partialSize = [&] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExA(partial.c_str(), GetFileExInfoStandard, &data)) return uint64_t{0};
        return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    };
    // This waits up to about 10 s for the partial file to grow past 0 bytes, which shows the first
    // block was written.
    for (int i = 0; i < 5000 && partialSize() == 0; ++i) Sleep(2);  // the copy has begun
    ASSERT_EQ(call<int32_t>("qv_scribe_cancel"), 0);
    EXPECT_EQ(state(), 0);
    // Shutdown returning 0 here shows the worker left the copy after the cancel.
    ASSERT_EQ(call<int32_t>("qv_scribe_shutdown"), 0) << "the copy gave up, so the worker could end";
    const uint64_t copied = partialSize();
    EXPECT_GT(copied, 0u);
    EXPECT_LT(copied, 512ull << 20) << "stopped part-way";
    EXPECT_EQ(state(), 0) << "nothing was posted";

    // The bytes already copied stay, so retrying with the old size is refused.
    ASSERT_EQ(call<int32_t>("qv_scribe_append"), 0);
    // The refusal comes from the size comparison, before any piece is opened.
    EXPECT_EQ(settle({4, -1}), -1);
    EXPECT_EQ(result(), "The partial download changed while a piece was being saved. Try the download again.");
}

TEST_P(ScribeDll, ShutdownWithoutAnyCommandAndResultWordEdges) {
    // Before any command has run, every query answers zero, while begin and finish refuse with -1.
    EXPECT_EQ(call<int32_t>("qv_scribe_shutdown"), 0);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_result_size"), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_result_word", 0), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_result_word", -1), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_level"), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_begin", 0), -1) << "no model";
    EXPECT_EQ(call<int32_t>("qv_scribe_finish"), -1);

    // An absent file with size 0 fails with the long kMissing message, which is used here to test
    // word reads at the end of the text.
    handoff(path("absent.bin"), 0, kModelDigest);
    ASSERT_EQ(call<int32_t>("qv_scribe_verify"), 0);
    ASSERT_EQ(settle({-1}), -1);
    // 101 message bytes are 136 Base64 characters: 34 words, the last one full.
    const int32_t size = call<int32_t>("qv_scribe_result_size");
    EXPECT_EQ(size, 136);
    // The last full word ends the text, and the word after it is zero.
    EXPECT_NE(call<int32_t>("qv_scribe_result_word", size / 4 - 1), 0);
    EXPECT_EQ(call<int32_t>("qv_scribe_result_word", size / 4), 0);
}

TEST_P(ScribeDll, ProcessorCheckAgreesWithTheKernel) {
    // Wine runs on Linux: its /proc/cpuinfo lists the processor's flags. The kernel
    // shows OSXSAVE as "xsave" usable only when it enabled it; AVX listed means the
    // kernel saves the AVX state.
    const std::string cpuinfo = readFile("Z:\\proc\\cpuinfo");
    if (cpuinfo.empty()) GTEST_SKIP() << "no /proc/cpuinfo through Wine's Z: drive";
    const size_t flagsAt = cpuinfo.find("\nflags");
    ASSERT_NE(flagsAt, std::string::npos);
    // A trailing space is added so that a flag matched with spaces on both sides is still found
    // when it is the last one on the line.
    const std::string flags = cpuinfo.substr(flagsAt, cpuinfo.find('\n', flagsAt + 1) - flagsAt) + " ";
    bool all = true;
    for (const char* flag : {" avx2 ", " fma ", " f16c ", " sse4_2 ", " avx ", " xsave "}) {
        all = all && flags.find(flag) != std::string::npos;
    }
    // The export should report 1 only when all six flags are present.
    EXPECT_EQ(call<int32_t>("qv_scribe_cpu_fast"), all ? 1 : 0);
}

// Every test runs once against each build, with the names baseline and fast.
INSTANTIATE_TEST_SUITE_P(Builds, ScribeDll, ::testing::Values(QV_SCRIBE_DLL, QV_SCRIBE_FAST_DLL),
                         [](const auto& info) { return std::string(info.index == 0 ? "baseline" : "fast"); });

}  // namespace
}  // namespace scribe_test

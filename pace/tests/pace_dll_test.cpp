// The built qv_pace.dll with the bass.dll and bass_fx.dll stand-ins beside it: binding,
// the stream table and every stream export.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pace_library.h"

namespace pace_test {
namespace {

// BASS 2.4 and BASS_FX 2.4 values as their documentation gives them, written out here
// rather than taken from the header under test, so that a wrong number there fails here.
constexpr int BASS_ERROR_DEVICE = 23;
constexpr int BASS_ERROR_FILEOPEN = 2;
constexpr int BASS_ERROR_FILEFORM = 41;
constexpr int BASS_ERROR_DECODE = 38;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO = 0x10000;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_PITCH = 0x10001;
constexpr pace_standin::Dword BASS_ATTRIB_VOL = 2;
constexpr pace_standin::Dword BASS_ATTRIB_PAN = 3;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO = 0x10012;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_OPTION_USE_AA_FILTER = 0x10010;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_OPTION_AA_FILTER_LENGTH = 0x10011;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_OPTION_SEQUENCE_MS = 0x10013;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_OPTION_SEEKWINDOW_MS = 0x10014;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_OPTION_OVERLAP_MS = 0x10015;
constexpr pace_standin::Dword BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK = 0x10016;
constexpr pace_standin::Dword BASS_STREAM_DECODE = 0x200000;
constexpr pace_standin::Dword BASS_SAMPLE_FLOAT = 0x100;
constexpr pace_standin::Dword BASS_SAMPLE_MONO = 2;
constexpr pace_standin::Dword BASS_SAMPLE_3D = 8;
constexpr pace_standin::Dword BASS_SAMPLE_LOOP = 4;
constexpr pace_standin::Dword BASS_FX_FREESOURCE = 0x10000;
using pace_standin::ChannelRecord;
using pace_standin::Dword;

// 2.5 s of stereo 48 kHz float: 120000 frames.
std::vector<std::uint8_t> stereoSound(std::size_t frames = 120000) {
  // Each sample depends on the frame and the channel: the one-radian offset per channel makes left
  // and right differ, and 0.5 keeps every sample well inside full scale.
  return makeWav(48000, 2, frames, SampleFormat::Float32, [](std::size_t f, unsigned c) {
    return 0.5f * std::sin(0.01f * static_cast<float>(f) + static_cast<float>(c));
  });
}

// Fixture for tests that need a working library: BASS is already initialised through ht_init when
// each test body starts.
class PaceStreams : public PaceLibrary {
protected:
  void SetUp() override {
    PaceLibrary::SetUp();
    // ASSERT inside SetUp stops the test before its body runs; the streamed last error says why
    // init failed.
    ASSERT_EQ(ht_init(), 1) << ht_last_error();
  }
  // One stereo sound loaded from a file; returns our handle.
  int loadOne() {
    handOffSound("sound.wav", stereoSound());
    const int handle = ht_load();
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; a failed load returns 0 and the test goes on.
    EXPECT_GT(handle, 0) << ht_last_error();
    return handle;
  }
  // The tempo stream of the only loaded sound (its source was made first).
  Dword onlyTempoStream() { return channelAt(1); }
};

// Scenarios that need a process of their own: the probe loads one qv_pace.dll and reports.
std::string probe(const std::string& rigFolder) {
  // cmd.exe drops the outer pair of quotes.
  const std::string command =
      std::string("\"\"") + QV_PACE_PROBE + "\" \"" + QV_PACE_RIG + "/" + rigFolder + "/qv_pace.dll\"\"";
  // If the pipe cannot be opened the output stays empty, which matches no expected line, so the
  // calling test fails instead of passing silently.
  std::string output;
  if (FILE* pipe = _popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) output += line;
    _pclose(pipe);
  }
  return output;
}

// Each rig folder pairs qv_pace.dll with a different bass setup; "again" is a second ht_init in
// the same process, which must give the same answer rather than retry into success.
TEST(PaceInit, MissingLibraryAndMissingEntryPointFailAsAWhole) {
  const struct {
    const char* rig;
    const char* expected;
  } cases[] = {
      {"no_bass", "init 0 error -1 again 0 error -1 available 0\n"},
      {"old_fx", "init 0 error -2 again 0 error -2 available 0\n"},
      {"current", "init 1 error 0 again 1 error 0 available 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rig);
    EXPECT_EQ(probe(c.rig), c.expected);
  }
}

// Uses the plain PaceLibrary fixture, so ht_init has not run yet when the body starts.
TEST_F(PaceLibrary, NothingWorksBeforeInitAndInitPassesTheDocumentedArguments) {
  EXPECT_EQ(ht_available(), 0);
  EXPECT_EQ(ht_global_volume(), -1);
  EXPECT_EQ(ht_load(), 0);
  EXPECT_EQ(ht_last_error(), -3);
  const std::vector<std::uint8_t> bytes = stereoSound(100);
  EXPECT_EQ(ht_load_memory_3d(bytes.data(), static_cast<int>(bytes.size())), 0);
  EXPECT_EQ(ht_last_error(), -3);
  EXPECT_EQ(ht_mix_begin(1000), 0);
  EXPECT_EQ(ht_last_error(), -3);
  ht_set_listener(1, 2, 3, 0);
  ht_apply();

  ASSERT_EQ(ht_init(), 1);
  EXPECT_EQ(ht_last_error(), 0);
  EXPECT_EQ(ht_available(), 1);
  pace_standin::InitRecord init{};
  hook<void (*)(pace_standin::InitRecord*)>("standin_init_record")(&init);
  EXPECT_EQ(init.calls, 1);
  EXPECT_EQ(init.device, -1);
  EXPECT_EQ(init.freq, 44100u);
  EXPECT_EQ(init.flags, 4u);
  pace_standin::ListenerRecord listener{};
  hook<void (*)(pace_standin::ListenerRecord*)>("standin_listener")(&listener);
  EXPECT_EQ(listener.set, 0) << "the listener call before ht_init must do nothing";
  EXPECT_EQ(hook<int (*)()>("standin_apply_count")(), 0);

  // A failure, then ht_init again: 1 at once, and the failure's code stays readable.
  EXPECT_EQ(ht_load(), 0);
  EXPECT_EQ(ht_last_error(), -4);
  // A second ht_init on a working library returns 1 without clearing the earlier error code.
  EXPECT_EQ(ht_init(), 1);
  EXPECT_EQ(ht_last_error(), -4);
}

TEST_F(PaceLibrary, AFailingBassInitIsReportedWithItsCodeAndAlreadyInitialisedIsSuccess) {
  // The first ht_init loads the stand-in; shut down, then make its next Init fail.
  ASSERT_EQ(ht_init(), 1);
  ht_shutdown();
  failNext(pace_standin::kFailInit, BASS_ERROR_DEVICE);
  EXPECT_EQ(ht_init(), 0);
  EXPECT_EQ(ht_last_error(), BASS_ERROR_DEVICE);
  EXPECT_EQ(ht_available(), 0);
  // BASS itself stayed initialised: its "already" answer counts as success.
  EXPECT_EQ(ht_init(), 1);
  EXPECT_EQ(ht_last_error(), 0);
}

TEST_F(PaceStreams, LoadFailuresReturnZeroWithTheirCodeAndLeaveNothingBehind) {
  const std::vector<std::uint8_t> sound = stereoSound(1000);
  const std::string notAudio = "This is a text file, not a sound at all.\n";
  writeText("notes.txt", notAudio);
  const struct {
    const char* name;
    const char* handOff;  // null: no hand-off file
    int memorySize;       // -1: file load
    pace_standin::FailWhat failWhat;
    int failCode;  // -1: no forced failure
    int expected;
  } cases[] = {
      {"no hand-off file", nullptr, -1, pace_standin::kFailInit, -1, -4},
      {"hand-off of spaces and line ends", "  \r\n \n  ", -1, pace_standin::kFailInit, -1, -4},
      {"missing file", "no such file.wav\r\n", -1, pace_standin::kFailInit, -1, BASS_ERROR_FILEOPEN},
      {"not a sound", "notes.txt", -1, pace_standin::kFailInit, -1, BASS_ERROR_FILEFORM},
      {"memory of 3 bytes", nullptr, 3, pace_standin::kFailInit, -1, -13},
      {"memory of negative size", nullptr, -7, pace_standin::kFailInit, -1, -13},
      {"memory that is not a sound", nullptr, 0, pace_standin::kFailInit, -1, BASS_ERROR_FILEFORM},
      {"source fails without a code", "sound.wav", -1, pace_standin::kFailStreamCreate, 0, -10},
      {"tempo fails without a code", "sound.wav", -1, pace_standin::kFailTempoCreate, 0, -11},
      {"tempo fails with a code", "sound.wav", -1, pace_standin::kFailTempoCreate, BASS_ERROR_DECODE,
       BASS_ERROR_DECODE},
  };
  // Written once for all cases; only the forced-failure cases name it.
  writeBytes("sound.wav", sound);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's hand-off file, so a case with a null handOff really has none.
    DeleteFileA("qv_pace_path.tmp");
    if (c.handOff) writeText("qv_pace_path.tmp", c.handOff);
    // A failCode of 0 forces a failure without a BASS error code; the DLL then reports its own -10
    // for the source stream or -11 for the tempo stream.
    if (c.failCode >= 0) failNext(c.failWhat, c.failCode);
    int handle = 0;
    if (c.memorySize == -1) {
      handle = ht_load();
    } else if (c.memorySize == 0) {
      handle = ht_load_memory(notAudio.data(), static_cast<int>(notAudio.size()));
    } else {
      handle = ht_load_memory(sound.data(), c.memorySize);
    }
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(ht_last_error(), c.expected);
    // Covers the tempo-failure cases too: the source stream already made must have been freed.
    EXPECT_EQ(channelCount(), 0) << "a failed load must free what it made";
  }
  // The table took no record: the next good load is handle 1.
  writeText("qv_pace_path.tmp", "sound.wav");
  EXPECT_EQ(ht_load(), 1);
}

TEST_F(PaceStreams, HandlesCountFromOneAndAFreedHandleIsReusedFirst) {
  handOffSound("sound.wav", stereoSound(1000));
  EXPECT_EQ(ht_load(), 1);
  EXPECT_EQ(ht_load(), 2);
  EXPECT_EQ(ht_load(), 3);
  EXPECT_EQ(channelCount(), 6);
  ht_free(2);
  EXPECT_EQ(channelCount(), 4) << "freeing the tempo stream frees its source too";
  // A second free of the same handle is a no-op: the count stays at 4.
  ht_free(2);
  EXPECT_EQ(channelCount(), 4);
  EXPECT_EQ(ht_length(2), 0);
  // The lowest free slot is reused first; after that the table grows past 3 to 4.
  EXPECT_EQ(ht_load(), 2);
  EXPECT_EQ(ht_load(), 4);
}

TEST_F(PaceStreams, InvalidHandlesChangeNothing) {
  const int handle = loadOne();
  // Gives the tempo stream a non-default volume, so any write by the calls below changes the byte
  // comparison at the end.
  ht_set_volume(handle, 0.5f);
  const Dword tempo = onlyTempoStream();
  const ChannelRecord before = channel(tempo);
  EXPECT_EQ(ht_load_memory(nullptr, 2), 0);
  EXPECT_EQ(ht_last_error(), -13);
  // 2 is the unused slot next to the only handle; the last value is INT_MIN, written this way
  // because 2147483648 does not fit in int.
  for (int invalid : {0, -1, 2, 1000, -2147483647 - 1}) {
    SCOPED_TRACE(invalid);
    ht_play(invalid, 1);
    ht_pause(invalid);
    ht_stop(invalid);
    ht_restart(invalid);
    ht_seek(invalid, 1000);
    ht_set_tempo(invalid, 10);
    ht_set_pitch(invalid, 3);
    ht_set_volume(invalid, 1);
    ht_set_pan(invalid, 1);
    ht_set_stretch(invalid, 82, 28, 12, 64);
    ht_set_pos(invalid, 1, 2, 3);
    ht_set_range(invalid, 1, 2);
    ht_free(invalid);
    EXPECT_EQ(ht_position(invalid), 0);
    EXPECT_EQ(ht_length(invalid), 0);
    EXPECT_EQ(ht_is_playing(invalid), 0);
    EXPECT_EQ(ht_get_tempo(invalid), 0);
    EXPECT_EQ(ht_get_pitch(invalid), 0);
    EXPECT_EQ(ht_get_volume(invalid), -1);
  }
  EXPECT_EQ(ht_last_error(), -13);
  const ChannelRecord after = channel(tempo);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // 0.5 is read back scaled by 1000: 500.
  EXPECT_EQ(ht_get_volume(handle), 500);
  // None of the calls on invalid handles reached BASS_Apply3D.
  EXPECT_EQ(hook<int (*)()>("standin_apply_count")(), 0);
}

// Each setter clamps its value before writing the tempo stream's attribute; getters return the
// stored float times 100 (tempo, pitch) or 1000 (volume), truncated toward zero.
TEST_F(PaceStreams, SettersClampAndGettersScale) {
  const int handle = loadOne();
  const Dword tempo = onlyTempoStream();
  struct Case {
    const char* name;
    void (*set)(int, float);
    int (*get)(int);
    float value;
    Dword attribute;
    float stored;
    int read;
  };
  // Example: tempo 12.345 is stored as is and read as 1234.5 truncated to 1234; tempo 1000 clamps
  // to 500 and reads 50000; pitch clamps to plus or minus 60; volume to 0 to 2; pan to -1 to 1.
  const Case cases[] = {
      {"tempo 1000", ht_set_tempo, ht_get_tempo, 1000.0f, BASS_ATTRIB_TEMPO, 500.0f, 50000},
      {"tempo -100", ht_set_tempo, ht_get_tempo, -100.0f, BASS_ATTRIB_TEMPO, -95.0f, -9500},
      {"tempo 12.345", ht_set_tempo, ht_get_tempo, 12.345f, BASS_ATTRIB_TEMPO, 12.345f, 1234},
      {"tempo -12.345", ht_set_tempo, ht_get_tempo, -12.345f, BASS_ATTRIB_TEMPO, -12.345f, -1234},
      {"pitch 100", ht_set_pitch, ht_get_pitch, 100.0f, BASS_ATTRIB_TEMPO_PITCH, 60.0f, 6000},
      {"pitch -61", ht_set_pitch, ht_get_pitch, -61.0f, BASS_ATTRIB_TEMPO_PITCH, -60.0f, -6000},
      {"pitch 1.5", ht_set_pitch, ht_get_pitch, 1.5f, BASS_ATTRIB_TEMPO_PITCH, 1.5f, 150},
      {"volume 3", ht_set_volume, ht_get_volume, 3.0f, BASS_ATTRIB_VOL, 2.0f, 2000},
      {"volume 0.5", ht_set_volume, ht_get_volume, 0.5f, BASS_ATTRIB_VOL, 0.5f, 500},
      {"volume -1", ht_set_volume, ht_get_volume, -1.0f, BASS_ATTRIB_VOL, 0.0f, 0},
      {"pan 2", ht_set_pan, nullptr, 2.0f, BASS_ATTRIB_PAN, 1.0f, 0},
      {"pan -1.5", ht_set_pan, nullptr, -1.5f, BASS_ATTRIB_PAN, -1.0f, 0},
      {"pan 0.25", ht_set_pan, nullptr, 0.25f, BASS_ATTRIB_PAN, 0.25f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(handle, c.value);
    EXPECT_EQ(attribute(tempo, c.attribute), c.stored);
    if (c.get) {
      EXPECT_EQ(c.get(handle), c.read);
    }
  }
  // The source stream is never given the tempo stream's attributes.
  EXPECT_EQ(attribute(channelAt(0), BASS_ATTRIB_VOL), -12345.0f);
}

TEST_F(PaceStreams, TimeStretchStartsAtTheDefaultsAndTakesOnlyPositiveArguments) {
  const int handle = loadOne();
  const Dword tempo = onlyTempoStream();
  const struct {
    Dword attribute;
    float loaded;
    float afterZeros;
    float afterSet;
  } options[] = {
      {BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 0, 0, 0},     {BASS_ATTRIB_TEMPO_OPTION_USE_AA_FILTER, 1, 1, 1},
      {BASS_ATTRIB_TEMPO_OPTION_AA_FILTER_LENGTH, 32, 32, 64}, {BASS_ATTRIB_TEMPO_OPTION_SEQUENCE_MS, 40, 40, 82},
      {BASS_ATTRIB_TEMPO_OPTION_SEEKWINDOW_MS, 15, 15, 28},       {BASS_ATTRIB_TEMPO_OPTION_OVERLAP_MS, 8, 8, 12},
      {BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1, 1, 1},
  };
  // Values set on the tempo stream at load.
  for (const auto& o : options) EXPECT_EQ(attribute(tempo, o.attribute), o.loaded) << std::hex << o.attribute;
  // Zero and negative arguments leave every option where it was.
  ht_set_stretch(handle, 0, 0, -5, 0);
  for (const auto& o : options) EXPECT_EQ(attribute(tempo, o.attribute), o.afterZeros) << std::hex << o.attribute;
  // The four arguments go to sequence, seek window, overlap and filter length in that order: 82,
  // 28, 12 and 64; the other three options never change.
  ht_set_stretch(handle, 82, 28, 12, 64);
  for (const auto& o : options) EXPECT_EQ(attribute(tempo, o.attribute), o.afterSet) << std::hex << o.attribute;
  // One positive argument changes only its own option: the seek window becomes 30 and the sequence
  // keeps 82.
  ht_set_stretch(handle, 0, 30, 0, 0);
  EXPECT_EQ(attribute(tempo, BASS_ATTRIB_TEMPO_OPTION_SEEKWINDOW_MS), 30.0f);
  EXPECT_EQ(attribute(tempo, BASS_ATTRIB_TEMPO_OPTION_SEQUENCE_MS), 82.0f);
}

TEST_F(PaceStreams, PlayPauseStopAndSeek) {
  const int handle = loadOne();
  const Dword tempo = onlyTempoStream();
  const Dword source = channelAt(0);
  // 120000 frames at 48000 Hz are 2.5 s, reported in milliseconds: 2500.
  EXPECT_EQ(ht_length(handle), 2500);
  EXPECT_EQ(ht_is_playing(handle), 0);
  // The source is a float decode-only stream; the tempo stream is made with FX_FREESOURCE, which
  // is why freeing a handle removes both channels.
  EXPECT_EQ(channel(source).createFlags, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
  EXPECT_EQ(channel(tempo).createFlags, BASS_FX_FREESOURCE);

  // The second argument asks for looping, and both streams get the loop flag.
  ht_play(handle, 1);
  EXPECT_EQ(ht_is_playing(handle), 1);
  EXPECT_EQ(channel(source).flags & BASS_SAMPLE_LOOP, BASS_SAMPLE_LOOP);
  EXPECT_EQ(channel(tempo).flags & BASS_SAMPLE_LOOP, BASS_SAMPLE_LOOP);
  ht_seek(handle, 1500);
  EXPECT_EQ(ht_position(handle), 1500);

  ht_pause(handle);
  EXPECT_EQ(ht_is_playing(handle), 0);
  // Playing with 0 clears the loop flag on both streams and resumes without a restart.
  ht_play(handle, 0);
  EXPECT_EQ(ht_is_playing(handle), 1);
  EXPECT_EQ(ht_position(handle), 1500) << "a paused stream resumes where it was";
  EXPECT_EQ(channel(tempo).flags & BASS_SAMPLE_LOOP, 0u);
  EXPECT_EQ(channel(source).flags & BASS_SAMPLE_LOOP, 0u);
  EXPECT_EQ(channel(tempo).restartPlayCalls, 0);

  // Stop also rewinds, so the position reads 0.
  ht_stop(handle);
  EXPECT_EQ(ht_is_playing(handle), 0);
  EXPECT_EQ(ht_position(handle), 0) << "the next play starts at the beginning";

  ht_seek(handle, 2000);
  // Restart rewinds from 2000 to 0 and plays from the start, counted as a restart play on the
  // tempo stream.
  ht_restart(handle);
  EXPECT_EQ(ht_position(handle), 0);
  EXPECT_EQ(channel(tempo).restartPlayCalls, 1);
  // A negative seek clamps to 0.
  ht_seek(handle, -300);
  EXPECT_EQ(ht_position(handle), 0);
  ht_seek(handle, 1234);
  EXPECT_EQ(ht_position(handle), 1234);
}

// The DLL hands BASS its own copy of the caller's bytes, so the caller may reuse or free its
// buffer right after the load.
TEST_F(PaceStreams, MemoryLoadsDecodeAPrivateCopy) {
  std::vector<std::uint8_t> bytes = stereoSound(48000);
  const int handle = ht_load_memory(bytes.data(), static_cast<int>(bytes.size()));
  ASSERT_EQ(handle, 1) << ht_last_error();
  const ChannelRecord source = channel(channelAt(0));
  ASSERT_NE(source.memory, nullptr);
  EXPECT_NE(source.memory, bytes.data());
  EXPECT_EQ(source.memoryLength, bytes.size());
  const std::vector<std::uint8_t> original = bytes;
  std::fill(bytes.begin(), bytes.end(), 0);
  EXPECT_EQ(std::memcmp(source.memory, original.data(), original.size()), 0);
  // 48000 frames at 48 kHz: 1000 ms.
  EXPECT_EQ(ht_length(handle), 1000);
}

TEST_F(PaceStreams, PositionalStreamsAreMonoWithTheirRangeAndTheListenerFollowsTheGamesAxes) {
  handOffSound("sound.wav", stereoSound(4800));
  const std::vector<std::uint8_t> bytes = stereoSound(4800);
  // The file load gives handle 1 and the memory load handle 2. With no handle freed, handle h owns
  // channels 2(h-1) for the source and 2(h-1)+1 for the tempo stream.
  for (int viaMemory = 0; viaMemory < 2; ++viaMemory) {
    SCOPED_TRACE(viaMemory ? "memory" : "file");
    const int applyBefore = hook<int (*)()>("standin_apply_count")();
    const int handle = viaMemory ? ht_load_memory_3d(bytes.data(), static_cast<int>(bytes.size())) : ht_load_3d();
    ASSERT_GT(handle, 0) << ht_last_error();
    const Dword source = channelAt(2 * (handle - 1));
    const Dword tempo = channelAt(2 * (handle - 1) + 1);
    // Positional sounds are decoded as mono: the source carries the mono flag and one channel.
    EXPECT_EQ(channel(source).createFlags, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_SAMPLE_MONO);
    EXPECT_EQ(channel(source).channels, 1u);
    EXPECT_EQ(channel(tempo).createFlags, BASS_FX_FREESOURCE | BASS_SAMPLE_3D);
    ChannelRecord record = channel(tempo);
    EXPECT_EQ(record.hasAttributes3d, 1);
    EXPECT_EQ(record.mode3d, 0);
    EXPECT_EQ(record.minDistance, 2.0f);
    EXPECT_EQ(record.maxDistance, 50.0f);
    EXPECT_EQ(record.insideAngle, -1);
    EXPECT_EQ(record.outsideAngle, -1);
    EXPECT_EQ(record.outsideVolume, -1.0f);
    // Loading a positional sound applies the 3D settings once.
    EXPECT_EQ(hook<int (*)()>("standin_apply_count")(), applyBefore + 1);

    // The game's y and z are swapped on the way to BASS: (1, 2, 3) arrives as (1, 3, 2).
    ht_set_pos(handle, 1.0f, 2.0f, 3.0f);
    record = channel(tempo);
    EXPECT_EQ(record.hasPosition3d, 1);
    EXPECT_EQ(record.position3d.x, 1.0f);
    EXPECT_EQ(record.position3d.y, 3.0f);
    EXPECT_EQ(record.position3d.z, 2.0f);
    // Setting a position does not apply it; ht_set_range does, as the count below shows.
    EXPECT_EQ(hook<int (*)()>("standin_apply_count")(), applyBefore + 1) << "heard only after ht_apply";
    ht_set_range(handle, 5.0f, 80.0f);
    record = channel(tempo);
    EXPECT_EQ(record.minDistance, 5.0f);
    EXPECT_EQ(record.maxDistance, 80.0f);
    EXPECT_EQ(record.outsideVolume, -1.0f);
    EXPECT_EQ(hook<int (*)()>("standin_apply_count")(), applyBefore + 2);
  }

  // Same axis swap for the listener. A quarter-turn angle gives a front vector along +x; the
  // near-checks allow for float pi not being exact. The top vector stays (0, 1, 0) and no velocity
  // is passed.
  ht_set_listener(1.0f, 2.0f, 3.0f, 3.14159265f / 2);
  pace_standin::ListenerRecord listener{};
  hook<void (*)(pace_standin::ListenerRecord*)>("standin_listener")(&listener);
  EXPECT_EQ(listener.set, 1);
  EXPECT_EQ(listener.velocityGiven, 0);
  EXPECT_EQ(listener.position.x, 1.0f);
  EXPECT_EQ(listener.position.y, 3.0f);
  EXPECT_EQ(listener.position.z, 2.0f);
  EXPECT_NEAR(listener.front.x, 1.0f, 1e-6);
  EXPECT_EQ(listener.front.y, 0.0f);
  EXPECT_NEAR(listener.front.z, 0.0f, 1e-6);
  EXPECT_EQ(listener.top.x, 0.0f);
  EXPECT_EQ(listener.top.y, 1.0f);
  EXPECT_EQ(listener.top.z, 0.0f);
  const int applies = hook<int (*)()>("standin_apply_count")();
  // ht_apply adds exactly one BASS_Apply3D call.
  ht_apply();
  EXPECT_EQ(hook<int (*)()>("standin_apply_count")(), applies + 1);
}

TEST_F(PaceStreams, GlobalVolumeIsReadFromBass) {
  EXPECT_EQ(ht_global_volume(), 10000);
  hook<void (*)(Dword)>("standin_set_global_volume")(7000);
  EXPECT_EQ(ht_global_volume(), 7000);
}

TEST_F(PaceStreams, ShutdownFreesEveryStreamAndInitWorksAgain) {
  handOffSound("sound.wav", stereoSound(1000));
  const std::vector<std::uint8_t> bytes = stereoSound(1000);
  ASSERT_EQ(ht_load(), 1);
  ASSERT_EQ(ht_load_memory(bytes.data(), static_cast<int>(bytes.size())), 2);
  // One stream is playing when shutdown comes, so shutdown must free a playing stream too.
  ht_play(1, 0);
  ht_shutdown();
  EXPECT_EQ(channelCount(), 0);
  EXPECT_EQ(ht_available(), 0);
  // After shutdown every handle and the global volume answer as before ht_init.
  EXPECT_EQ(ht_length(1), 0);
  EXPECT_EQ(ht_get_volume(2), -1);
  EXPECT_EQ(ht_global_volume(), -1);
  EXPECT_EQ(ht_load(), 0);
  EXPECT_EQ(ht_last_error(), -3);
  ASSERT_EQ(ht_init(), 1);
  EXPECT_EQ(ht_last_error(), 0);
  // The table is empty again, so handle numbering restarts at 1.
  EXPECT_EQ(ht_load(), 1);
}

// BASS reads a narrow file name in the ANSI code page: a UTF-8 name beyond ASCII reaches
// it as UTF-16 with BASS_UNICODE, for streams and mixes alike; ASCII names, and names in
// the code page (not UTF-8), go narrow as they always did.
TEST_F(PaceStreams, FileNamesBeyondAsciiReachBassAsUtf16) {
  // BASS flag that makes a file name be read as UTF-16.
  constexpr pace_standin::Dword BASS_UNICODE = 0x80000000;
  const std::vector<std::uint8_t> sound = stereoSound(4800);
  const struct {
    const char* handOff;
    const wchar_t* onDisk;
    bool unicode;
    bool needsCodePage1252;
  } cases[] = {
      {"plain.wav", L"plain.wav", false, false},
      {"Jos\xc3\xa9\\a.wav", L"Jos\u00e9\\a.wav", true, false},
      {"\xe2\x99\xaa \xe6\x97\xa5.wav", L"\u266a \u65e5.wav", true, false},
      {"r\xe9" "cit.wav", L"r\u00e9cit.wav", false, true},
  };
  // One case names a file inside this sub-folder.
  CreateDirectoryW(L"Jos\u00e9", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handOff);
    // The last case is a narrow name in code page 1252; it means something only on such a system
    // and is skipped elsewhere.
    if (c.needsCodePage1252 && GetACP() != 1252) continue;
    // Written with the wide name so the name on disk is exactly the one the case expects.
    std::FILE* file = _wfopen(c.onDisk, L"wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(sound.data(), 1, sound.size(), file);
    std::fclose(file);
    // The hand-off file holds the case's narrow bytes as given.
    writeText("qv_pace_path.tmp", std::string(c.handOff) + "\r\n");
    for (const bool positional : {false, true}) {
      const int handle = positional ? ht_load_3d() : ht_load();
      ASSERT_GT(handle, 0) << ht_last_error();
      // Each handle is freed before the next load, so channel 0 is always the current source
      // stream, the channel that took the open flags.
      EXPECT_EQ(channel(channelAt(0)).createFlags & BASS_UNICODE, c.unicode ? BASS_UNICODE : 0u);
      // 4800 frames at 48 kHz: 100 ms, which shows the file was really opened.
      EXPECT_EQ(ht_length(handle), 100);
      ht_free(handle);
    }
    // The mix is also checked with the same hand-off file in place; a peak above 400 shows that
    // samples arrived in the mix.
    ASSERT_EQ(ht_mix_begin(1000), 1);
    EXPECT_EQ(ht_mix_add(0, 1000, 0), 1) << ht_last_error();
    EXPECT_GT(ht_mix_peak(), 400);
    ht_mix_free();
  }
}

}  // namespace
}  // namespace pace_test

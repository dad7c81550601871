/*
 * Tests the scenario helpers on small inputs. They cover parsing with comments, blank lines and
 * percent-encoded values, and rule choice by command-line text and use counts. They also cover the
 * use-state round trip, -ss reading, frame alignment over hand-built MP3 frames, and JSON
 * escaping.
 */
#include "scenario.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(Scenario, RulesAreChosenByTextAndUses) {
  // The comment line and the blank line add no rule, so three rules result, at indices 0 to 2.
  const auto rules = parseScenario(
      "# comment line\n"
      "if=player_client%3Dandroid times=1 stderr=ERROR:%20first code=1\n"
      "\n"
      "if=player_client%3Dandroid stdout=True%0A12 hang=1 launch=1\n"
      "file=tone.mp3 seek=1 rate=16000 limit=5000   # trailing comment\n");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].stderrText, "ERROR: first");
  EXPECT_EQ(rules[0].exitCode, 1);
  EXPECT_EQ(rules[1].stdoutText, "True\n12");
  EXPECT_TRUE(rules[1].hang);
  EXPECT_TRUE(rules[1].launch);
  EXPECT_FALSE(rules[0].launch);
  EXPECT_EQ(rules[2].rate, 16000);
  EXPECT_EQ(rules[2].limit, 5000);
  EXPECT_TRUE(rules[2].seek);

  // `uses` holds one count per rule by index. A count of 1 uses up rule 0, so rule 1, which has
  // the same `if` text, decides instead. A "tv" command line lacks the android text, so only rule
  // 2, which has no `if`, matches.
  struct {
    const char* name;
    std::vector<int> uses;
    const char* commandLine;
    int expected;
  } cases[] = {
      {"first use of the once-only rule", {}, "x --extractor-args \"youtube:player_client=android\"", 0},
      {"once-only rule used up", {1}, "x \"youtube:player_client=android\"", 1},
      {"other client falls through to the catch-all", {0}, "x \"youtube:player_client=tv\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickRule(rules, c.uses, c.commandLine), c.expected);
  }
  // A rule whose text never occurs leaves no rule, so the result is -1.
  EXPECT_EQ(pickRule(parseScenario("if=nothing code=1\n"), {}, "x"), -1);
}

TEST(Scenario, UseStateRoundTrips) {
  const UseState state = parseUseState(formatUseState(UseState{7, {2, 0, 5}}));
  EXPECT_EQ(state.totalRuns, 7);
  EXPECT_EQ(state.useCounts, (std::vector<int>{2, 0, 5}));
  // Empty text fails to parse, so the state is all zero.
  EXPECT_EQ(parseUseState("").totalRuns, 0);
}

TEST(Scenario, SeekAndFrameAlignment) {
  // "-seek2any" is not "-ss", so its value is skipped.
  EXPECT_DOUBLE_EQ(seekSeconds({"-seek2any", "1", "-ss", "45.000", "-i", "x"}), 45.0);
  EXPECT_DOUBLE_EQ(seekSeconds({"-i", "x"}), 0.0);

  // Three MPEG-1 layer III frames at 128 kbit/s, 44.1 kHz: 417 bytes, or 418 padded.
  std::string data(3, '\0');
  // The four junk bytes hold no header, so the walk resynchronises one byte at a time until offset
  // 4.
  data = "junk";
  const size_t starts[] = {4, 4 + 417, 4 + 417 + 418};
  const bool padded[] = {false, true, false};
  for (int i = 0; i < 3; ++i) {
    std::string frame(padded[i] ? 418 : 417, '\x55');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    // 0x90 gives bitrate index 9 (128 in the MPEG-1 table) and rate index 0 (44100); 0x02 sets the
    // padding bit.
    frame[2] = static_cast<char>(0x90 | (padded[i] ? 0x02 : 0x00));
    // layer3FrameLength never reads the fourth header byte.
    frame[3] = '\x44';
    data += frame;
  }
  struct {
    size_t wanted;
    size_t expected;
  } cases[] = {{0, starts[0]}, {4, starts[0]}, {5, starts[1]}, {starts[1], starts[1]}, {500, starts[2]}, {9999, data.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(frameAlignedOffset(data, c.wanted), c.expected);
  }
}

TEST(Scenario, JsonStringEscapes) {
  EXPECT_EQ(jsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
}

}  // namespace
}  // namespace standin

// Launch arguments and log file names: pure rules, tables of cases.
#include <gtest/gtest.h>

#include "app_core/lib/launch_args.h"
#include "app_core/lib/run_events.h"
#include "app_core/lib/setup.h"

namespace {

using app_core::cli::CliArgs;
using S = std::optional<std::string>;

// Expected values list CliArgs in its field order: the --url value, the --file value, the bare
// input, and the input after "summarize". A bare word and the same word after the subcommand thus
// land in different fields, which the y.mp3 row shows by leaving the third one empty.
TEST(LaunchArgs, MatchesTheCommandLineDefinitions) {
  struct Case {
    std::vector<std::string> words;
    CliArgs expected;
  } cases[] = {
      {{}, {}},
      {{"--url", "https://v.test/a"}, {S("https://v.test/a"), {}, {}, {}}},
      {{"-u", "https://v.test/a", "-f", "/tmp/a b.mp4"}, {S("https://v.test/a"), S("/tmp/a b.mp4"), {}, {}}},
      {{"--url=https://v.test/a?x=1&y=2"}, {S("https://v.test/a?x=1&y=2"), {}, {}, {}}},
      {{"-uhttps://v.test/a"}, {S("https://v.test/a"), {}, {}, {}}},
      {{"/home/me/video.mp4"}, {{}, {}, S("/home/me/video.mp4"), {}}},
      {{"summarize", "https://v.test/b"}, {{}, {}, {}, S("https://v.test/b")}},
      {{"-f", "x.mp3", "summarize", "y.mp3"}, {{}, S("x.mp3"), {}, S("y.mp3")}},
      {{"--url", "a", "--url", "b"}, {S("b"), {}, {}, {}}},  // a later value replaces
      {{"--file", "-"}, {{}, S("-"), {}, {}}},                // a value may look like a flag
      {{"日本語.mp4"}, {{}, {}, S("日本語.mp4"), {}}},
  };
  for (const auto& c : cases) {
    // The matcher takes a whole command line, program name first. Without this leading word the
    // first real argument of a row would stand in its place.
    std::vector<std::string> argv = {"velmora"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto got = app_core::match_launch_args(argv);
    // Must stop here on failure: the next check dereferences the result, which holds no arguments
    // when parsing failed.
    ASSERT_TRUE(got) << got.error();
    // The first row has no words, so words[0] is read only after the empty check.
    EXPECT_EQ(*got, c.expected) << (c.words.empty() ? "" : c.words[0]);
  }
}

TEST(LaunchArgs, MalformedLinesAreErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {"--url"},                 // value missing
      {"summarize"},             // required input missing
      {"--bogus"},               // unknown flag
      {"a", "b"},                // two inputs
      {"summarize", "a", "b"},   // two inputs after the subcommand
      {"summarize", "--url", "x"},
  };
  for (const auto& words : bad) {
    std::vector<std::string> argv = {"velmora"};
    argv.insert(argv.end(), words.begin(), words.end());
    // Reading words[0] needs a row with at least one word; keep that when adding rows.
    EXPECT_FALSE(app_core::match_launch_args(argv)) << words[0];
  }
}

TEST(LogFileName, FromProductName) {
  // Letters are lowered beyond ASCII too (É becomes é), and each blank becomes its own hyphen: two
  // blanks give two hyphens, not one. An empty product name falls back to "app".
  const std::pair<const char*, const char*> cases[] = {
      {"Velmora", "velmora.log"},
      {"My App", "my-app.log"},
      {"", "app.log"},
      {"Velm Local", "velm-local.log"},
      {"ÉCOLE Ünïcode", "école-ünïcode.log"},
      {"Two  Blanks", "two--blanks.log"},
  };
  for (auto [name, file] : cases) EXPECT_EQ(app_core::log_file_name(name), file) << name;
}

TEST(ContentWindowLabels, MainAndNumbered) {
  // A label passes as exactly "main", or "main-" followed by digits up to the end. "main-" has no
  // digit, "main-2a" has a letter after one, and "Main" fails because case counts.
  for (const char* yes : {"main", "main-2", "main-17"}) EXPECT_TRUE(app_core::is_content_window_label(yes)) << yes;
  for (const char* no : {"main-", "main-x", "velm-pet", "capsule-1", "Main", "main-2a", "login-youtube"}) {
    EXPECT_FALSE(app_core::is_content_window_label(no)) << no;
  }
}

}  // namespace

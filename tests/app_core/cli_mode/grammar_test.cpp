#include "app_core/cli_mode/grammar.h"

#include <gtest/gtest.h>

#include "app_core/cli_mode/input_words.h"

using namespace app_core::cli_mode;

namespace {

enum class Face { Windowed, BuiltIn, Dynamic };

Face classify(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/velmora");
  auto outcome = parse_cli_command(words, std::nullopt);
  if (std::holds_alternative<WindowedLaunch>(outcome)) return Face::Windowed;
  auto* command = std::get_if<CliCommand>(&outcome);
  if (!command) {
    ADD_FAILURE() << "ended the launch";
    return Face::BuiltIn;
  }
  if (auto* dynamic = std::get_if<DynamicCommand>(command)) {
    EXPECT_EQ(dynamic->args, std::vector<std::string>(words.begin() + 1, words.end()));
    return Face::Dynamic;
  }
  return Face::BuiltIn;
}

TEST(CommandLineGrammar, WhichFaceALaunchBecomes) {
  struct Case {
    std::vector<std::string> words;
    Face expected;
  };
  const Case cases[] = {
      {{}, Face::Windowed},
      {{"--url", "https://v.test/a"}, Face::Windowed},
      {{"-f", "a.mp4"}, Face::Windowed},
      {{"--urll", "x"}, Face::Windowed},  // a mistyped option is still the windowed face's
      {{"https://v.test/watch?v=1"}, Face::Windowed},
      {{"www.example.com"}, Face::Windowed},
      {{"example.com/watch"}, Face::Windowed},
      {{"./talk"}, Face::Windowed},
      {{"~/talk"}, Face::Windowed},
      {{"C:\\talk"}, Face::Windowed},
      {{"talk.MP4"}, Face::Windowed},
      {{"summarize", "x"}, Face::BuiltIn},
      {{"auth"}, Face::BuiltIn},
      {{"check-update", "--json"}, Face::BuiltIn},
      // every other word is a verb the service defines
      {{"library", "list"}, Face::Dynamic},
      {{"Summarize", "x"}, Face::Dynamic},  // verbs are case-sensitive
      {{"talk.txt"}, Face::Dynamic},
      {{"example.com"}, Face::Dynamic},     // no "/" and no "www.": not an address
      {{""}, Face::Dynamic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.front());
    EXPECT_EQ(classify(c.words), c.expected);
  }
}

TEST(CommandLineGrammar, InputWords) {
  struct Case {
    const char* text;
    bool bare_web;
    bool local;
  };
  const Case cases[] = {
      {"www.a.b", true, false},
      {"a.b/c", true, false},
      {"/a.b/c", false, true},
      {"a/b", false, false},  // the part before "/" holds no "."
      {".hidden/x", true, false},
      {"../x", false, true},
      {"~\\x", false, true},
      {"d:/x", false, true},
      {"1:/x", false, false},   // no drive letter: a digit
      {"dir\\x", false, true},
      {"song.flac", false, true},
      {".mp3", false, false},   // a hidden name's only dot starts no extension
      {"a.mp3/b", true, false}, // the extension of the final component only
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_bare_web_url(c.text), c.bare_web);
    EXPECT_EQ(looks_like_local_path(c.text), c.local);
  }
  EXPECT_TRUE(is_http_url("https://x"));
  EXPECT_FALSE(is_http_url("HTTP://x"));
}

}  // namespace

/*
 * Feeds word lists to parse_cli_command and compares what comes back: a windowed launch, a command
 * to run, or an exit code with its texts. Two helpers put a program name in front first, since the
 * parser takes the full argument list; classify then reduces the outcome to a Face, while parse
 * hands it back whole and can pass a cached manifest. The remaining tests call the smaller word,
 * flag and path functions directly, the last of them against real files in a temporary home.
 */
#include "app_core/cli_mode/grammar.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_core/cli_mode/input_words.h"
#include "app_core/cli_mode/verb_help.h"
#include "support/temp_dir.h"
#include "text/utf8.h"

using namespace app_core::cli_mode;

namespace {

// BuiltIn stands for a CliCommand holding anything but a DynamicCommand, so it does not tell one
// built-in verb from another.
enum class Face { Windowed, BuiltIn, Dynamic };

// Passes no manifest, so a service verb cannot be resolved to a call here and stays Dynamic.
Face classify(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/velmora");
  auto outcome = parse_cli_command(words, std::nullopt);
  if (std::holds_alternative<WindowedLaunch>(outcome)) return Face::Windowed;
  auto* command = std::get_if<CliCommand>(&outcome);
  // What is left is an exit. ADD_FAILURE works in a function that returns a value, where a fatal
  // ASSERT would not compile; the BuiltIn returned after it is a filler, as the test has failed by
  // then.
  if (!command) {
    ADD_FAILURE() << "ended the launch";
    return Face::BuiltIn;
  }
  if (auto* dynamic = std::get_if<DynamicCommand>(command)) {
    // A dynamic command keeps the words after the program name unchanged, verb included: `library
    // list` gives {"library", "list"}.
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
      // links of our schemes, as a browser launches the program
      {{"velm://open/note?id=7"}, Face::Windowed},
      {{"velmora-desktop://oauth/callback?code=x"}, Face::Windowed},
      {{"VELM://open"}, Face::Windowed},
      {{"other://open"}, Face::Dynamic},
      {{"velm"}, Face::Dynamic},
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
    // The first case has no words, and front() on an empty vector is undefined.
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.front());
    EXPECT_EQ(classify(c.words), c.expected);
  }
}

// The two predicates are independent, so both or neither may hold. "talk.mp3/" is a web address
// because "talk.mp3" before the slash has a dot, and a local path because its last component ends
// in a media extension; "a/b" is neither. A caller that needs one answer has to choose which to
// ask first.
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
      {"talk.mp3/", true, true},      // a trailing separator does not count
      {"talk.MPEG", false, true},
      {"talk.mp4.txt", false, false},
      {"talk.mp4?t=1", false, false},
      {"talk.", false, false},        // an empty extension
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_bare_web_url(c.text), c.bare_web);
    EXPECT_EQ(looks_like_local_path(c.text), c.local);
  }
  // The scheme is matched in lower case, unlike the media extensions above.
  EXPECT_TRUE(is_http_url("https://x"));
  EXPECT_FALSE(is_http_url("HTTP://x"));
}

GrammarOutcome parse(std::vector<std::string> words, const std::optional<CliManifestPayload>& cached = std::nullopt) {
  words.insert(words.begin(), "velm");
  return parse_cli_command(words, cached);
}

TEST(CommandLineGrammar, VerbsAndWhatTheyCarry) {
  struct Case {
    std::vector<std::string> words;
    CliCommand expected;
  };
  // The flags of SummarizeCommand follow its input as JSON, the chapter and subtitle pair, then
  // async; "--JSON" sets none of them. For `call`, options stay an ordered list of pairs, so a
  // repeated key is kept twice. A key followed by another "--" word, or by nothing, gets "true". A
  // bare "--json" sets the output flag, but "--json=true" is an ordinary pair. For `skill`, the
  // first "--target" wins, and one without a value falls back to Claude.
  const Case cases[] = {
      {{"summarize", "https://v.test/a", "--json", "--async", "extra", "--json"},
       SummarizeCommand{"https://v.test/a", true, false, false, true}},
      {{"summarize", "x", "--help"}, SummarizeCommand{"x"}},  // only the third word asks for help
      {{"summarize", "x", "--JSON", "--chapter", "--subtitle"}, SummarizeCommand{"x", false, true, true, false}},
      {{"summarize", "  ./talk.mp4  "}, SummarizeCommand{"  ./talk.mp4  "}},  // trimmed by the driver
      {{"auth"}, AuthCommand{AuthActionKind::Check, ""}},
      {{"auth", "check", "extra"}, AuthCommand{AuthActionKind::Check, ""}},
      {{"auth", "login"}, AuthCommand{AuthActionKind::Login, ""}},
      {{"auth", "set-token", "-x", "more"}, AuthCommand{AuthActionKind::SetToken, "-x"}},
      {{"check-update", "--json"}, CheckUpdateCommand{}},
      {{"upgrade", "now"}, UpgradeCommand{}},
      {{"self-update"}, UpgradeCommand{}},
      {{"commands", "--all"}, CommandsCommand{}},
      {{"commands", "--help"}, CommandsCommand{}},
      {{"commands", "--all", "-h"}, CommandsCommand{}},
      {{"call", "me", "--limit", "10", "--all", "--json"}, CallCommand{"me", {{"limit", "10"}, {"all", "true"}}, true}},
      {{"call", "x", "--help"}, CallCommand{"x", {{"help", "true"}}, false}},
      {{"call", "x", "--offset=-5", "--json=true", "--", "--k="},
       CallCommand{"x", {{"offset", "-5"}, {"json", "true"}, {"", "true"}, {"k", ""}}, false}},
      {{"call", "x", "--a", "1", "--a", "2", "--json", "--json"}, CallCommand{"x", {{"a", "1"}, {"a", "2"}}, true}},
      {{"call", "x", "--last"}, CallCommand{"x", {{"last", "true"}}, false}},
      {{"call", "x", "--k", "--v"}, CallCommand{"x", {{"k", "true"}, {"v", "true"}}, false}},
      {{"skill"}, SkillCommand{SkillAction::Print}},
      {{"skill", "--target", "cursor"}, SkillCommand{SkillAction::Print}},
      {{"skill", "mcp-config", "--install"}, SkillCommand{SkillAction::McpConfig}},
      {{"skill", "--install"}, SkillCommand{SkillAction::InstallClaude}},
      {{"skill", "--install", "--target"}, SkillCommand{SkillAction::InstallClaude}},
      {{"skill", "--target", "codex", "--install"}, SkillCommand{SkillAction::InstallCodex}},
      {{"skill", "x", "--install", "--target", "cursor", "--target", "codex"}, SkillCommand{SkillAction::InstallCursor}},
      {{"skill", "--install=yes", "--target", "codex"}, SkillCommand{SkillAction::Print}},
      {{"me"}, DynamicCommand{{"me"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto outcome = parse(c.words);
    auto* command = std::get_if<CliCommand>(&outcome);
    // Fatal, because the next line dereferences the pointer; the cases after a failing one do not
    // run.
    ASSERT_TRUE(command);
    EXPECT_TRUE(*command == c.expected);
  }
}

// "-h" or "--help" after `auth`, `skill` or `commands` and their action is
// help, whatever stands around it: no sign-in, no probe, no token printed,
// no skill written.
TEST(CommandLineGrammar, HelpAfterAnActionIsHelp) {
  // Help wins over a missing token, an unknown action and a complete install request alike. After
  // `set-token`, "--help" is therefore not taken as the token, whereas "-x" in the test above is.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"auth", "login", "--help"}, auth_help_text()},
      {{"auth", "login", "-h"}, auth_help_text()},
      {{"auth", "check", "--help"}, auth_help_text()},
      {{"auth", "set-token", "--help"}, auth_help_text()},
      {{"auth", "set-token", "-h"}, auth_help_text()},
      {{"auth", "set-token", "tok", "--help"}, auth_help_text()},
      {{"auth", "bogus", "-h"}, auth_help_text()},
      {{"skill", "--install", "--help"}, skill_help_text()},
      {{"skill", "--install", "--target", "cursor", "-h"}, skill_help_text()},
      {{"skill", "mcp-config", "--help"}, skill_help_text()},
  };
  for (const auto& [words, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto outcome = parse(words);
    auto* exit = std::get_if<GrammarExit>(&outcome);
    ASSERT_TRUE(exit);
    // Help leaves with code 0 and its text in the first of the two text fields; the error in the
    // next test uses code 1 and the second.
    EXPECT_EQ(*exit, (GrammarExit{0, text, ""}));
  }
}

TEST(CommandLineGrammar, ServerDefinedWordsAgainstTheCachedManifest) {
  // The most specific entry wins, not the first listed: `library list` reaches library.list
  // although library.root comes earlier. Order decides only between entries with the same words,
  // as with the two `feed` ones. The entry without words must not match anything.
  auto manifest = parse_cli_manifest_payload(R"({"baseUrl":"https://svc.test","commands":[
      {"command":["library"],"procedure":"library.root","method":"GET","path":"/x"},
      {"command":["library","list"],"procedure":"library.list","method":"GET","path":"/x"},
      {"command":["feed"],"procedure":"feed.first","method":"GET","path":"/x"},
      {"command":["feed"],"procedure":"feed.second","method":"GET","path":"/x"},
      {"command":["secret"],"procedure":"secret.hidden","method":"GET","path":"/x","hidden":true},
      {"command":[],"procedure":"empty.words","method":"GET","path":"/x"}]})");
  ASSERT_TRUE(manifest) << manifest.error();
  // Works on a copy, because the cases point at both manifests. Index 1 is the `library list`
  // entry, so this line depends on the order in the JSON above.
  auto hidden_list = *manifest;
  hidden_list.commands[1].hidden = true;

  struct Case {
    std::vector<std::string> words;
    // Null means no cached manifest; otherwise it points at one of the two locals above, which
    // outlive the table.
    const CliManifestPayload* cached;
    std::variant<CliCommand, GrammarExit> expected;
  };
  // With `library list` hidden, the shorter `library` entry still matches and "list" is left over,
  // which ends the launch rather than falling back to a dynamic command.
  const GrammarExit positional_list{1, "",
                                    "Unexpected positional arg: list\nHint: use --key value or --key=value form.\n"};
  const Case cases[] = {
      {{"library", "list", "--limit", "5"}, &*manifest, CliCommand{CallCommand{"library.list", {{"limit", "5"}}, false}}},
      {{"library", "--json"}, &*manifest, CliCommand{CallCommand{"library.root", {}, true}}},
      {{"library", "list", "--limit", "5"}, &hidden_list, positional_list},
      {{"feed"}, &*manifest, CliCommand{CallCommand{"feed.first", {}, false}}},  // the earlier one wins
      {{"secret"}, &*manifest, CliCommand{DynamicCommand{{"secret"}}}},
      {{"Library", "list"}, &*manifest, CliCommand{DynamicCommand{{"Library", "list"}}}},
      {{"me"}, nullptr, CliCommand{DynamicCommand{{"me"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto outcome = parse(c.words, c.cached ? std::optional<CliManifestPayload>(*c.cached) : std::nullopt);
    // The alternative held by the expected value also fixes which one the outcome must hold.
    if (auto* command = std::get_if<CliCommand>(&c.expected)) {
      auto* got = std::get_if<CliCommand>(&outcome);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == *command);
    } else {
      auto* got = std::get_if<GrammarExit>(&outcome);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::get<GrammarExit>(c.expected));
    }
  }
}

TEST(InputWords, TrimmingAndFlags) {
  // Blanks include Unicode ones, such as the ideographic, no-break and thin spaces here.
  // "\xe3\x80" is the first two bytes of the three that encode U+3000, so trimming has to decode
  // whole characters and not compare single bytes.
  const std::pair<std::string, std::string> trims[] = {
      {"  a b \t\n", "a b"},
      {"\u3000\u00a0x\u2009", "x"},
      {"\xff x \xfe", "\xff x \xfe"},  // bytes that are not UTF-8 are no blanks
      {"\xe3\x80", "\xe3\x80"},          // a cut-off sequence is kept
      {"   ", ""},
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(text::utf8::trim(in), out) << in;

  using Words = std::vector<std::string>;
  // The flag must be a whole word in this exact case; "--install=1" does not count.
  EXPECT_TRUE(has_install_flag(Words{"velm", "skill", "x", "--install"}));
  EXPECT_FALSE(has_install_flag(Words{"velm", "skill", "--Install", "--install=1"}));
  // The result is an index into the full list, program name included. Here 3 is the last word, so
  // a caller must check that a value follows before reading index 4.
  EXPECT_EQ(find_target_flag(Words{"velm", "skill", "--install", "--target"}), 3u);
  EXPECT_EQ(find_target_flag(Words{"velm", "--target=codex"}), std::nullopt);
  EXPECT_EQ(find_target_flag(Words{"--target", "--target"}), 0u);
}

TEST(InputWords, PathsAndSubtitleFiles) {
  test_support::TempHome home;
  // The temporary home may itself be reached through a symbolic link. Existing paths come back
  // resolved and are compared with this form; "~/missing.mp4" cannot be resolved and is compared
  // with the plain home path.
  const auto canonical_home = std::filesystem::canonical(home.path());
  test_support::write_file(home.path() / "talk.mp4", "x");
  std::filesystem::create_directories(home.path() / "folder");
  std::filesystem::create_symlink(home.path() / "talk.mp4", home.path() / "link.mp4");
  struct Case {
    std::string input;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"~", canonical_home},
      {"~/talk.mp4", canonical_home / "talk.mp4"},
      {"~\\talk.mp4", canonical_home / "talk.mp4"},
      {"~/link.mp4", canonical_home / "talk.mp4"},  // links resolved
      {"~/missing.mp4", home.path() / "missing.mp4"},
      {"~root/x", "~root/x"},  // no other tilde form
      {"relative/none", "relative/none"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_input_path(c.input), c.expected) << c.input;

  // A name counts when it starts with the id and ends in lower-case ".srt". The id is a bare
  // prefix with no boundary after it, so "abcdef.zh.srt" is listed for "abc" while "xabc.srt" is
  // not.
  const auto dir = home.path() / "subs";
  // A name that is not UTF-8 is no subtitle file either.
  for (const char* name : {"abc.en.srt", "abcdef.zh.srt", "abc.en.SRT", "abc.vtt", "xabc.srt", "abc", "abc\xff.srt"})
    test_support::write_file(dir / name, "1\n");
  std::filesystem::create_directories(dir / "abc.dir.srt");  // a folder is no subtitle file
  auto found = list_subtitle_files(dir, "abc");
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& p : *found) names.push_back(p.filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"abc.en.srt", "abcdef.zh.srt"}));
  std::string error;
  // A folder that cannot be read gives no list at all, with the reason in the optional last
  // argument.
  EXPECT_FALSE(list_subtitle_files(dir / "missing", "abc", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace

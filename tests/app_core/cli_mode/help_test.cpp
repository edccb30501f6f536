/*
 * Checks when the top-level help or version text is printed, and how it is laid out.
 * print_top_level_help_or_version returns whether it took the launch and writes to the stream it
 * is given, which lets the tests read the text back; classify turns that into one of three results
 * for the table of words. The last test calls server_commands_section directly with made-up
 * commands to pin the listing of service verbs.
 */
#include "app_core/cli_mode/help.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app_core/app_version.h"

using namespace app_core::cli_mode;

namespace {

enum class Out { Declined, Help, Version };

// Tells the two texts apart by how they start; rfind with position 0 is a prefix test. Output that
// is not a version line must open with the help title.
Out classify(std::vector<std::string> words) {
  words.insert(words.begin(), "velm");
  std::ostringstream out;
  if (!print_top_level_help_or_version(words, out, std::nullopt)) {
    // A declined launch must write nothing, or stray text would come before the output of whatever
    // handles it next.
    EXPECT_EQ(out.str(), "");
    return Out::Declined;
  }
  if (out.str().rfind("Velmora ", 0) == 0) return Out::Version;
  EXPECT_EQ(out.str().rfind("velm - AI video/audio summarizer CLI (Velmora Desktop)\n\n", 0), 0u);
  return Out::Help;
}

// A version or help word in first place decides alone, so `help --version` is help. After another
// verb a help flag still gives this text, except for `commands`, `auth` and `summarize`, which are
// declined. A version flag after a verb is not looked at.
TEST(TopLevelHelp, WhichWordDecides) {
  struct Case {
    std::vector<std::string> words;
    Out expected;
  } cases[] = {
      {{}, Out::Declined},
      {{"https://example.test/v"}, Out::Declined},
      {{"--version"}, Out::Version},
      {{"-V"}, Out::Version},
      {{"version"}, Out::Version},
      {{"help"}, Out::Help},
      {{"-h"}, Out::Help},
      {{"--version", "--help"}, Out::Version},
      {{"help", "--version"}, Out::Help},
      {{"upgrade", "--help"}, Out::Help},
      {{"self-update", "-h"}, Out::Help},
      {{"check-update", "--help"}, Out::Help},
      {{"library", "list", "--help"}, Out::Help},
      {{"commands", "--help"}, Out::Declined},
      {{"auth", "--version"}, Out::Declined},
      {{"summarize", "-h"}, Out::Declined},
      {{"Summarize", "-h"}, Out::Help},  // verbs are case-sensitive
      {{"--VERSION"}, Out::Declined},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& w : c.words) joined += w + " ";
    EXPECT_EQ(classify(c.words), c.expected) << joined;
  }
}

TEST(TopLevelHelp, VersionLine) {
  std::ostringstream out;
  ASSERT_TRUE(print_top_level_help_or_version({"velm", "--version"}, out, std::nullopt));
  // Nothing recorded in this test process: the fallback version.
  EXPECT_EQ(out.str(), "Velmora 0.1.0\n");
}

TEST(TopLevelHelp, TextLayout) {
  std::ostringstream out;
  ASSERT_TRUE(print_top_level_help_or_version({"velm", "help"}, out, std::nullopt));
  std::string text = out.str();
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  // 51 lines of the top text, 3 of the empty listing, 15 of the notes.
  ASSERT_EQ(all.size(), 51u + 3u + 15u);
  // Indexes count from 0: the top text fills 0 to 50, the listing 51 to 53 and the notes 54 to 68.
  // A line added to one part shifts the indexes after it.
  EXPECT_EQ(all[12], "  skill                        Print bundled Agent Skill (SKILL.md) to stdout");
  EXPECT_EQ(all[13], "  skill --install [--target T] Install skill into an Agent (claude, ...)");
  // 46 is 31 columns of indent plus the 15 characters of "(full schemas: "; the rest of the line
  // is left open.
  EXPECT_EQ(all[32].substr(0, 46), "                               (full schemas: ");
  // The service's address and token, which every cloud verb reads.
  EXPECT_EQ(all[47], "Environment:");
  EXPECT_EQ(all[48], "  VELM_API_URL                 API base with its /api (default https://velmora.app/api)");
  EXPECT_EQ(all[49], "  VELM_API_TOKEN               API token (instead of the desktop login)");
  EXPECT_EQ(all[51], "SERVER-DEFINED COMMANDS:");
  EXPECT_EQ(all[52], "    (run `velm commands` once after auth to populate this list)");
  EXPECT_EQ(all[62], "  velm me                                     # account & quota");
  EXPECT_EQ(all[62].find('#'), 46u);
  EXPECT_EQ(all[68], "");
  EXPECT_TRUE(text.ends_with("(opens GUI)\n\n"));
}

TEST(ServerCommands, GroupingOrderWidthAndTruncation) {
  // The fields are the words, a summary, a longer description used when there is no summary, and
  // the hidden mark, where unset and false both mean shown.
  std::vector<ListedCommand> manifest = {
      {{"library", "list"}, "List saved videos", std::nullopt, std::nullopt},
      {{"me"}, std::nullopt, "Account\nsecond line", std::nullopt},
      {{"library", "get"}, "Get one", std::nullopt, false},
      {{"feed"}, std::string(56, 'a'), std::nullopt, std::nullopt},
      {{"secret"}, "hidden", std::nullopt, true},
      {{}, "no words", std::nullopt, std::nullopt},
      {{"zeta"}, std::string(57, 'b'), std::nullopt, std::nullopt},
      {{"blank"}, "\nstarts with a line feed", std::nullopt, std::nullopt},
  };
  std::string section = server_commands_section(manifest);
  // One-word commands come first, then the longer ones, each group sorted by its words. Hidden and
  // wordless entries are dropped, and a text ends at its first line feed. 56 bytes fit whole; 57
  // are cut to 53 plus the three-byte ellipsis, which makes 56 again.
  EXPECT_EQ(section,
            "SERVER-DEFINED COMMANDS:\n"
            "    blank                 \n"
            "    feed                  " + std::string(56, 'a') + "\n"
            "    me                    Account\n"
            "    zeta                  " + std::string(53, 'b') + "\u2026\n"
            "    library get           Get one\n"
            "    library list          List saved videos\n"
            "\n");
  // Texts start in column 27 with labels under 20 bytes.
  EXPECT_EQ(section.find("Account") - section.find("    me"), 26u);

  // A label over 20 bytes widens the column for the other rows too: "me" is now padded to 25, so
  // its text starts at offset 4 + 25 + 2 = 31.
  manifest.push_back({{"a", "very", "long", "command", "nmxyz"}, "x", std::nullopt, std::nullopt});  // 25 bytes
  section = server_commands_section(manifest);
  EXPECT_NE(section.find("    me" + std::string(25 - 2, ' ') + "  Account\n"), std::string::npos);

  // With nothing to show, the heading goes too, unlike the help text without a manifest, which
  // keeps it and adds a hint.
  std::vector<ListedCommand> all_hidden = {{{"me"}, "x", std::nullopt, true}};
  EXPECT_EQ(server_commands_section(all_hidden), "");
}

}  // namespace

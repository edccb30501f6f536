// `velm skill`: the embedded text, the Cursor rule made from it, the MCP
// configuration, and the installs into a temporary home and working folder.
#include "app_core/cli_skill/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/shared_folder.h"
#include "support/temp_dir.h"

namespace app_core::cli_skill {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

TEST(SkillText, IsCrLfMarkdownWithItsFrontMatterAndSections) {
  const std::string& t = skill_text();
  EXPECT_EQ(t.rfind("---\r\nname: velm\r\ndescription: >\r\n", 0), 0u);
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i] == '\n') {
      ASSERT_EQ(t[i - 1], '\r') << "bare line feed at " << i;
    }
  std::size_t pos = 0;
  for (const char* heading :
       {"\r\nagent_created: true\r\n---\r\n\r\n# Velmora — video summarizer agent skill (summarize / transcript / chapters)\r\n",
        "\r\n## 1. Detect Mode\r\n", "\r\n## 2. Load Live Docs (per mode)\r\n", "\r\n## 3. Intent Routing\r\n",
        "\r\n## 4. Quick One-Liners (CLI mode)\r\n", "\r\n## 5. Payment Fallback (HTTP 402)\r\n"}) {
    auto at = t.find(heading, pos);
    ASSERT_NE(at, std::string::npos) << heading;
    pos = at;
  }
  // True on this platform, and no agent is sent to install payment software.
  EXPECT_NE(t.find("velm tool (Linux, macOS and Windows)"), std::string::npos);
  EXPECT_NE(t.find("Never install payment"), std::string::npos);
  EXPECT_EQ(t.find("npx -y @alipay"), std::string::npos);
  EXPECT_EQ(t.find("macOS and Windows only"), std::string::npos);
}

TEST(CursorRule, RewritesTheFrontMatterAndKeepsTheBody) {
  const std::string rule = cursor_rule_from_skill(skill_text());
  const std::string head = "---\ndescription: Video summarizer agent skill for Claude Code, Codex, ChatGPT, Cursor and OpenClaw. ";
  EXPECT_EQ(rule.rfind(head, 0), 0u) << rule.substr(0, 200);
  auto end = rule.find("\nalwaysApply: false\n---\n\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(rule.find('\r'), end + 25 + 0) << "the rule's own lines end in bare line feeds";
  EXPECT_EQ(rule.substr(end + 25, 7), "\r\n\r\n# V");
  EXPECT_EQ(rule.substr(end + 25), skill_text().substr(skill_text().find("\n---\r\n") + 4));
  // The twelve description lines joined by single blanks.
  std::string desc = rule.substr(16, end - 16);
  EXPECT_EQ(desc.find("  "), std::string::npos);
  EXPECT_EQ(desc.find('\n'), std::string::npos);
  EXPECT_EQ(desc.substr(desc.size() - 10), "installed.");

  struct Case {
    const char* name;
    std::string skill, rule;
  } cases[] = {
      {"inline quoted", "---\nname: x\ndescription: \"Quoted words\"\n---\nBody\n",
       "---\ndescription: Quoted words\nalwaysApply: false\n---\n\nBody\n"},
      {"single quotes", "---\ndescription: 'It''s'\n---\n\nB", "---\ndescription: It''s\nalwaysApply: false\n---\n\nB"},
      {"literal block", "---\ndescription: |\n  one\n\n  two\nname: y\n---\nB",
       "---\ndescription: one  two\nalwaysApply: false\n---\n\nB"},
      {"no description", "---\nname: x\n---\nB", "---\ndescription: Velmora — AI video & audio summarizer.\nalwaysApply: false\n---\n\nB"},
      {"no front matter", "# Just a body\n", "# Just a body\n"},
      {"unclosed front matter", "---\nname: x\n", "---\nname: x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_rule_from_skill(c.skill), c.rule) << c.name;
}

SkillSettings test_settings() {
  SkillSettings s;
  s.mcp_endpoint_url = "https://velmora.example/api/mcp";
  s.token_page_url = "https://velmora.example/user/integration";
  s.skill_add_command = "npx skills add owner/skill";
  return s;
}

TEST(SkillCommand, PrintAndMcpConfigAreExact) {
  const auto s = test_settings();
  std::ostringstream out, err;
  EXPECT_EQ(print_skill(s, out, err), 0);
  EXPECT_EQ(out.str(), skill_text() + "\n");
  EXPECT_EQ(err.str(), "\n# For full skill (references + workflows):\n#   npx skills add owner/skill\n");

  std::ostringstream mout;
  EXPECT_EQ(print_mcp_config(s, mout), 0);
  EXPECT_EQ(mout.str(),
            "Add this to your MCP client config (Claude Desktop / Cursor / Codex / etc.):\n"
            "\n"
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"velmora\": {\n"
            "      \"url\": \"https://velmora.example/api/mcp\",\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"Bearer YOUR_API_TOKEN_HERE\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n"
            "\n"
            "Get your API token at: https://velmora.example/user/integration\n"
            "Or run: velm auth login\n");
}

class SkillInstall : public ::testing::Test {
 protected:
  SkillPlaces places() const {
    SkillPlaces p;
    p.home = home_.path() / "home";
    p.cwd = home_.path() / "project";
    fs::create_directories(*p.home);
    fs::create_directories(*p.cwd);
    return p;
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome run(SkillTarget t, const SkillPlaces& p) {
    std::ostringstream out, err;
    int code = run_skill_install(t, test_settings(), p, out, err);
    return {code, out.str(), err.str()};
  }
  test_support::TempDir home_;
};

TEST_F(SkillInstall, EachTargetGetsItsFileByteForByte) {
  auto p = places();
  struct Case {
    SkillTarget action;
    fs::path file;
    std::string content;
  } cases[] = {
      {SkillTarget::Claude, *p.home / ".claude/skills/velm/SKILL.md", skill_text()},
      {SkillTarget::Codex, *p.home / ".codex/skills/velm/SKILL.md", skill_text()},
      {SkillTarget::Cursor, *p.cwd / ".cursor/rules/velm.mdc", cursor_rule_from_skill(skill_text())},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // a second install replaces the first
      auto o = run(c.action, p);
      ASSERT_EQ(o.code, 0) << o.err;
      EXPECT_EQ(o.out, "Installed: " + c.file.string() +
                           "\n\nNote: only SKILL.md is embedded in the velm binary. For the full\n"
                           "skill (references/, workflows/), run:\n  npx skills add owner/skill\n");
      EXPECT_EQ(read_file(c.file), c.content);
      std::size_t entries = 0;
      for (auto it = fs::directory_iterator(c.file.parent_path()); it != fs::directory_iterator(); ++it) ++entries;
      EXPECT_EQ(entries, 1u) << "no temporary file left beside " << c.file;
    }
  }
}

TEST_F(SkillInstall, LinksAndWrongKindsOfFilesAreNeverWrittenThrough) {
  auto p = places();
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "precious";

  // A link at the file's own place is replaced by a file; its target stays.
  fs::create_directories(*p.home / ".claude/skills/velm");
  fs::create_symlink(outside / "victim", *p.home / ".claude/skills/velm/SKILL.md");
  auto o = run(SkillTarget::Claude, p);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(read_file(outside / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(*p.home / ".claude/skills/velm/SKILL.md"));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    SkillTarget action;
    std::string message;
  } cases[] = {
      {"link out as a folder", [&] { fs::create_symlink(outside, *p.home / ".codex"); }, SkillTarget::Codex,
       "Install failed: Cannot create " + (*p.home / ".codex/skills/velm").string() + ": Too many levels of symbolic links\n"},
      {".cursor is a file", [&] { std::ofstream(*p.cwd / ".cursor") << "x"; }, SkillTarget::Cursor,
       "Install failed: Cannot create " + (*p.cwd / ".cursor/rules").string() + ": Not a directory\n"},
      {"SKILL.md is a folder",
       [&] {
         fs::remove_all(*p.home / ".claude");
         fs::create_directories(*p.home / ".claude/skills/velm/SKILL.md");
       },
       SkillTarget::Claude,
       "Install failed: Cannot write " + (*p.home / ".claude/skills/velm/SKILL.md").string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = run(c.action, p);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.message) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_EQ(read_file(outside / "victim"), "precious");
  EXPECT_FALSE(fs::exists(outside / "skills")) << "nothing was created through the link";
}

// Run from a shared working folder where another user made ".cursor" (or
// ".cursor/rules") first: nothing is written into their folder, and the
// error names it. A working folder they left alone gets the user's own.
TEST_F(SkillInstall, NoRuleIsWrittenIntoAFolderAnotherUserMadeFirst) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string theirs = " belongs to another user (uid " + std::to_string(test_support::kOtherUid) + ")";
  for (const auto& kind : test_support::kSharedKinds) {
    for (mode_t mask : test_support::kUmasks) {
      const struct {
        const char* made;  // by the other user, below the working folder; empty: nothing
        const char* refused;  // the folder the error names; empty: installed
      } cases[] = {{".cursor/rules", ".cursor"}, {".cursor", ".cursor"}, {"", ""}};
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kind.name) + ", umask " + std::to_string(mask) + ", they made " + c.made);
        test_support::ScopedUmask umask(mask);
        test_support::SharedFolder shared(kind);
        SkillPlaces p = places();
        p.cwd = shared.path();
        if (*c.made) {
          ASSERT_TRUE(test_support::other_user_makes_folders(shared / c.made));
        }
        auto o = run(SkillTarget::Cursor, p);
        const fs::path rule = shared / ".cursor" / "rules" / "velm.mdc";
        if (*c.refused) {
          EXPECT_EQ(o.code, 1);
          EXPECT_EQ(o.err, "Install failed: Cannot create " + (shared / ".cursor/rules").string() + ": " +
                               (shared / c.refused).string() + theirs + "\n");
          EXPECT_FALSE(fs::exists(rule));
        } else {
          EXPECT_EQ(o.code, 0) << o.err;
          EXPECT_EQ(test_support::owner_of(rule.parent_path()), static_cast<long>(::geteuid()));
          EXPECT_EQ(test_support::owner_of(rule.parent_path().parent_path()), static_cast<long>(::geteuid()));
          EXPECT_EQ(read_file(rule), cursor_rule_from_skill(skill_text()));
        }
      }
    }
  }
}

TEST_F(SkillInstall, MissingPlacesAndReadOnlyFolders) {
  SkillPlaces none;
  none.cwd_error = "No such file or directory";
  EXPECT_EQ(run(SkillTarget::Claude, none).err, "Install failed: Cannot find home directory\n");
  EXPECT_EQ(run(SkillTarget::Codex, none).err, "Install failed: Cannot find home directory\n");
  EXPECT_EQ(run(SkillTarget::Cursor, none).err,
            "Install failed: Cannot read current directory: No such file or directory\n");

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  auto p = places();
  fs::permissions(*p.home, fs::perms::owner_read | fs::perms::owner_exec);
  auto o = run(SkillTarget::Claude, p);
  fs::permissions(*p.home, fs::perms::owner_all);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Install failed: Cannot create " + (*p.home / ".claude/skills/velm").string() +
                       ": Permission denied\n");
}

}  // namespace
}  // namespace app_core::cli_skill

// The two scans across all seven tools and the hand-over of a session file
// to the parser of its type.
#include "fixture.h"

namespace agent_sessions_test {
namespace {

namespace fo = app_core::file_ops;
using J = records::Json;

class Spine : public TempHome {};

TEST_F(Spine, ImportScanWithoutAnyToolListsSevenUninstalledTools) {
  const auto results = fo::scan_agent_sessions_for_import(home);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 7u);
  const char* order[] = {"claude-cli", "gemini-cli", "codex-cli", "opencode-cli",
                         "cursor-cli", "grok-cli",   "kimi-cli"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*results)[i].agent_type, order[i]);
    EXPECT_FALSE((*results)[i].installed);
    EXPECT_TRUE((*results)[i].projects.empty());
  }
  EXPECT_EQ(to_json((*results)[3]),
            "{\"agentType\":\"opencode-cli\",\"meta\":{\"type\":\"opencode-cli\",\"displayName\":"
            "\"OpenCode\",\"icon\":\"\U0001F4BB\",\"configDir\":\".local/share/opencode\","
            "\"sessionsDir\":\"storage/session\",\"areaName\":\"OpenCode\",\"agentId\":"
            "\"__local_opencode-cli__\"},\"installed\":false,\"projects\":[]}");
}

TEST_F(Spine, MissingOrUnknownHomeFolder) {
  // A home folder that does not exist: nothing installed, nothing found.
  const auto none = fo::scan_agent_sessions_for_import(home / "gone");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 7u);
  const auto project = fo::scan_sessions_for_project("/w/app", home / "gone");
  ASSERT_TRUE(project);
  EXPECT_TRUE(project->empty());
  // A home folder that cannot be determined.
  const auto import = fo::scan_agent_sessions_for_import(std::nullopt);
  ASSERT_TRUE(import);
  EXPECT_TRUE(import->empty());
  EXPECT_EQ(fo::scan_sessions_for_project("/w/app", std::nullopt).error(),
            "Could not determine home directory");
}

TEST_F(Spine, EmptySessionsFolderCountsAsInstalled) {
  mkdir(".claude/projects");
  const auto results = fo::scan_agent_sessions_for_import(home);
  ASSERT_TRUE(results);
  EXPECT_TRUE((*results)[0].installed);
  EXPECT_TRUE((*results)[0].projects.empty());
}

TEST_F(Spine, ProjectScanMatchesAcrossToolsNewestFirstInTableOrder) {
  // Claude Code and Gemini CLI sessions with the same time, a newer Codex
  // rollout in a sub-folder of the project, and a sibling project's session.
  const auto claude = write(".claude/projects/-w-app/c1.jsonl",
                            lines({J{{"type", "user"}, {"cwd", "/w/app"},
                                     {"message", J{{"content", "claude q"}}}}}));
  const auto gemini = write(".gemini/tmp/hash1/chats/session-1.json",
                            J{{"messages", J::array({J{{"type", "user"}, {"content", "gem q"}}})}}
                                .dump());
  write(".gemini/tmp/hash1/state.json", J{{"cwd", "/w/app"}}.dump());
  const auto codex = write(".codex/sessions/2025/01/02/rollout-x.jsonl",
                           lines({J{{"type", "session_meta"}, {"payload", J{{"cwd", "/w/app/sub"}}}}}));
  const auto sibling = write(".claude/projects/-w-app2/c2.jsonl",
                             lines({J{{"type", "user"}, {"cwd", "/w/app2"},
                                      {"message", J{{"content", "other"}}}}}));
  set_mtime(claude, 1700000000);
  set_mtime(gemini, 1700000000);
  set_mtime(codex, 1700000500);
  set_mtime(sibling, 1700000900);

  const auto found = fo::scan_sessions_for_project("/w/app/", home);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].agent_type, "codex-cli");
  EXPECT_EQ((*found)[1].agent_type, "claude-cli");
  EXPECT_EQ((*found)[2].agent_type, "gemini-cli");
  EXPECT_EQ((*found)[2].title, "gem q");

  const auto import = fo::scan_agent_sessions_for_import(home);
  ASSERT_TRUE(import);
  EXPECT_EQ((*import)[0].projects.size(), 2u);
  EXPECT_TRUE((*import)[1].installed);
  EXPECT_FALSE((*import)[3].installed);
}

TEST_F(Spine, ParseAgentSessionChoosesTheParserByExactType) {
  const auto file = write("s.jsonl", lines({J{{"type", "user"}, {"message", J{{"content", "hi"}}}}}));
  const auto via_type = fo::parse_agent_session(file.string(), "claude-cli");
  const auto direct = fo::parse_claude_code_jsonl(file.string());
  ASSERT_TRUE(via_type);
  ASSERT_TRUE(direct);
  EXPECT_EQ(to_json(*via_type), to_json(*direct));
  for (const char* type : {"cursor-cli", "grok-cli", "kimi-cli", "Claude-CLI", "claude-cli "}) {
    EXPECT_EQ(fo::parse_agent_session(file.string(), type).error(),
              std::string("Unknown agent type: ") + type);
  }
}

TEST_F(Spine, ParsersReportMissingFiles) {
  const std::string missing = (home / "none.jsonl").string();
  for (const char* type : {"claude-cli", "codex-cli", "gemini-cli", "opencode-cli"}) {
    EXPECT_EQ(fo::parse_agent_session(missing, type).error(), "File not found: " + missing);
  }
  // A NUL byte would cut the path short at the system call: such a path names
  // no file, even when the part before the NUL does.
  const std::string real = write("s.jsonl", "").string();
  const std::string with_nul = real + std::string("\0.other", 7);
  EXPECT_EQ(fo::parse_claude_code_jsonl(with_nul).error(), "File not found: " + with_nul);
}

TEST_F(Spine, PipesAndFoldersAreRefusedWithoutBlocking) {
  const fs::path fifo = home / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Line readers and document readers alike refuse a pipe, without waiting.
  for (const char* type : {"claude-cli", "codex-cli", "gemini-cli", "opencode-cli"}) {
    EXPECT_NE(fo::parse_agent_session(fifo.string(), type).error().find("Not a regular file"), std::string::npos)
        << type << ": " << fo::parse_agent_session(fifo.string(), type).error();
  }
  // A scanner meeting a pipe where a transcript should be lists it unread.
  const auto transcripts = mkdir(".cursor/projects/-p/agent-transcripts");
  ASSERT_EQ(::mkfifo((transcripts / "t.json").c_str(), 0600), 0);
  const auto projects = fo::scan_cursor_sessions(home / ".cursor/projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].sessions[0].title, "Untitled Session");
}

}  // namespace
}  // namespace agent_sessions_test

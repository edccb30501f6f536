// Codex CLI: the rollout walk (with a link loop), summaries from the first
// 50 lines, and the parser.
#include "fixture.h"

namespace agent_sessions_test {
namespace {

namespace fo = app_core::file_ops;
using J = records::Json;

// Builds Codex rollout lines as JSON, writes them into the temporary home and checks what the
// scanner and the parser make of them. The first two tests go through collect_codex_sessions,
// which groups the files into projects and sums up each session; the last two hand a single file
// to parse_codex_jsonl. The two paths treat the same text differently: a <user_instructions> block
// is passed over as a title but kept as a message.
J meta(const char* cwd, const char* provider = "openai") {
  return J{{"type", "session_meta"}, {"timestamp", "t0"},
           {"payload", J{{"cwd", cwd}, {"model_provider", provider}}}};
}
J event_user(const std::string& text) {
  return J{{"type", "event_msg"}, {"timestamp", "t1"},
           {"payload", J{{"type", "user_message"}, {"kind", "plain"}, {"message", text}}}};
}
J item(const char* role, const J& content) {
  return J{{"type", "response_item"}, {"timestamp", "t2"},
           {"payload", J{{"type", "message"}, {"role", role}, {"content", content}}}};
}
// J::array is spelled out so that the content stays a list even with a single part in it.
J input_text(const std::string& text) { return J::array({J{{"type", "input_text"}, {"text", text}}}); }

class Codex : public TempHome {
 protected:
  fs::path root() { return home / ".codex/sessions"; }
};

TEST_F(Codex, WalksTheTreeGroupsByProjectAndSurvivesLinkLoops) {
  const auto a = write(".codex/sessions/2025/05/07/rollout-2025-05-07T17-24-21-abc.jsonl",
                       lines({meta("/home/user/work/app"),
                              item("user", input_text("<user_instructions>be nice")),
                              event_user("  Add a test  "), item("user", input_text("Add a test")),
                              item("assistant", J::array({J{{"type", "output_text"}, {"text", "ok"}}}))}));
  // The first turn_context has no cwd, so the project has to come from the second one. The file
  // name holds no time, which leaves the modification time as the creation time.
  const auto b = write(".codex/sessions/2025/05/08/plain-name.jsonl",
                       lines({J{{"type", "turn_context"}, {"payload", J::object()}},
                              J{{"type", "turn_context"}, {"payload", J{{"cwd", "/home/user/work/app"}}}},
                              item("user", input_text(std::string(101, 'x')))}));
  // Neither path is picked up: the first line has a cwd but no type, and the session_meta after it
  // does not make up for that. The session ends up under the unknown project.
  const auto c = write(".codex/sessions/2025/05/09/rollout-no-type.jsonl",
                       lines({J{{"payload", J{{"cwd", "/x"}}}}, meta("/never")}));
  // The suffix must be exactly .jsonl in lower case. Were this file or the next one read, /y would
  // show up as a third project.
  write(".codex/sessions/2025/05/09/upper.JSONL", lines({meta("/y")}));
  write(".codex/sessions/2025/05/09/data.json", lines({meta("/y")}));
  set_mtime(a, 1700000000);
  set_mtime(b, 1700000100);
  // Lies between the times of a and b, so the app project comes first only if projects are ordered
  // by their newest session.
  set_mtime(c, 1700000050);
  // A link from deep inside back to the root, and one to a sibling year.
  fs::create_directory_symlink(root(), root() / "2025/05/loop");
  fs::create_directory_symlink(root() / "2025", root() / "again");

  const auto projects = fo::collect_codex_sessions(root());
  ASSERT_EQ(projects.size(), 2u);
  const auto& app = projects[0];
  EXPECT_EQ(app.project_path, "/home/user/work/app");
  EXPECT_EQ(app.dir_name, "app");
  EXPECT_EQ(app.display_name, "app");
  ASSERT_EQ(app.sessions.size(), 2u);  // each file once, links or not
  EXPECT_EQ(app.sessions[0].id, "plain-name");
  // 101 characters are cut to 100, and the dots come on top of that.
  EXPECT_EQ(app.sessions[0].title, std::string(100, 'x') + "...");
  EXPECT_EQ(app.sessions[0].message_count, 1u);
  EXPECT_EQ(app.sessions[0].created_at, app.sessions[0].modified_at);
  EXPECT_EQ(app.sessions[1].title, "Add a test");
  // The time comes from the file name, 17-24-21, with the seconds set to zero.
  EXPECT_EQ(app.sessions[1].created_at, "2025-05-07T17:24:00.000Z");
  EXPECT_EQ(app.sessions[1].message_count, 4u);  // event and item both count, assistant too

  const auto& unknown = projects[1];
  EXPECT_EQ(unknown.project_path, "Unknown Project");
  EXPECT_EQ(unknown.sessions[0].title, "Untitled Session");
  EXPECT_EQ(unknown.sessions[0].message_count, 0u);
}

TEST_F(Codex, SummaryLooksAtTheFirstFiftyLinesOnly) {
  std::string text = meta("/p").dump() + "\n";
  for (int i = 0; i < 120; ++i) text += event_user("m" + std::to_string(i)).dump() + "\n";
  write(".codex/sessions/long.jsonl", text);
  const auto projects = fo::collect_codex_sessions(root());
  ASSERT_EQ(projects.size(), 1u);
  // The session_meta line uses up one of the 50 lines, which leaves m0 to m48.
  EXPECT_EQ(projects[0].sessions[0].message_count, 49u);
  EXPECT_EQ(projects[0].sessions[0].title, "m0");
}

// Five messages survive. The developer item, the function call, the IDE context, the environment
// context, the blank event and the cut last line are dropped without an error.
TEST_F(Codex, ParsesMessagesWithModelAndContextRules) {
  std::string text = lines({
      item("user", input_text("before meta")),
      meta("/p", "openai"),
      J{{"type", "turn_context"}, {"payload", J{{"cwd", "/p"}}}},
      item("developer", input_text("dev")),
      J{{"type", "response_item"}, {"payload", J{{"type", "function_call"}, {"name", "x"}}}},
      item("user", input_text("# Context from my IDE\nfile")),
      item("user", input_text("<user_instructions>keep me")),
      event_user("# AGENTS.md\nalso kept"),
      event_user("<environment_context>dropped"),
      item("assistant", J::array({J{{"type", "input_text"}, {"text", "a"}},
                                  J{{"type", "image"}}, J{{"type", "output_text"}, {"text", "b"}}})),
      meta("/p", "azure"),
      item("assistant", "plain string"),
      event_user("   "),
  });
  text += "{\"type\":\"event_msg\",\"payload\":";  // cut short
  const auto file = write("r.jsonl", text);
  const auto messages = fo::parse_codex_jsonl(file.string());
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 5u);
  EXPECT_EQ(to_json((*messages)[0]),
            R"({"id":"user-0","role":"user","content":"before meta","type":"text","timestamp":"t2"})");
  // The model is the provider of the latest session_meta above the message, so the first message
  // has none and the last one has azure.
  EXPECT_EQ((*messages)[1].content, "<user_instructions>keep me");
  EXPECT_EQ((*messages)[1].model, "openai");
  EXPECT_EQ((*messages)[2].id, "user-2");
  EXPECT_FALSE((*messages)[2].model);  // event messages carry no model
  // The number is the position in the returned list, shared by both roles, and assistant becomes
  // model in the id.
  EXPECT_EQ((*messages)[3].id, "model-3");
  // Text parts are joined by a blank line, and the image part between them leaves no gap.
  EXPECT_EQ((*messages)[3].content, "a\n\nb");
  EXPECT_EQ((*messages)[4].model, "azure");
}

// The byte c3 needs a continuation byte, and 28 is not one. Only that line is lost, and it uses up
// no number: the message after it is user-1.
TEST_F(Codex, NonUtf8LineIsSkipped) {
  const auto file = write("r.jsonl", event_user("one").dump() + "\n" +
                                         "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
                                         "\"kind\":\"plain\",\"message\":\"\xc3\x28\"}}\n" +
                                         event_user("two").dump() + "\n");
  const auto messages = fo::parse_codex_jsonl(file.string());
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1].id, "user-1");
}

}  // namespace
}  // namespace agent_sessions_test

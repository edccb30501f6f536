// Gemini CLI: project folders with state.json and chats, in both session
// shapes, and the parser with tool calls and usage.
#include "fixture.h"

namespace agent_sessions_test {
namespace {

namespace fo = app_core::file_ops;
using J = records::Json;

// Feeds Gemini chat files to the scanner and the parser, in both shapes: a messages list with type
// and content, and a history list with role and parts. One recorded chat serves both sides, so the
// tests show how far they differ: the scanner counts its seven raw entries, while the parser
// returns three messages. The remaining tests cover title choice, parser errors and the cutting of
// long tool results. The scanner tests write below .gemini/tmp, but the parser takes a path to any
// file.
J recorded_chat() {
  // Three entries are good: the user text, "Reading it." and "Done.". The others each break one
  // rule: an info type, blank content, content that is a number, and a type that is a number, for
  // which the role beside it does not stand in.
  return J{{"sessionId", "s1"},
           {"messages",
            J::array({J{{"id", "1"}, {"type", "user"}, {"content", "Explain the parser"},
                        {"timestamp", "2025-06-01T10:00:00Z"}},
                      J{{"type", "info"}, {"content", "Switched model"}},
                      J{{"type", "gemini"},
                        {"content", "Reading it."},
                        {"timestamp", "2025-06-01T10:00:03Z"},
                        {"model", "gemini-2.5-pro"},
                        {"tokens", J{{"input", 120}, {"output", 30}, {"cached", 0}}},
                        {"toolCalls",
                         J::array({J{{"id", "read-1"},
                                     {"name", "read_file"},
                                     {"args", J{{"path", "a.cpp"}}},
                                     {"status", "success"},
                                     {"result", J::array({J{{"functionResponse",
                                                              J{{"response",
                                                                 J{{"output", std::string(501, 'r')}}}}}}})}},
                                   J{{"status", "error"}, {"result", J::array()}}})}},
                      J{{"type", "gemini"}, {"content", "  "}, {"toolCalls", J::array({J{{"name", "x"}}})}},
                      J{{"type", "gemini"}, {"content", "Done."}, {"tokens", J{{"input", 1}, {"output", 3.0}}},
                        {"toolCalls", J::array()}},
                      J{{"type", "user"}, {"content", 5}},
                      J{{"type", 1}, {"role", "user"}, {"content", "numeric type"}}})}};
}

class Gemini : public TempHome {
 protected:
  fs::path root() { return home / ".gemini/tmp"; }
};

TEST_F(Gemini, ScannerTakesTitlesFromBothSessionShapes) {
  write(".gemini/tmp/hash-with-state/state.json", J{{"cwd", "/home/user/work/app"}}.dump());
  // The modification times below put this session first, then the checkpoint, then the broken
  // file. The project without state.json is newer than all three and so leads the list.
  const auto s1 = write(".gemini/tmp/hash-with-state/chats/session-1.json", recorded_chat().dump());
  // The title skips the model entry and the user entry that has no text part, and comes from the
  // third entry, cut from 101 to 100 characters. All three entries count.
  const auto s2 = write(".gemini/tmp/hash-with-state/chats/checkpoint.json",
                        J{{"history", J::array({J{{"role", "model"}, {"parts", J::array({J{{"text", "hi"}}})}},
                                                J{{"role", "user"}, {"parts", J::array({J{{"inlineData", 1}}})}},
                                                J{{"role", "user"},
                                                  {"parts", J::array({J{{"text", std::string(101, 'h')}}})}}})}}
                            .dump());
  // Broken JSON does not hide the session; it is listed last, as untitled.
  const auto s3 = write(".gemini/tmp/hash-with-state/chats/broken.json", "{\"messages\": [");
  write(".gemini/tmp/hash-with-state/chats/upper.JSON", recorded_chat().dump());
  set_mtime(s1, 1700000300);
  set_mtime(s2, 1700000200);
  set_mtime(s3, 1700000100);
  // Without state.json: fallback path and name; without chats: not listed.
  const auto s4 = write(".gemini/tmp/a1b2c3d4e5f6/chats/x.json", J{{"messages", 3}}.dump());
  set_mtime(s4, 1700000400);
  // A valid state.json is not enough: without a chats folder there is no project.
  write(".gemini/tmp/no-chats/state.json", J{{"cwd", "/z"}}.dump());
  write(".gemini/tmp/bad-state/state.json", "[1,2");
  // The chats folder exists but holds no .json file, so this project is left out as well.
  write(".gemini/tmp/bad-state/chats/only.txt", "x");

  const auto projects = fo::scan_gemini_sessions(root());
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].dir_name, "a1b2c3d4e5f6");
  EXPECT_EQ(projects[0].project_path, "~/.gemini/tmp/a1b2c3d4e5f6");
  // The fallback name takes the first eight characters of the folder name.
  EXPECT_EQ(projects[0].display_name, "Session a1b2c3d4");
  EXPECT_EQ(projects[0].sessions[0].title, "Untitled Session");  // `messages` not an array
  EXPECT_EQ(projects[0].sessions[0].message_count, 0u);

  const auto& app = projects[1];
  EXPECT_EQ(app.project_path, "/home/user/work/app");
  EXPECT_EQ(app.display_name, "app");
  ASSERT_EQ(app.sessions.size(), 3u);
  EXPECT_EQ(app.sessions[0].id, "session-1");
  EXPECT_EQ(app.sessions[0].title, "Explain the parser");
  // Counts every entry of the list, also those the parser drops.
  EXPECT_EQ(app.sessions[0].message_count, 7u);
  EXPECT_EQ(app.sessions[0].project_name, "app");
  EXPECT_EQ(app.sessions[1].title, std::string(100, 'h') + "...");
  EXPECT_EQ(app.sessions[1].message_count, 3u);
  EXPECT_EQ(app.sessions[2].title, "Untitled Session");
}

TEST_F(Gemini, ATitleIsTheFirstTextPartAlone) {
  write(".gemini/tmp/p/chats/s.json",
        J{{"history", J::array({J{{"role", "user"},
                                  {"parts", J::array({J{{"inlineData", 1}}, J{{"text", "first"}}, J{{"text", "second"}}})}}})}}
            .dump());
  // The first text part decides even when it is empty: the title is then empty, neither "later"
  // nor the untitled fallback.
  write(".gemini/tmp/q/chats/s.json",
        J{{"history", J::array({J{{"role", "user"}, {"parts", J::array({J{{"text", ""}}, J{{"text", "later"}}})}}})}}
            .dump());
  const auto projects = fo::scan_gemini_sessions(root());
  ASSERT_EQ(projects.size(), 2u);
  // No modification times are set here, so the order of the two projects is not fixed and the
  // folder name picks the expected title.
  for (const auto& p : projects) {
    ASSERT_EQ(p.sessions.size(), 1u);
    EXPECT_EQ(p.sessions[0].title, p.dir_name == "p" ? "first" : "") << p.dir_name;
  }
}

TEST_F(Gemini, ParsesTheRecordedChat) {
  const auto file = write("session.json", recorded_chat().dump());
  const auto messages = fo::parse_gemini_session_json(file.string());
  ASSERT_TRUE(messages) << messages.error();
  // The blank gemini entry is dropped together with its tool call.
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ(to_json((*messages)[0]),
            R"({"id":"user-0","role":"user","content":"Explain the parser","type":"text",)"
            R"("timestamp":"2025-06-01T10:00:00Z"})");
  // The 501-byte result is cut to 500 plus dots, and the cached token count is not carried over.
  // The second tool call has no id or name, so it gets its index, tool-1, and "unknown"; its empty
  // result list leaves the result key out.
  EXPECT_EQ(to_json((*messages)[1]),
            R"({"id":"model-1","role":"model","content":"Reading it.","type":"text",)"
            R"("timestamp":"2025-06-01T10:00:03Z","model":"gemini-2.5-pro",)"
            R"("usage":{"inputTokens":120,"outputTokens":30},"toolCalls":[)"
            R"({"id":"read-1","name":"read_file","input":{"path":"a.cpp"},"result":")" +
                std::string(500, 'r') +
                R"(...","isError":false},{"id":"tool-1","name":"unknown","isError":true}]})");
  // The output count 3.0 is not an integer, so the whole usage is left out, the valid input count
  // included. An empty toolCalls list leaves no key either, while a missing timestamp becomes an
  // empty string.
  EXPECT_EQ(to_json((*messages)[2]),
            R"({"id":"model-2","role":"model","content":"Done.","type":"text","timestamp":""})");
}

// Here the role is already "model", where the other shape has the type "gemini". All text parts
// are joined by a blank line, unlike in a title, which takes the first part alone.
TEST_F(Gemini, ParsesTheHistoryShapeToo) {
  const auto file = write("checkpoint.json",
                          J{{"history", J::array({J{{"role", "user"}, {"parts", J::array({J{{"text", "q"}}})}},
                                                  J{{"role", "model"},
                                                    {"parts", J::array({J{{"text", "a1"}}, J{{"text", "a2"}}})}}})}}
                              .dump());
  const auto messages = fo::parse_gemini_session_json(file.string());
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].content, "q");
  EXPECT_EQ((*messages)[1].role, "model");
  EXPECT_EQ((*messages)[1].content, "a1\n\na2");
}

TEST_F(Gemini, ParserErrors) {
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(fo::parse_gemini_session_json(write("empty.json", "").string()).error().rfind(
                "Failed to parse JSON: ", 0),
            0u);
  // The byte e9 followed by a quote is not UTF-8, and this is reported as a read error rather than
  // a parse error, unlike the empty file above.
  EXPECT_EQ(fo::parse_gemini_session_json(write("latin1.json", "{\"messages\":\"\xe9\"}").string())
                .error()
                .rfind("Failed to read file: ", 0),
            0u);
}

TEST_F(Gemini, CutsToolResultsOnCharacterBoundaries) {
  // 499 ASCII bytes and a 3-byte character straddle the 500-byte limit.
  const std::string output = std::string(499, 'a') + "\u4E2D" + "tail";
  J chat = {{"messages", J::array({J{{"type", "gemini"}, {"content", "x"},
                                     {"toolCalls", J::array({J{{"name", "n"},
                                                               {"result", J::array({J{{"functionResponse",
                                                                                        J{{"response", J{{"output", output}}}}}}})}}})}}})}};
  const auto messages = fo::parse_gemini_session_json(write("cut.json", chat.dump()).string());
  ASSERT_TRUE(messages);
  // A cut at exactly 500 would keep one of the three bytes of the character. The cut moves back to
  // 499 instead, and the dots are added after it.
  EXPECT_EQ((*(*messages)[0].tool_calls)[0].result, std::string(499, 'a') + "...");
}

}  // namespace
}  // namespace agent_sessions_test

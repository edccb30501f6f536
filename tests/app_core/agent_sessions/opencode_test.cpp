// OpenCode: session files per project, messages counted and read from the
// sibling message folder (with their parts), and inline message arrays.
#include "fixture.h"

namespace agent_sessions_test {
namespace {

namespace fo = app_core::file_ops;
using J = records::Json;

// Taken relative to the temporary home, so the same text serves both root() and the paths that
// put() and write() build.
constexpr const char* kStorage = ".local/share/opencode/storage";

// Builds a store of three sibling folders: session/<project>/ holds session files,
// message/<session>/ the messages of one session, and part/<message>/ the text pieces of one
// message. The parser gets only the session file's path and must find the other two from it, so
// the names used here have to agree with each other.
class OpenCode : public TempHome {
 protected:
  fs::path root() { return home / kStorage / "session"; }
  // Takes a path below the storage folder and returns the full path of the written file; malformed
  // files go through write() instead, since a Json value always dumps as valid JSON.
  fs::path put(const std::string& rel, const J& doc) {
    return write(std::string(kStorage) + "/" + rel, doc.dump());
  }
  // A real session: the session file, its messages and their parts.
  fs::path real_session() {
    const auto file = put("session/proj1/ses_1.json",
                          J{{"id", "ses_1"}, {"title", "Refactor the loader"},
                            {"directory", "/home/user/work/app"},
                            {"time", J{{"created", 1715097861123LL}, {"updated", 1715097862000LL}}}});
    // Written before msg_a although it was created 300 ms later (861500 against 861200), so the
    // order in which files are made does not give the expected order.
    put("message/ses_1/msg_b.json",
        J{{"id", "msg_b"}, {"role", "assistant"}, {"modelID", "claude-sonnet"},
          {"time", J{{"created", 1715097861500LL}}}, {"tokens", J{{"input", 10}, {"output", 5}}}});
    put("message/ses_1/msg_a.json",
        J{{"id", "msg_a"}, {"role", "user"}, {"time", J{{"created", 1715097861200LL}}}});
    // A system message counts for the scanner, which reports 3 messages, but the parser drops it
    // and returns 2.
    put("message/ses_1/msg_c.json", J{{"id", "msg_c"}, {"role", "system"}});
    // Neither this file nor msg_d.txt may raise the count: one lacks the msg_ prefix, the other
    // the .json ending.
    write(std::string(kStorage) + "/message/ses_1/part_x.json", "{}");
    write(std::string(kStorage) + "/message/ses_1/msg_d.txt", "");
    put("part/msg_a/prt_1.json", J{{"type", "text"}, {"text", "Please refactor"}});
    // A part marked synthetic is left out of the content, which stays "Please refactor".
    put("part/msg_a/prt_2.json", J{{"type", "text"}, {"text", "<file>…</file>"}, {"synthetic", true}});
    // Of the four parts of msg_b only prt_2 gives text. The step and tool parts add nothing, and
    // the broken prt_4 is passed over without failing the whole parse.
    put("part/msg_b/prt_1.json", J{{"type", "step-start"}});
    put("part/msg_b/prt_2.json", J{{"type", "text"}, {"text", "Done"}});
    put("part/msg_b/prt_3.json", J{{"type", "tool"}, {"tool", "edit"}});
    write(std::string(kStorage) + "/part/msg_b/prt_4.json", "{broken");
    return file;
  }
};

TEST_F(OpenCode, ScannerCountsMessageFilesAndKeepsTheHash) {
  real_session();
  // Written with a decimal point, the created time reads back as a floating-point number and is
  // not taken as milliseconds. The title shows that this scanner does not shorten long ones.
  const auto early = put("session/proj1/ses_0.json", J{{"title", std::string(300, 't')},
                                                       {"time", J{{"created", 1715097861123.0}}}});
  // This is 2020-09-13T12:26:40 UTC, which serves as the session's time and also places it after
  // ses_1, as sessions go newest first.
  set_mtime(early, 1600000000);
  write(std::string(kStorage) + "/session/proj1/bad.json", "not json");
  put("session/a1b2c3d4e5f6/ses_9.json", J{{"title", "   "}});
  // The upper-case ending does not count as a session file, so this folder yields no project and
  // two remain.
  put("session/empty/notes.JSON", J::object());

  const auto projects = fo::scan_opencode_sessions(root());
  ASSERT_EQ(projects.size(), 2u);
  // Picks the projects by folder name, so the test does not depend on the order in which they are
  // returned.
  const auto& p1 = projects[0].dir_name == "proj1" ? projects[0] : projects[1];
  const auto& p2 = projects[0].dir_name == "proj1" ? projects[1] : projects[0];
  EXPECT_EQ(p1.project_path, "/home/user/work/app");
  EXPECT_EQ(p1.display_name, "app");
  ASSERT_EQ(p1.sessions.size(), 2u);
  EXPECT_EQ(p1.sessions[0].id, "ses_1");
  EXPECT_EQ(p1.sessions[0].title, "Refactor the loader");
  EXPECT_EQ(p1.sessions[0].message_count, 3u);
  EXPECT_EQ(p1.sessions[0].created_at, "2024-05-07T16:04:21.123+00:00");
  // 1715097862000 is a whole second, so no fraction is printed, unlike the .123 above.
  EXPECT_EQ(p1.sessions[0].modified_at, "2024-05-07T16:04:22+00:00");
  EXPECT_EQ(p1.sessions[0].metadata->get().dump(), R"({"projectHash":"proj1"})");
  EXPECT_EQ(p1.sessions[1].title, std::string(300, 't'));
  EXPECT_EQ(p1.sessions[1].created_at, "2020-09-13T12:26:40+00:00");  // fraction: file time
  EXPECT_EQ(p1.sessions[1].message_count, 0u);

  // With no directory in the session, the path is the folder's own, with the home part written as
  // "~", and the display name takes the first 8 of the 12 characters of the folder name.
  EXPECT_EQ(p2.project_path, "~/.local/share/opencode/storage/session/a1b2c3d4e5f6");
  EXPECT_EQ(p2.display_name, "Project a1b2c3d4");
  EXPECT_EQ(p2.sessions[0].title, "   ");
}

TEST_F(OpenCode, ParsesMessagesFromTheMessageFolder) {
  const auto file = real_session();
  const auto messages = fo::parse_opencode_session_json(file.string());
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  // The id is the output role plus the position in the result, not the stored msg_a.
  EXPECT_EQ(to_json((*messages)[0]),
            R"({"id":"user-0","role":"user","content":"Please refactor","type":"text",)"
            R"("timestamp":"2024-05-07T16:04:21.200+00:00"})");
  // The assistant role comes out as "model", and the token counts move into usage under new names.
  EXPECT_EQ(to_json((*messages)[1]),
            R"({"id":"model-1","role":"model","content":"Done","type":"text",)"
            R"("timestamp":"2024-05-07T16:04:21.500+00:00","model":"claude-sonnet",)"
            R"("usage":{"inputTokens":10,"outputTokens":5}})");
}

TEST_F(OpenCode, MessageIdsThatAreNotPlainNamesReadNothingOutsideTheStore) {
  // Part folders the forged ids would reach: one outside the store, one by
  // an absolute path.
  write("outside/prt_1.json", J{{"type", "text"}, {"text", "SECRET via dots"}}.dump());
  const fs::path absolute = home / "abs";
  write("abs/prt_1.json", J{{"type", "text"}, {"text", "SECRET via absolute path"}}.dump());
  put("part/plain/prt_1.json", J{{"type", "text"}, {"text", "plain part"}});
  const auto file = put("session/p/ses_x.json", J{{"title", "t"}});
  // Five steps up from storage/part lead to the home folder, where "outside" lies. Joining an
  // absolute path would replace the store's path altogether, while "." and "" would name the part
  // folder itself.
  const std::string ids[] = {"../../../../../outside", absolute.string(), "..", ".", "", "plain"};
  for (std::size_t i = 0; i < std::size(ids); ++i)
    put("message/ses_x/msg_" + std::to_string(i) + ".json",
        J{{"id", ids[i]}, {"role", "user"}, {"time", J{{"created", static_cast<long long>(i)}}}});
  const auto messages = fo::parse_opencode_session_json(file.string());
  ASSERT_TRUE(messages) << messages.error();
  // The five forged ids give messages without text, which are dropped, while the plain one is
  // still read. The session has no id field, so its message folder is found by the file name
  // ses_x.
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].content, "plain part");
}

TEST_F(OpenCode, ParsesAnInlineMessagesArray) {
  // Five entries, of which two survive: the system role, the numeric content and the blank content
  // are dropped.
  const auto file = write("inline.json",
                          J{{"model", "gpt-x"},
                            {"messages", J::array({J{{"role", "system"}, {"content", "sys"}},
                                                   J{{"role", "user"}, {"content", "hi"}, {"timestamp", "t"}},
                                                   J{{"role", "user"}, {"content", 3}},
                                                   J{{"role", "assistant"},
                                                     {"content", J::array({J{{"type", "text"}, {"text", "a"}},
                                                                           J{{"type", "tool"}},
                                                                           J{{"type", "text"}, {"text", "b"}}})}},
                                                   J{{"role", "assistant"}, {"content", " \n"}}})}}
                              .dump());
  const auto messages = fo::parse_opencode_session_json(file.string());
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  // The message carries no model of its own, so it takes the one at the top of the document.
  EXPECT_EQ((*messages)[0].model, "gpt-x");
  EXPECT_EQ((*messages)[0].timestamp, "t");
  // Positions count only kept messages, so the fourth entry becomes number 1.
  EXPECT_EQ((*messages)[1].id, "model-1");
  EXPECT_EQ((*messages)[1].content, "a\n\nb");
}

TEST_F(OpenCode, SessionWithoutMessagesAnywhereIsEmpty) {
  // Having neither a message folder nor an inline array is a valid empty session, not an error.
  const auto file = put("session/p/ses_lonely.json", J{{"title", "t"}});
  const auto messages = fo::parse_opencode_session_json(file.string());
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
  // Only the start of the error is compared, because rfind from position 0 gives 0 just when the
  // text begins with it; the parser's own wording may vary.
  EXPECT_EQ(fo::parse_opencode_session_json(write("x.json", "nope").string()).error().rfind(
                "Failed to parse JSON: ", 0),
            0u);
}

}  // namespace
}  // namespace agent_sessions_test

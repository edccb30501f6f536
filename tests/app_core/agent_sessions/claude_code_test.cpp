// Claude Code: the projects scanner with its index file, and the session
// parser on a realistic session and on broken files.
#include <unistd.h>

#include <algorithm>
#include <map>

#include "fixture.h"

namespace agent_sessions_test {
namespace {

namespace fo = app_core::file_ops;
using J = records::Json;

// content may be a plain string or an array of blocks. The cwd member is what the scanner tests
// rely on for the project path.
J user_line(const J& content, const char* ts = "2025-01-01T10:00:00Z") {
  return J{{"type", "user"}, {"timestamp", ts}, {"cwd", "/home/me/app"},
           {"message", J{{"role", "user"}, {"content", content}}}};
}

J assistant_line(const J& content, const J& extra = J::object()) {
  J message = {{"role", "assistant"}, {"model", "claude-x"}, {"content", content}};
  // Merges extra into the message object, so usage and stop_reason sit beside content and not at
  // the top level of the line.
  message.update(extra);
  return J{{"type", "assistant"}, {"timestamp", "2025-01-01T10:00:05Z"}, {"message", message}};
}

class ClaudeCode : public TempHome {
 protected:
  // Must match the .claude/projects prefix that the scanner tests write their files under.
  fs::path projects_dir() { return home / ".claude/projects"; }
};

TEST_F(ClaudeCode, ParsesARealisticSession) {
  // Eight lines give four messages: the summary, the line with only a tool result, the assistant
  // line with plain string content and the queue operation yield none.
  const auto file = write("s.jsonl", lines({
      J{{"type", "summary"}, {"summary", "Fix the build"}},
      user_line("Fix the build please"),
      assistant_line(J::array({J{{"type", "thinking"}, {"thinking", "hmm"}},
                               J{{"type", "text"}, {"text", "Looking."}},
                               J{{"type", "tool_use"}, {"name", "Bash"},
                                 {"input", J{{"command", "make"}, {"a", 1}}}}}),
                     J{{"stop_reason", "tool_use"},
                       {"usage", J{{"input_tokens", 12}, {"output_tokens", 34},
                                   {"cache_read_input_tokens", 99}}}}),
      user_line(J::array({J{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}})),
      user_line(J::array({J{{"type", "image"},
                            {"source", J{{"type", "base64"}, {"media_type", "image/png"},
                                         {"data", "iVBO"}}}},
                          J{{"type", "image"}, {"source", J{{"type", "url"}, {"url", "x"}}}}})),
      assistant_line(J::array({J{{"type", "text"}, {"text", "a"}}, J{{"type", "text"}, {"text", "b"}}}),
                     J{{"stop_reason", nullptr}, {"usage", J{{"input_tokens", 1}}}}),
      assistant_line("plain string content gives nothing"),
      J{{"type", "queue-operation"}},
  }));
  const auto messages = fo::parse_claude_code_jsonl(file.string());
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 4u);
  // Comparing the serialised text also pins the member order and shows that absent members are
  // left out.
  EXPECT_EQ(to_json((*messages)[0]),
            R"({"id":"user-0","role":"user","content":"Fix the build please","type":"text",)"
            R"("timestamp":"2025-01-01T10:00:00Z"})");
  // The tool call is named after its block's place in the content array: thinking is 0, text is 1,
  // so the call is tool-2. The thinking text and the cache token count do not appear in the
  // result.
  EXPECT_EQ(to_json((*messages)[1]),
            R"({"id":"model-1","role":"model","content":"Looking.","type":"text",)"
            R"("timestamp":"2025-01-01T10:00:05Z","model":"claude-x","stopReason":"tool_use",)"
            R"("usage":{"inputTokens":12,"outputTokens":34},)"
            R"("toolCalls":[{"id":"tool-2","name":"Bash","input":{"command":"make","a":1}}]})");
  // The tool-result line took no number; the image line is user-2.
  EXPECT_EQ(to_json((*messages)[2]),
            R"({"id":"user-2","role":"user","content":"","type":"text",)"
            R"("timestamp":"2025-01-01T10:00:00Z","images":[{"mediaType":"image/png","data":"iVBO"}]})");
  EXPECT_EQ((*messages)[3].id, "model-3");
  // Text blocks of one line are joined with a blank line between them.
  EXPECT_EQ((*messages)[3].content, "a\n\nb");
  EXPECT_FALSE((*messages)[3].stop_reason);
  // The usage has input tokens but no output tokens, and half a usage counts as none.
  EXPECT_FALSE((*messages)[3].usage);
}

TEST_F(ClaudeCode, BadLinesAreSkippedNeverTheSession) {
  const std::string good1 = user_line("first").dump();
  const std::string good2 = user_line("second").dump();
  // 10 << 20 is 10485760 characters, so the line cannot be mistaken for a broken one just because
  // of its length.
  const std::string huge = user_line(std::string(10 << 20, 'x')).dump();  // a 10 MB line
  std::string text;
  text += "\n   \n";                                     // blank lines
  text += good1 + "\r\n";                                // CRLF line end
  text += "this is not json\n";                          // not JSON
  // Typed by hand because dump() throws on invalid UTF-8. The space after \xfe matters: it ends
  // the hex escape before the b of "bytes", which is a hex digit too.
  text += "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff\xfe bytes\"}}\n";  // not UTF-8
  text += J{{"type", "mystery"}, {"message", J{{"content", "x"}}}}.dump() + "\n";  // unknown type
  text += J{{"type", 7}, {"message", J{{"content", "x"}}}}.dump() + "\n";  // number for a string
  text += J{{"type", "user"}}.dump() + "\n";                                // no message
  text += J{{"type", "user"}, {"message", J{{"content", 5}}}}.dump() + "\n";  // numeric content
  text += huge + "\n";
  text += good2 + "\n";
  // Half of the line leaves the JSON unclosed, with no line end after it, like a session that is
  // still being written.
  text += good1.substr(0, good1.size() / 2);  // the last line cut short
  const auto file = write("broken.jsonl", text);
  const auto messages = fo::parse_claude_code_jsonl(file.string());
  ASSERT_TRUE(messages) << messages.error();
  // The first, the huge and the second line remain. Skipped lines use up no number, so the last
  // message is user-2.
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].content, "first");
  EXPECT_EQ((*messages)[1].content.size(), std::size_t{10} << 20);
  EXPECT_EQ((*messages)[2].content, "second");
  EXPECT_EQ((*messages)[2].id, "user-2");
}

// The tool-call input is copied as the DOM reader reads it: member order,
// repeated keys (first place, last value), every kind of number and escape.
TEST_F(ClaudeCode, ToolInputIsCopiedAsTheDomReaderReadsIt) {
  // The numbers sit on the edges of the integer types: 18446744073709551615 is the largest
  // unsigned 64-bit value and the next one no longer fits; -9223372036854775808 is the smallest
  // signed one. 1e-400 is too small for a double.
  const std::string inputs[] = {
      R"({"b":1,"a":[true,false,null,{},[]],"b":2,"s":"t\u00e9\ud83d\ude00\n\"\\"})",
      R"({"n":[0,-0,1.5,-2.25e-3,1E5,18446744073709551615,18446744073709551616,)"
      R"(-9223372036854775808,-9223372036854775809,1e-400]})",
      R"("just text")", "42", "null", R"([[[{"k":{"k":[1,{"x\u0041":"y"}]}}]]])",
  };
  std::string text;
  for (const std::string& input : inputs) {
    // Joined as text, not built with dump(), so that repeated keys, escapes and the spelling of
    // numbers reach the parser unchanged.
    text += R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"T","input":)" +
            input + "}]}}\n";
  }
  const auto messages = fo::parse_claude_code_jsonl(write("tools.jsonl", text).string());
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), std::size(inputs));
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    const auto& call = (*messages)[i].tool_calls->at(0);
    // Holds for the input null as well: an explicit null is a present input, not a missing one.
    ASSERT_TRUE(call.input);
    // The text comparison is stricter than the value comparison after it: 1 and 1.0 are equal as
    // values but print differently.
    EXPECT_EQ(call.input->get().dump(), J::parse(inputs[i]).dump()) << inputs[i];
    EXPECT_EQ(call.input->get(), J::parse(inputs[i])) << inputs[i];
  }
}

// Members of the wrong shape are passed over one by one, never the line.
TEST_F(ClaudeCode, MembersOfTheWrongShape) {
  // Two of the four lines give a message. The user line with a string for its message has nothing
  // to read, and the one with blocks has no usable image or text, so neither takes a number.
  const auto file = write("odd.jsonl", lines({
      J{{"type", "assistant"}, {"timestamp", 5},
        {"message", J{{"content", J::array({"a string block", 7, J{{"type", "text"}, {"text", "t"}},
                                            J{{"type", "tool_use"}, {"name", 3}},
                                            J{{"type", "tool_use"}, {"name", "N"}, {"id", 9}}})},
                      {"usage", "lots"}, {"model", nullptr}, {"stop_reason", 1}}}},
      J{{"type", "user"}, {"message", "not an object"}},
      J{{"type", "user"},
        {"message", J{{"content", J::array({J{{"type", "image"}, {"source", "not an object"}},
                                            J{{"type", "image"},
                                              {"source", J{{"type", "base64"}, {"data", "x"}}}},
                                            J{{"type", "text"}, {"text", J::array()}}})}}}},
      J{{"type", "assistant"},
        {"message", J{{"content", J::array({J{{"type", "text"}, {"text", "u"}}})},
                      {"usage", J{{"input_tokens", -1}, {"output_tokens", 2}}}}}},
  }));
  const auto messages = fo::parse_claude_code_jsonl(file.string());
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  // Blocks that are passed over still count for the position, so the fifth block becomes tool-4.
  // Its numeric id is ignored, and the timestamp that is no text becomes an empty string.
  EXPECT_EQ(to_json((*messages)[0]),
            R"({"id":"model-0","role":"model","content":"t","type":"text","timestamp":"",)"
            R"("toolCalls":[{"id":"tool-4","name":"N"}]})");
  // A negative input count discards the whole usage, although the output count is valid.
  EXPECT_EQ(to_json((*messages)[1]),
            R"({"id":"model-1","role":"model","content":"u","type":"text","timestamp":""})");
}

TEST_F(ClaudeCode, EmptyAndUnreadableFiles) {
  // An empty file is a session without messages, not an error.
  const auto empty = fo::parse_claude_code_jsonl(write("empty.jsonl", "").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // On Linux a folder can be opened for reading and fails only at the read itself, so checking the
  // open alone would not catch this.
  const auto folder = fo::parse_claude_code_jsonl(mkdir("a-folder.jsonl").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("Failed to read file: ", 0), 0u) << folder.error();
}

TEST_F(ClaudeCode, ScannerReadsHeadsIndexAndLimits) {
  // Project 1: titles from the first user text, cwd from the lines.
  const auto a = write(".claude/projects/-home-me-app/aaa.jsonl",
                       lines({J{{"type", "summary"}},
                              user_line(J::array({J{{"type", "tool_result"}, {"content", "x"}}})),
                              user_line(std::string(101, 'T'))}));
  // This session has neither text nor cwd, so its title and path can only come from the index.
  const auto b = write(".claude/projects/-home-me-app/bbb.jsonl", lines({J{{"type", "user"}}}));
  // This file and the next two must not be listed: a name starting with agent-, another extension,
  // and an extension in capitals.
  write(".claude/projects/-home-me-app/agent-1a2b.jsonl", lines({user_line("sidechain")}));
  write(".claude/projects/-home-me-app/notes.txt", "x");
  write(".claude/projects/-home-me-app/upper.JSONL", lines({user_line("no")}));
  // The empty customTitle of bbb gives way to its firstPrompt. The ghost entry has no session file
  // and must not create a session.
  write(".claude/projects/-home-me-app/sessions-index.json",
        J{{"entries", J::array({J{{"sessionId", "bbb"}, {"customTitle", ""},
                                  {"firstPrompt", "Fix the build"}, {"projectPath", "/srv/app/"},
                                  {"created", "yesterday"}, {"messageCount", 42}},
                                J{{"sessionId", "aaa"}, {"messageCount", -1}},
                                J{{"sessionId", "ghost"}, {"customTitle", "none"}}})}}
            .dump());
  // Fixed times make the order and dates predictable: 1700000000 is 22:13:20 UTC, so 100 seconds
  // later is the 22:15:00 expected below.
  set_mtime(a, 1700000100);
  set_mtime(b, 1700000000);
  // Project 2: no cwd anywhere, dotted folder name, index that is not JSON.
  const auto c = write(".claude/projects/-home-me--dotfiles/ccc.jsonl", "not json\n");
  write(".claude/projects/-home-me--dotfiles/sessions-index.json", "{broken");
  set_mtime(c, 1700000200);
  // A folder with nothing to list.
  write(".claude/projects/-empty/agent-x.jsonl", "");

  const auto projects = fo::scan_claude_sessions(projects_dir());
  // The folder -empty holds only an agent- file and therefore gives no project.
  ASSERT_EQ(projects.size(), 2u);
  const auto& dot = projects[0];
  EXPECT_EQ(dot.dir_name, "-home-me--dotfiles");
  // Without a cwd the path is worked out from the folder name: a single dash stands for a slash
  // and a double dash for a slash and a dot, so -home-me--dotfiles becomes /home/me/.dotfiles.
  EXPECT_EQ(dot.project_path, "/home/me/.dotfiles");
  EXPECT_EQ(dot.display_name, ".dotfiles");
  EXPECT_EQ(dot.sessions[0].title, "Untitled Session");

  const auto& app = projects[1];
  ASSERT_EQ(app.sessions.size(), 2u);
  EXPECT_EQ(app.sessions[0].id, "aaa");
  // The tool result is passed over, and the first user text of 101 characters is cut to 100 before
  // the dots are added.
  EXPECT_EQ(app.sessions[0].title, std::string(100, 'T') + "...");
  EXPECT_EQ(app.sessions[0].project_path, "/home/me/app");
  EXPECT_EQ(app.sessions[0].message_count, 0u);  // -1 in the index is ignored
  EXPECT_EQ(app.sessions[0].created_at, "2023-11-14T22:15:00+00:00");
  EXPECT_EQ(app.sessions[1].title, "Fix the build");
  EXPECT_EQ(app.sessions[1].project_path, "/srv/app/");
  // The path ends in a slash, so nothing is left after the last one to serve as a name.
  EXPECT_EQ(app.sessions[1].project_name, "");
  // The created text is taken over from the index as it stands, even when it is no date.
  EXPECT_EQ(app.sessions[1].created_at, "yesterday");
  EXPECT_EQ(app.sessions[1].message_count, 42u);
  // The path /srv/app/ that the index gives for bbb does not change the path of the project.
  EXPECT_EQ(app.project_path, "/home/me/app");
  EXPECT_EQ(app.display_name, "app");
  EXPECT_EQ(app.agent_type, "claude-cli");
  EXPECT_FALSE(app.sessions[0].metadata);
}

// The index is looked up by "sessionId": of two entries with one id the
// later counts; an id that is no text names no session.
TEST_F(ClaudeCode, IndexEntriesByIdLaterWinsTextIdsOnly) {
  write(".claude/projects/-p/aaa.jsonl", lines({user_line("from the file")}));
  write(".claude/projects/-p/123.jsonl", lines({user_line("numbered")}));
  write(".claude/projects/-p/sessions-index.json",
        J{{"entries", J::array({J{{"sessionId", "aaa"}, {"customTitle", "first"}},
                                "not an entry",
                                J{{"sessionId", 123}, {"customTitle", "by a number"}},
                                J{{"sessionId", "aaa"}, {"customTitle", "second"}}})}}
            .dump());
  const auto projects = fo::scan_claude_sessions(projects_dir());
  ASSERT_EQ(projects.size(), 1u);
  std::map<std::string, std::string> titles;
  // Collected by id, because the files are written one after the other and their order by time is
  // not fixed here.
  for (const auto& s : projects[0].sessions) titles[s.id] = s.title;
  // The index title wins over the text in the file for aaa. The numeric 123 does not match the
  // file 123.jsonl, which keeps its own text as title.
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"aaa", "second"}, {"123", "numbered"}}));
}

TEST_F(ClaudeCode, ScannerKeepsTheNewestHundred) {
  for (int i = 0; i < 150; ++i) {
    const auto f = write(".claude/projects/-p/s" + std::to_string(i) + ".jsonl", "");
    // One second apart, so no two files tie. The order must follow the time and not the name, as
    // s99 would sort after s149.
    set_mtime(f, 1700000000 + i);
  }
  const auto projects = fo::scan_claude_sessions(projects_dir());
  ASSERT_EQ(projects.size(), 1u);
  ASSERT_EQ(projects[0].sessions.size(), 100u);
  EXPECT_EQ(projects[0].sessions.front().id, "s149");
  // Of s0 to s149 the newest hundred are s149 down to s50.
  EXPECT_EQ(projects[0].sessions.back().id, "s50");
}

TEST_F(ClaudeCode, UnreadableFoldersAndFilesAreLeftOut) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  write(".claude/projects/-locked/a.jsonl", lines({user_line("hidden")}));
  const auto closed = write(".claude/projects/-open/b.jsonl", lines({user_line("shown")}));
  write(".claude/projects/-open/c.jsonl", lines({user_line("also")}));
  // A folder without permissions cannot be listed, so its project disappears. The file closed next
  // sits in a readable folder, so its name is still found.
  fs::permissions(home / ".claude/projects/-locked", fs::perms::none);
  fs::permissions(closed, fs::perms::none);
  const auto projects = fo::scan_claude_sessions(projects_dir());
  ASSERT_EQ(projects.size(), 1u);
  ASSERT_EQ(projects[0].sessions.size(), 2u);  // the unreadable file is listed untitled
  std::vector<std::string> titles{projects[0].sessions[0].title, projects[0].sessions[1].title};
  // Both files may have nearly the same time, so the titles are sorted before comparing; capital U
  // comes before small a.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Untitled Session", "also"}));
}

TEST_F(ClaudeCode, MissingProjectsFolderGivesNothing) {
  // A missing folder is an ordinary case that gives an empty list.
  EXPECT_TRUE(fo::scan_claude_sessions(projects_dir()).empty());
}

}  // namespace
}  // namespace agent_sessions_test

// Cursor Agent, Grok CLI and Kimi Code: listed for import only.
#include "fixture.h"

namespace agent_sessions_test {
namespace {

namespace fo = app_core::file_ops;
using J = records::Json;

// Checks the scanners for three tools whose sessions are summarised but not parsed into messages
// here. Each test lays out a tool's folder tree, fixes the modification times that decide the
// order, runs the scanner and compares projects and sessions, newest first. The scanners differ in
// how they take damaged input: a Cursor file of the wrong shape and a Grok history with bad bytes
// stay listed as untitled, while a broken Kimi state file is left out.
class ListedOnly : public TempHome {};

TEST_F(ListedOnly, CursorTranscripts) {
  // The folder name stands for the project path: a single dash reads as a slash and a double dash
  // as a slash and a dot, so proj--cache-web gives proj/.cache/web.
  const std::string dir = ".cursor/projects/home-u-proj--cache-web/agent-transcripts/";
  // Both .json endings are removed from the id. The user entry without text gives no title, so the
  // next one does, stripped of its tags and line breaks.
  const auto t1 = write(dir + "abc.json.json",
                        J::array({J{{"role", "system"}, {"text", "s"}},
                                  J{{"role", "user"}},
                                  J{{"role", "user"}, {"text", "<user_query>\nFix the build\n</user_query>"}},
                                  J{{"role", "assistant"}, {"text", "ok"}},
                                  J{{"role", "user"}, {"text", "later"}},
                                  J{{"role", "User"}, {"text", "x"}}, "not an object"})
                            .dump());
  const auto t2 = write(dir + "two.json",
                        J::array({J{{"role", "user"}, {"text", "  first line  \r\nsecond"}}}).dump());
  // Valid JSON but not an array: the session is still listed, with no title and no messages.
  const auto t3 = write(dir + "object.json", J{{"role", "user"}}.dump());
  write(dir + "upper.JSON", "[]");
  set_mtime(t1, 1700000300);
  set_mtime(t2, 1700000200);
  set_mtime(t3, 1700000100);
  mkdir(".cursor/projects/-/agent-transcripts");  // empty: no project
  write(".cursor/projects/no-transcripts/x.json", "[]");

  const auto projects = fo::scan_cursor_sessions(home / ".cursor/projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].project_path, "/home/u/proj/.cache/web");
  EXPECT_EQ(projects[0].display_name, "web");
  const auto& s = projects[0].sessions;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].id, "abc");
  EXPECT_EQ(s[0].title, "Fix the build");
  // Not the array size, which is seven: the role and the shape of an entry decide whether it
  // counts.
  EXPECT_EQ(s[0].message_count, 4u);
  // The outer spaces go and the CRLF turns into one space. With the two spaces already before it,
  // that makes three.
  EXPECT_EQ(s[1].title, "first line   second");
  EXPECT_EQ(s[2].title, "Untitled Session");
  EXPECT_EQ(s[2].message_count, 0u);
  EXPECT_EQ(s[0].agent_type, "cursor-cli");
}

TEST_F(ListedOnly, GrokChatHistories) {
  const std::string dir = ".grok/sessions/C%3A%2FUsers%2Fme%2Fapp/";
  // The third line opens and closes its tag in separate parts, so the text parts have to be joined
  // before the query is looked for. The blank query in the first line does not become the title.
  const auto a = write(dir + "s1/chat_history.jsonl",
                       lines({J{{"type", "user"}, {"content", "<user_query>  </user_query>"}},
                              J{{"type", "assistant"}, {"content", "<user_query>no</user_query>"}},
                              J{{"type", "user"},
                                {"content", J::array({J{{"text", "<user_query>"}}, J{{"text", "Hi"}},
                                                      J{{"image", 1}}, J{{"text", "</user_query>"}}})}},
                              J{{"type", "user"}, {"content", "plain text, no query"}},
                              J{{"type", "user"}, {"content", "<user_query>again</user_query>"}}}) +
                           "{\"type\":\"user\",\"content\":\"<user_query>cut");
  // A session folder without chat_history.jsonl is not a session, so s2 does not appear.
  write(dir + "s2/other.txt", "");
  const auto c = write(".grok/sessions/odd%2%zz/s3/chat_history.jsonl", "");
  set_mtime(a, 1700000000);
  set_mtime(c, 1700000100);

  const auto projects = fo::scan_grok_sessions(home / ".grok/sessions");
  ASSERT_EQ(projects.size(), 2u);
  // Broken percent escapes stay as they are, while the valid %3A and %2F of the other folder are
  // decoded.
  EXPECT_EQ(projects[0].project_path, "odd%2%zz");
  EXPECT_EQ(projects[0].sessions[0].title, "Untitled Session");
  EXPECT_EQ(projects[1].project_path, "C:/Users/me/app");
  EXPECT_EQ(projects[1].display_name, "app");
  ASSERT_EQ(projects[1].sessions.size(), 1u);
  EXPECT_EQ(projects[1].sessions[0].id, "s1");
  EXPECT_EQ(projects[1].sessions[0].title, "Hi");
  // Matches the queries Hi and again. The blank query, the assistant line, the untagged text and
  // the cut last line add nothing.
  EXPECT_EQ(projects[1].sessions[0].message_count, 2u);
}

TEST_F(ListedOnly, GrokFolderNameThatDecodesToBrokenText) {
  // The first two bytes of a three-byte character, then a stray continuation byte.
  write(".grok/sessions/%E4%B8x%80y/s/chat_history.jsonl", "");
  const auto projects = fo::scan_grok_sessions(home / ".grok/sessions");
  ASSERT_EQ(projects.size(), 1u);
  // The cut character gives one replacement mark for its two bytes, not one for each, and the
  // stray byte gives another.
  EXPECT_EQ(projects[0].project_path, "\uFFFDx\uFFFDy");
  EXPECT_EQ(projects[0].display_name, "\uFFFDx\uFFFDy");
}

// A chat history that is not UTF-8 text, wherever the fault lies, cannot be
// read: none of its lines count, not even those before the fault.
TEST_F(ListedOnly, GrokHistoryThatIsNotUtf8CountsNothing) {
  // A good query that would give the title Hi and a count of 1 if the lines before the fault were
  // kept.
  const std::string query = J{{"type", "user"}, {"content", "<user_query>Hi</user_query>"}}.dump() + "\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a later line that is not JSON", query + "\xff\xfe\n"},
      {"a cut character at the very end", query + "\xe4\xb8"},
      {"an assistant line", query + "{\"type\":\"assistant\",\"content\":\"\xc0\xaf\"}\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Each case overwrites the same file, so every pass sees one project with one session.
    write(".grok/sessions/p/s/chat_history.jsonl", content);
    const auto projects = fo::scan_grok_sessions(home / ".grok/sessions");
    ASSERT_EQ(projects.size(), 1u);
    ASSERT_EQ(projects[0].sessions.size(), 1u);
    EXPECT_EQ(projects[0].sessions[0].title, "Untitled Session");
    EXPECT_EQ(projects[0].sessions[0].message_count, 0u);
  }
}

TEST_F(ListedOnly, KimiStateFiles) {
  const std::string dir = ".kimi-code/sessions/proj/";
  // Both keys are present but empty, which gives an empty title. The untitled fallback shows up in
  // s3, where the keys are missing.
  const auto s1 = write(dir + "s1/state.json", J{{"lastPrompt", ""}, {"title", ""}}.dump());
  // Gets no set_mtime below. It sorts first either way, as its updatedAt and its fresh
  // modification time are both later than the two times set there.
  const auto s2 = write(dir + "s2/state.json",
                        J{{"workDir", "/w/p"}, {"title", "Kimi title"}, {"createdAt", "c-text"},
                          {"updatedAt", "2099-01-01T00:00:00Z"}}
                            .dump());
  // A numeric createdAt is not taken as a time; the modification time is used instead, and
  // 1700000100 is 22:15:00 UTC on 2023-11-14.
  const auto s3 = write(dir + "s3/state.json", J{{"workDir", "/w/q"}, {"createdAt", 17}}.dump());
  write(dir + "s4/state.json", "[1,");
  set_mtime(s1, 1700000000);
  set_mtime(s3, 1700000100);

  const auto projects = fo::scan_kimi_sessions(home / ".kimi-code/sessions");
  ASSERT_EQ(projects.size(), 1u);
  const auto& p = projects[0];
  // The sessions in this folder name /w/p, /w/q or no path at all, yet they form one project. The
  // test leaves open which path it takes and asks only that the name agrees with it.
  EXPECT_EQ(p.project_path.empty(), false);
  EXPECT_EQ(p.display_name, fo::project_name_of(p.project_path));
  ASSERT_EQ(p.sessions.size(), 3u);
  EXPECT_EQ(p.sessions[0].id, "s2");
  EXPECT_EQ(p.sessions[0].title, "Kimi title");
  EXPECT_EQ(p.sessions[0].created_at, "c-text");
  EXPECT_EQ(p.sessions[0].project_name, "p");
  EXPECT_EQ(p.sessions[1].id, "s3");
  EXPECT_EQ(p.sessions[1].title, "Untitled Session");
  EXPECT_EQ(p.sessions[1].created_at, "2023-11-14T22:15:00+00:00");
  EXPECT_EQ(p.sessions[2].id, "s1");
  EXPECT_EQ(p.sessions[2].title, "");
  EXPECT_EQ(p.sessions[2].project_path, "");
  // Without a workDir the session path stays empty and the name falls back to the folder, whereas
  // s2 takes its name from its own /w/p.
  EXPECT_EQ(p.sessions[2].project_name, "proj");
  EXPECT_EQ(p.sessions[2].message_count, 0u);
}

}  // namespace
}  // namespace agent_sessions_test

// The helpers every scanner shares: the project-path match, titles, time
// texts and message text.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "app_core/file_ops/agent_sessions_detail.h"
#include "fixture.h"

namespace agent_sessions_test {
namespace {

using app_core::file_ops::file_time_strings;
using app_core::file_ops::message_content_text;
using app_core::file_ops::project_path_matches;
using app_core::file_ops::truncate_title;
namespace detail = app_core::file_ops::agent_detail;

TEST(ProjectPathMatch, FolderAgainstSessionPaths) {
  struct Case {
    const char* folder;
    const char* session;
    bool match;
  };
  const Case cases[] = {
      {"C:\\work\\app\\", "C:/work/app", true},
      {"C:\\work\\app\\", "C:\\work\\app", true},
      {"C:\\work\\app\\", "C:/work/app/", true},
      {"C:\\work\\app\\", "C:/work/app/src/lib", true},
      {"C:\\work\\app\\", "C:/work/app2", false},       // sibling with the same start
      {"C:\\work\\app\\", "c:/work/app", false},        // letter case counts
      {"/home/me/app", "/home/me/app", true},
      {"  /home/me/app/ ", "/home/me/app", true},       // blanks and separators trimmed
      {"/home/me/app", "/home/me", false},              // a parent is not a match
      {"/home/me/app", "/home/me/./app", false},        // no "." resolution
      {"", "/home/me/app", false},
      {" /\\/ ", "/", false},                          // only blanks and separators
      {"/home/me/app", "", false},                     // empty session path
      {"/home/me/app", "\u3000/home/me/app\u00A0", true},  // Unicode white space trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_path_matches(c.folder, c.session), c.match)
        << "folder '" << c.folder << "' session '" << c.session << "'";
  }
}

// A project's name is the text after the last "/" only (a backslash is part
// of the name); sessions go newest first by the bytes of their time text,
// sessions of equal time in the order they were gathered.
TEST(ProjectGroups, NameAfterTheLastSlashAndNewestFirst) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"D:\\work\\proj", "D:\\work\\proj"}, {"/home/u/proj", "proj"}, {"/home/u/proj/", ""},
               {"proj", "proj"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(app_core::file_ops::project_name_of(c.path), c.name) << c.path;

  std::vector<app_core::file_ops::AgentSessionInfo> sessions(5);
  const char* times[] = {"2025-03-01T10:00:00.000Z", "2025-03-02T10:00:00.000Z", "2025-03-01T10:00:00.000Z",
                         "2025-03-01T10:00:00.000Zx", "2025-03-01T10:00:00.000Z"};
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    sessions[i].id = std::to_string(i);
    sessions[i].modified_at = times[i];
  }
  detail::sort_sessions_newest_first(sessions);
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "0", "2", "4"}));
}

TEST(TruncateTitle, CountsCharactersNotBytes) {
  const std::string chinese_60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\u4E2D";  // 3 bytes each
    return s;
  }();
  const std::string emoji_101 = [] {
    std::string s;
    for (int i = 0; i < 101; ++i) s += "\U0001F600";  // 4 bytes each
    return s;
  }();
  EXPECT_EQ(truncate_title(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(truncate_title(std::string(101, 'a')), std::string(100, 'a') + "...");
  EXPECT_EQ(truncate_title(chinese_60), chinese_60);
  EXPECT_EQ(truncate_title(emoji_101), emoji_101.substr(0, 400) + "...");
  EXPECT_EQ(truncate_title(""), "");
}

class FileTimes : public TempHome {};

TEST_F(FileTimes, LastModificationTimeInRfc3339) {
  struct Case {
    long long secs;
    long nanos;
    const char* text;
  };
  const Case cases[] = {
      {1709280900, 0, "2024-03-01T08:15:00+00:00"},
      {1709280900, 500000000, "2024-03-01T08:15:00.500+00:00"},
      {1709280900, 123456000, "2024-03-01T08:15:00.123456+00:00"},
      {1709280900, 987654300, "2024-03-01T08:15:00.987654300+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
  };
  const fs::path file = write("f.txt", "x");
  for (const Case& c : cases) {
    set_mtime(file, c.secs, c.nanos);
    const auto t = file_time_strings(file);
    EXPECT_EQ(t.modified, c.text);
    EXPECT_EQ(t.created, t.modified);
  }
}

TEST_F(FileTimes, MissingFileGivesTheCurrentTime) {
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const auto t = file_time_strings(home / "nothing-here");
  EXPECT_EQ(t.created, t.modified);
  // The text sorts after one made a second earlier.
  EXPECT_GT(t.modified, app_core::file_ops::format_rfc3339_utc(before));
  EXPECT_EQ(t.modified.substr(t.modified.size() - 6), "+00:00");
}

TEST(MessageContentText, StringArrayAndOtherShapes) {
  using J = records::Json;
  struct Case {
    J message;
    const char* text;
  };
  const Case cases[] = {
      {J{{"content", "hello"}}, "hello"},
      {J{{"content", J::array({J{{"type", "text"}, {"text", "a"}},
                               J{{"type", "image"}, {"source", J::object()}},
                               J{{"type", "text"}, {"text", "b"}}})}},
       "a\n\nb"},
      {J{{"content", J::array({J{{"type", "text"}, {"text", "a"}}, J{{"type", "text"}, {"text", ""}},
                               J{{"type", "text"}, {"text", "b"}}})}},
       "a\n\n\n\nb"},
      {J{{"content", J::array({J{{"type", "tool_result"}, {"content", "x"}}})}}, ""},
      {J{{"content", J::array({"bare string", J{{"type", "text"}, {"text", 5}},
                               J{{"type", "Text"}, {"text", "no"}}})}},
       ""},
      {J{{"content", 42}}, ""},
      {J{{"other", "x"}}, ""},
      {J("not an object"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(message_content_text(c.message), c.text) << c.message.dump();
}

class LineReading : public TempHome {};

// A large file is read ahead on a helper thread, in blocks whose edges cut
// lines anywhere: every line must come out whole and in order, long lines
// (longer than a block) included, and stopping early must end the helper.
TEST_F(LineReading, LargeFilesGiveEveryLineWhole) {
  std::mt19937 random(7);
  std::vector<std::string> expected;
  std::string text;
  while (text.size() < detail::LineReader::kReadAheadFrom + (3u << 20)) {
    const std::size_t kind = random() % 100;
    const std::size_t length = kind == 0 ? (1u << 20) + random() % (3u << 20)  // longer than a block
                               : kind < 10 ? 1 + random() % 200'000
                                           : 1 + random() % 300;
    std::string line(length, static_cast<char>('a' + expected.size() % 26));
    line.front() = '#';  // never blank: visit_lines passes blank lines over
    expected.push_back(line);
    text += line + (random() % 2 ? "\r\n" : "\n");
  }
  text += "last line without an end";
  expected.push_back("last line without an end");
  const fs::path file = write("big.txt", text);

  std::vector<std::string> lines;
  const auto all = detail::visit_lines(file, SIZE_MAX, [&](std::string_view line) {
    lines.emplace_back(line);
    return detail::LineUse::Used;
  });
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;

  std::size_t seen = 0;
  const auto some = detail::visit_lines(file, SIZE_MAX, [&](std::string_view) {
    return ++seen == 3 ? detail::LineUse::Stop : detail::LineUse::Used;
  });
  ASSERT_TRUE(some);
  EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace agent_sessions_test

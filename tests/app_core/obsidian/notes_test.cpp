// Notes written into a temporary vault: the name rules, each write mode,
// concurrent writers and the attempts to leave the vault.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app_core/lib/dispatch.h"
#include "app_core/obsidian/note_paths.h"
#include "app_core/obsidian/note_write.h"
#include "shell/headless.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace {

using namespace app_core::obsidian;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// The count is in copies, not bytes: 200 copies of a three-byte character make 600 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NotePaths, NamesStayInsideTheirFolder) {
  // Each pair is a title and the stem expected from it. Separators turn into underscores before
  // the outer dots go, so "../../etc/passwd" becomes ".._.._etc_passwd" and then "_.._etc_passwd".
  // Spaces are trimmed before the dots and not again after them, which is why ". Idea ." keeps its
  // inner spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c?", "a_b_c_"},
      {"  ..Idea..  ", "Idea"},
      {". Idea .", " Idea "},
      {"line\nbreak\ttab", "line_break_tab"},
      {"", "untitled"},
      {"   ", "untitled"},
      {"..", "untitled"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"/abs/name", "_abs_name"},
      {"Talk.md", "Talk.md"},
      {"CON", "_CON"},
      {"com1.txt", "_com1.txt"},
      {"Console", "Console"},
      {"\x7f\xc2\x80x", "\x7f\xc2\x80x"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 201), repeat("a", 197) + "..."},
      {repeat("a", 300), repeat("a", 197) + "..."},
      // Two hundred characters of three bytes each do not fit a file name:
      // cut at a character boundary within the byte limit.
      {repeat("\xe7\xac\x94", 200), repeat("\xe7\xac\x94", 79) + "..."},
  };
  for (const auto& [title, stem] : cases) {
    EXPECT_EQ(sanitize_note_filename(title), stem) << title;
    // The limit is checked in bytes, because characters alone do not bound a file name: the last
    // case ends at 79 * 3 + 3 = 240 bytes.
    EXPECT_LE(sanitize_note_filename(title).size(), kMaxStemBytes);
  }

  // Parts are trimmed, and those that are empty, "." or ".." are dropped, not resolved: the ".."
  // after "Projects" does not remove "Projects". A part such as ". .." is neither of the two and
  // stays as an ordinary name.
  const std::vector<std::pair<std::string, std::string>> subfolders = {
      {"/Projects/ . /../ 2024 //", "Projects/2024"},
      {"../../x", "x"},
      {"  two words  ", "two words"},
      {"a\\b", "a/b"},
      {" / . /.. ", ""},
      {" / . .. ", ". .."},
  };
  for (const auto& [text, path] : subfolders) EXPECT_EQ(sanitize_subfolder(text).string(), path) << text;

  const fs::path home = "/home/u";
  // A tilde stands for the home folder only when it is alone or followed by a slash, so "~Notes"
  // is left as it is. With no home known, "~" gives an empty path while "~/x" passes through
  // unchanged.
  const std::vector<std::tuple<std::string, std::optional<fs::path>, std::string>> homes = {
      {"  ~ ", home, "/home/u"},
      {"~", std::nullopt, ""},
      {"~/Notes/./Vault/", home, "/home/u/Notes/Vault"},
      {"~/a//b", home, "/home/u/a/b"},
      {"~Notes", home, "~Notes"},
      {"~/x", std::nullopt, "~/x"},
      {"  /abs/path ", home, "/abs/path"},
      {"", home, ""},
  };
  // Strings are compared because two fs::path values are equal element by element: "/home/u/a//b"
  // would pass for "/home/u/a/b".
  for (const auto& [text, h, path] : homes) EXPECT_EQ(expand_home_path(text, h).string(), path) << text;
}

TEST(NotePaths, FreeNamesAndWritesThatLeaveNothingBehind) {
  TempDir dir;
  EXPECT_EQ(unique_note_path(dir.path(), "Talk").filename(), "Talk.md");
  test_support::write_file(dir / "Talk.md", "1");
  test_support::write_file(dir / "Talk-2.md", "2");
  // Numbering starts at 2 and takes the first free name; with Talk.md and Talk-2.md present that
  // is 3.
  EXPECT_EQ(unique_note_path(dir.path(), "Talk").filename(), "Talk-3.md");
  // A folder occupies a name just as a file does.
  fs::create_directories(dir / "Dir.md");
  EXPECT_EQ(unique_note_path(dir.path(), "Dir").filename(), "Dir-2.md");

  // Same bytes: nothing written, the time stays; other line endings differ.
  ASSERT_TRUE(write_file_atomic(dir / "n.md", "a\nb"));
  // Both the access and the modification time go far into the past, so that even a rewrite within
  // the same clock tick would show.
  struct timespec old_time[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (dir / "n.md").c_str(), old_time, 0);
  EXPECT_EQ(write_file_if_changed(dir / "n.md", "a\nb"), false);
  // The file clock need not share the system clock's epoch, so the 1000 seconds are converted
  // before the comparison.
  EXPECT_EQ(fs::last_write_time(dir / "n.md").time_since_epoch(),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1000)).time_since_epoch());
  EXPECT_EQ(write_file_if_changed(dir / "n.md", "a\r\nb"), true);
  EXPECT_EQ(test_support::read_file(dir / "n.md"), "a\r\nb");

  // The parent folder is not created by the write; it fails at the temporary file, before any
  // rename.
  auto failed = write_file_atomic(dir / "missing" / "n.md", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to write temp file: No such file or directory (os error 2)");
  // A folder in the note's place: the rename fails and its temporary file goes.
  auto blocked = write_file_atomic(dir / "Dir.md", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "failed to finalize file: Is a directory (os error 21)");
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Commands go through the application's invoke handler, so argument names and the shape of the
// reply, "ok" or "error", are tested along with the writing. GoogleTest builds a new fixture, and
// with it a new vault, for each test.
class NoteCommands : public ::testing::Test {
 protected:
  NoteCommands() : headless_(shell::AppConfig{}, shell::Paths::under(root_.path())) {
    headless_.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    vault_ = root_ / "vault";
    // The vault has to exist before the first command, since a missing base folder is refused.
    fs::create_directories(vault_);
  }
  // The last test runs this from sixteen threads at once, so neither it nor obsidian() may change
  // a member of the fixture.
  Json call(const std::string& command, Json args) {
    return test_support::call_command(headless_.app(), command, std::move(args), std::chrono::seconds(30));
  }
  // Without a mode the key is still sent, with a JSON null as its value.
  Json obsidian(const std::string& folder, const std::string& name, const std::string& content, Json mode = nullptr) {
    return call("write_obsidian_note",
                {{"vaultPath", vault_.string()}, {"folder", folder}, {"filename", name}, {"content", content}, {"writeMode", mode}});
  }
  Json local(const std::string& sub, const std::string& name, const std::string& content, Json srt, Json mode) {
    return call("write_local_note", {{"folderPath", vault_.string()}, {"subfolder", sub}, {"filename", name},
                                     {"content", content}, {"srtContent", srt}, {"writeMode", mode}});
  }
  // Every entry is listed whatever its extension, so a temporary file left behind changes the set
  // and its size.
  std::set<std::string> files_in(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  // Members are built in the order they are declared: this must stay above headless_, whose paths
  // are taken from it, and it is then destroyed after headless_.
  TempDir root_;
  shell::HeadlessApp headless_;
  fs::path vault_;
};

TEST_F(NoteCommands, EachWriteModeOfTheVaultCommand) {
  // Replies carry the resolved path, which differs from vault_ when the temporary folder lies
  // behind a symbolic link.
  const std::string canon = fs::canonical(vault_).string();
  EXPECT_EQ(obsidian("Inbox", "Idea", "one"), Json({{"ok", {{"path", canon + "/Inbox/Idea.md"}, {"status", "written"}}}}));
  EXPECT_EQ(obsidian("Inbox", "Idea", "one"), Json({{"ok", {{"path", canon + "/Inbox/Idea.md"}, {"status", "skipped"}}}}));
  EXPECT_EQ(obsidian("Inbox", "Idea", "two", "overwrite")["ok"]["status"], "written");
  EXPECT_EQ(test_support::read_file(vault_ / "Inbox" / "Idea.md"), "two");
  EXPECT_EQ(obsidian("Inbox", "Idea", "three", "new")["ok"]["path"], canon + "/Inbox/Idea-2.md");
  // Modes match exactly, so "NEW" and "new " act like null. The text is what Idea.md holds since
  // the overwrite, hence "skipped"; taken as "new", either would add a file and break the check of
  // the folder below.
  for (const Json& mode : {Json("NEW"), Json("new "), Json(""), Json(nullptr)})
    EXPECT_EQ(obsidian("Inbox", "Idea", "two", mode)["ok"]["status"], "skipped") << mode;
  // An empty folder means the vault itself, and an empty name becomes "untitled".
  EXPECT_EQ(obsidian("", "", "root note")["ok"]["path"], canon + "/untitled.md");
  EXPECT_EQ(files_in(vault_ / "Inbox"), (std::set<std::string>{"Idea.md", "Idea-2.md"}));
}

TEST_F(NoteCommands, TheLocalCommandPairsItsSubtitlesWithTheNote) {
  const std::string canon = fs::canonical(vault_).string();
  Json first = local("talks", "Talk", "note", "1\n00:00:00,000 --> 00:00:01,000\nhi\n", nullptr);
  EXPECT_EQ(first, Json({{"ok", {{"md_path", canon + "/talks/Talk.md"}, {"srt_path", canon + "/talks/Talk.srt"}, {"status", "written"}}}}));
  EXPECT_EQ(local("talks", "Talk", "note", "1\n00:00:00,000 --> 00:00:01,000\nhi\n", nullptr)["ok"]["status"], "skipped");
  // The note is the same as before; a change in the subtitles alone is enough for "written".
  EXPECT_EQ(local("talks", "Talk", "note", "changed srt", nullptr)["ok"]["status"], "written");
  // Subtitles of white space only count as none: the reply has a null path, and the Talk.srt
  // already there is neither emptied nor removed.
  Json blank = local("talks", "Talk", "note", " \n\t", nullptr);
  EXPECT_EQ(blank["ok"]["srt_path"], nullptr);
  EXPECT_EQ(blank["ok"]["status"], "skipped");
  EXPECT_EQ(test_support::read_file(vault_ / "talks" / "Talk.srt"), "changed srt");
  // The pair takes its number together, so the subtitles keep the note's stem.
  Json fresh = local("talks", "Talk", "second", "srt 2", "new");
  EXPECT_EQ(fresh["ok"]["md_path"], canon + "/talks/Talk-2.md");
  EXPECT_EQ(fresh["ok"]["srt_path"], canon + "/talks/Talk-2.srt");
}

TEST_F(NoteCommands, TheLongestTitlesAreWrittenUnderTheLongestNames) {
  // A video title of 100 Chinese characters (its note's name takes nearly
  // all the file system allows) and one of 300 ASCII letters.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "题";
  // The sizes add up the kept characters, three dots and ".md": 237 + 3 + 3 = 243 bytes and 197 +
  // 3 + 3 = 203. The first title has only 100 characters but 300 bytes, so it is the byte limit
  // that cuts it.
  const struct {
    std::string title;
    std::size_t name_bytes;
  } cases[] = {{cjk, 79 * 3 + 3 + 3}, {std::string(300, 't'), 197 + 3 + 3}};
  for (const auto& [title, name_bytes] : cases) {
    SCOPED_TRACE(title);
    Json first = local("long", title, "note", "1\n00:00:00,000 --> 00:00:01,000\nhi\n", nullptr);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    const fs::path md = first["ok"]["md_path"].get<std::string>();
    EXPECT_EQ(md.filename().string().size(), name_bytes);
    EXPECT_EQ(test_support::read_file(md), "note");
    // The added "-2" has to fit as well, on a stem that is already at its longest.
    Json second = local("long", title, "second", "srt 2", "new");
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_EQ(test_support::read_file(second["ok"]["srt_path"].get<std::string>()), "srt 2");
    Json vault = obsidian("long", title, "three", "new");
    ASSERT_TRUE(vault.contains("ok")) << vault.dump();
  }
  // Nothing but the notes and their subtitles: no temporary file stayed.
  EXPECT_EQ(files_in(vault_ / "long").size(), 2u * 5u);
}

TEST_F(NoteCommands, RefusesBadBaseFoldersAndEveryWayOut) {
  test_support::write_file(root_ / "file.txt", "x");
  fs::create_directories(root_ / "outside");
  // Cleaning the text of a sub-folder cannot catch this one: "link" is a plain name, and only
  // resolving it shows that it leads out of the vault.
  fs::create_directory_symlink(root_ / "outside", vault_ / "link");
  // The optional keys are left out, so each error has to come from the folder checks and not from
  // reading the arguments.
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"write_obsidian_note", {{"vaultPath", "  "}, {"folder", ""}, {"filename", "a"}, {"content", ""}}, "vault path is empty"},
      {"write_local_note", {{"folderPath", ""}, {"subfolder", ""}, {"filename", "a"}, {"content", ""}}, "folder_path is empty"},
      {"write_obsidian_note", {{"vaultPath", (root_ / "nope").string()}, {"folder", ""}, {"filename", "a"}, {"content", ""}},
       "vault path not accessible: No such file or directory (os error 2)"},
      {"write_obsidian_note", {{"vaultPath", (root_ / "file.txt").string()}, {"folder", ""}, {"filename", "a"}, {"content", ""}},
       "vault path is not a directory: " + (root_ / "file.txt").string()},
      {"write_obsidian_note", {{"vaultPath", vault_.string()}, {"folder", "link/deeper"}, {"filename", "a"}, {"content", ""}},
       "target folder escapes vault path"},
      {"write_local_note", {{"folderPath", vault_.string()}, {"subfolder", "link"}, {"filename", "a"}, {"content", ""}},
       "target folder escapes folder_path"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), Json({{"error", c.error}})) << c.args.dump();
  // The refusal must come before folders are made, or "link/deeper" would have left "deeper" here.
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));

  // Names and sub-folders that try to climb out land inside the vault.
  for (const char* name : {"../../escape", "/etc/cron.d/x", "..", "a\\..\\..\\b"}) {
    Json r = obsidian("../../..", name, "x");
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const std::string path = r["ok"]["path"];
    // The slash at the end of the prefix keeps a sibling such as "vault2" from passing.
    EXPECT_EQ(path.rfind(fs::canonical(vault_).string() + "/", 0), 0u) << path;
    EXPECT_EQ(fs::path(path).parent_path(), fs::canonical(vault_));
  }
  // Seen from the vault, one step up would land in root_ and two steps in its parent, so both are
  // checked.
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "escape"));
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(NoteCommands, ConcurrentWritersNeverShareANameOrInterleave) {
  constexpr int kWriters = 16;
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, which needs no lock, whereas
  // a growing vector would move them.
  std::vector<Json> results(kWriters);
  const std::string big = std::string(1 << 20, 'x');
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      results[i] = obsidian("race", "Same", std::to_string(i) + big, "new");
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (const auto& r : results) {
    // This can leave the test early, which is fine only after the joins: destroying a thread that
    // is still joinable ends the process.
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    paths.insert(r["ok"]["path"].get<std::string>());
  }
  // The set folds equal paths into one, so sixteen entries mean that no two writers got the same
  // name.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(files_in(vault_ / "race").size(), static_cast<std::size_t>(kWriters));  // no temporary file left

  // Replacing one note from many threads: every read sees one whole version.
  threads.clear();
  for (int i = 0; i < kWriters; ++i) {
    // Each writer fills the note with a letter of its own, 'a' to 'p', so a mixture of two writes
    // can be recognised.
    threads.emplace_back([&, i] { obsidian("race", "One", std::string(1 << 20, static_cast<char>('a' + i))); });
  }
  for (auto& t : threads) t.join();
  const std::string final_text = test_support::read_file(vault_ / "race" / "One.md");
  ASSERT_EQ(final_text.size(), 1u << 20);
  // Which writer comes last is not fixed, so the text is compared with its own first letter;
  // "aaab" would give position 3.
  EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
  // Sixteen notes from the first round and One.md make 17.
  EXPECT_EQ(files_in(vault_ / "race").size(), static_cast<std::size_t>(kWriters + 1));
}

}  // namespace

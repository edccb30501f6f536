// The local-file commands end to end: the interface's JSON in, through the
// application's real invoke handler and command table on the headless shell,
// the exact JSON reply out, on real files in a private HOME.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>

#include "app_core/lib/dispatch.h"
#include "fixture.h"
#include "support/file_size_limit.h"
#include "support/small_tmpfs.h"

namespace local_files_test {
namespace {

using Json = nlohmann::ordered_json;

class LocalFileCommands : public LocalFiles {
 protected:
  void SetUp() override {
    LocalFiles::SetUp();
    // No gate: every caller is the application's own page here.
    headless().app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }

  // The reply as the invoke harness writes it: {"ok": value} or {"error": text}.
  Json call(const std::string& command, Json args = Json::object()) {
    auto reply = app().invoke(shell::InvokeMessage::from_wire(command, std::move(args)))
                     .wait_for(std::chrono::seconds(60));
    if (!reply) return Json{{"error", "no reply"}};
    if (*reply) return Json{{"ok", (*reply)->value()}};
    return Json{{"error", reply->error()}};
  }
  static Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
  static Json error(std::string text) { return Json{{"error", std::move(text)}}; }
  static Json folder(const fs::path& path, bool custom, const fs::path& default_path) {
    return ok(Json{{"path", path.string()}, {"is_custom", custom}, {"default_path", default_path.string()}});
  }
};

TEST_F(LocalFileCommands, FolderSettingsThroughThePicker) {
  const struct {
    std::string kind;
    fs::path default_path;
  } kinds[] = {{"cache", paths.app_cache},
               {"download", paths.app_cache / "downloads"},
               {"export", paths.app_cache / "exports"},
               {"screenshot", paths.pictures / "Velmora"}};
  const fs::path chosen = root / "chosen folder";
  fs::create_directories(chosen);
  for (const auto& k : kinds) {
    const std::string get = "get_" + k.kind + "_folder_path";
    const std::string select = "select_custom_" + k.kind + "_folder";
    const std::string reset = "reset_" + k.kind + "_folder_to_default";
    EXPECT_EQ(call(get), folder(k.default_path, false, k.default_path)) << k.kind;
    // Headless picker with nothing queued: the user cancelled.
    EXPECT_EQ(call(select), error("未选择文件夹")) << k.kind;
    headless().push_dialog_answer(shell::DialogResult::ok({chosen.string()}));
    EXPECT_EQ(call(select), folder(chosen, true, k.default_path)) << k.kind;
    EXPECT_EQ(call(get), folder(chosen, true, k.default_path)) << k.kind;
    EXPECT_EQ(call(reset), folder(k.default_path, false, k.default_path)) << k.kind;
    EXPECT_EQ(slurp(paths.app_data / (k.kind + "_config.json")),
              "{\n  \"custom_" + k.kind + "_dir\": \"\"\n}");
  }
}

TEST_F(LocalFileCommands, FileAccessAnswers) {
  const fs::path dir = root / "docs";
  fs::create_directories(dir / "Sub");
  spit(dir / "b.TXT", "héllo\r\n");
  spit(dir / ".hidden", "x");
  spit(dir / "bad.txt", "\xff\xfe");
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.TXT").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "Sub").c_str(), times, 0), 0);

  const struct {
    std::string command;
    Json args;
    Json want;
  } cases[] = {
      {"file_exists", {{"path", dir.string()}}, ok(true)},
      {"file_exists", {{"path", (dir / "b.TXT").string()}}, ok(true)},
      {"file_exists", {{"path", (dir / "nope" / "x").string()}}, ok(false)},
      {"file_exists", {{"path", dir.string() + std::string("\0", 1)}}, ok(false)},
      {"read_text_file", {{"path", (dir / "b.TXT").string()}}, ok("héllo\r\n")},
      {"read_text_file", {{"path", (dir / "nope").string()}}, error("File not found: " + (dir / "nope").string())},
      {"list_directory", {{"folderPath", (dir / "b.TXT").string()}},
       error("Path is not a directory: " + (dir / "b.TXT").string())},
      {"list_directory", {{"folderPath", (dir / "nope").string()}},
       error("Directory not found: " + (dir / "nope").string())},
      {"list_directory", {{"folderPath", dir.string()}},
       ok(Json::array({Json{{"name", "Sub"}, {"path", (dir / "Sub").string()}, {"isDir", true}, {"size", 0},
                            {"extension", nullptr}, {"modifiedAt", "2023-11-14T22:13:20.500+00:00"}},
                       Json{{"name", "b.TXT"}, {"path", (dir / "b.TXT").string()}, {"isDir", false},
                            {"size", 8}, {"extension", "txt"}, {"modifiedAt", "2023-11-14T22:13:20.500+00:00"}},
                       // bad.txt sorts after b.txt: "a" < "." is false.
                       Json{{"name", "bad.txt"}, {"path", (dir / "bad.txt").string()}, {"isDir", false},
                            {"size", 2}, {"extension", "txt"}, {"modifiedAt", nullptr}}}))},
      {"open_system_calendar_app", Json::object(), error("Calendar.app can only be opened on macOS")},
      {"fetch_system_calendar_events", {{"fromDate", "2025-01-01"}, {"toDate", "x"}},
       error("System calendar events are only available on macOS")},
  };
  for (const auto& c : cases) {
    Json got = call(c.command, c.args);
    if (c.command == "list_directory" && got.contains("ok")) {
      // The last row's time is the file's own: only its form is fixed.
      ASSERT_EQ(got["ok"].size(), 3u) << got.dump();
      EXPECT_TRUE(got["ok"][2]["modifiedAt"].is_string());
      got["ok"][2]["modifiedAt"] = nullptr;
    }
    EXPECT_EQ(got, c.want) << c.command << " " << c.args.dump();
  }
  Json bad = call("read_text_file", {{"path", (dir / "bad.txt").string()}});
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Failed to read file: ")) << bad.dump();
  // Argument checks come before the fixed calendar answer.
  Json no_to = call("fetch_system_calendar_events", {{"fromDate", "2025-01-01"}});
  EXPECT_NE(no_to, error("System calendar events are only available on macOS"));
  EXPECT_TRUE(no_to["error"].get<std::string>().ends_with("missing required key toDate")) << no_to.dump();
}

TEST_F(LocalFileCommands, FingerprintIsTheRecordOfItsParts) {
  const fs::path file = root / "five.bin";
  spit(file, "hello");
  const struct timespec times[2] = {{1, 0}, {1, 0}};  // mtimeMs 1000
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // sha256("hello") and sha256("5\n1000\n" + that).
  const std::string head = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  Json got = call("file_fingerprint", {{"path", file.string()}});
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const Json& fp = got["ok"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : fp.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "sizeBytes", "mtimeMs", "detectedMime", "headHex"}));
  EXPECT_EQ(fp["sizeBytes"], 5);
  EXPECT_EQ(fp["mtimeMs"], 1000);
  EXPECT_EQ(fp["headHex"], head);
  EXPECT_EQ(fp["hash"], "32b744994b5e22c66b0a4421bca5772cf5f4d19d55bde7ca6e714686563b2849");
  EXPECT_TRUE(call("file_fingerprint", {{"path", (root / "missing").string()}}).contains("error"));
}

TEST_F(LocalFileCommands, RecordStoreRoundTrip) {
  const fs::path folder = paths.app_data / "local-history";
  EXPECT_EQ(call("local_history_list"), ok(Json::object()));
  EXPECT_FALSE(fs::exists(folder));
  const Json record = Json::parse(R"({"z":1,"a":{"y":[null,"视频"],"b":false}})");
  EXPECT_EQ(call("local_history_put", {{"id", "rec-1"}, {"record", record}}), ok(nullptr));
  EXPECT_EQ(call("local_history_put", {{"id", "nothing"}, {"record", nullptr}}), ok(nullptr));
  EXPECT_EQ(call("local_history_put", {{"id", "list_1"}, {"record", Json::array({1, "two"})}}), ok(nullptr));
  // Key order survives the wire, the file and the listing.
  EXPECT_EQ(slurp(folder / "rec-1.json"), R"({"z":1,"a":{"y":[null,"视频"],"b":false}})");
  Json listing = call("local_history_list");
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  EXPECT_EQ(listing["ok"].size(), 3u);
  EXPECT_EQ(listing["ok"]["rec-1"].dump(), record.dump());
  EXPECT_EQ(listing["ok"]["nothing"], nullptr);
  EXPECT_EQ(listing["ok"]["list_1"], Json::array({1, "two"}));
  EXPECT_EQ(call("local_history_dir"), ok(folder.string()));

  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "", std::string(129, 'a'), "a.b"}) {
    EXPECT_EQ(call("local_history_put", {{"id", id}, {"record", 1}}), error("非法的记录 ID: " + id));
    EXPECT_EQ(call("local_history_delete", {{"id", id}}), error("非法的记录 ID: " + id));
  }
  EXPECT_FALSE(fs::exists(paths.app_data / "x.json"));
  EXPECT_EQ(call("local_history_delete", {{"id", "rec-1"}}), ok(nullptr));
  EXPECT_EQ(call("local_history_delete", {{"id", "rec-1"}}), ok(nullptr));
  EXPECT_FALSE(call("local_history_list")["ok"].contains("rec-1"));
  EXPECT_TRUE(call("local_history_put", {{"id", "no-record"}}).contains("error"));
}

TEST_F(LocalFileCommands, RecordStoreRefusesWhatSitsAtItsTemporaryPath) {
  // A FIFO or a link where a put writes its temporary file: a clear error
  // at once, the record and the link's target untouched.
  const fs::path folder = paths.app_data / "local-history";
  fs::create_directories(folder);
  spit(paths.app_data / "outside.json", "keep");
  ASSERT_EQ(::mkfifo((folder / "f.json.tmp").c_str(), 0600), 0);
  fs::create_symlink(paths.app_data / "outside.json", folder / "l.json.tmp");
  const struct {
    const char* id;
    const char* error;
  } cases[] = {
      {"f", "写入历史失败: Not a regular file"},
      {"l", "写入历史失败: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("local_history_put", {{"id", c.id}, {"record", 1}}), error(c.error)) << c.id;
    EXPECT_FALSE(fs::exists(folder / (std::string(c.id) + ".json"))) << c.id;
  }
  EXPECT_EQ(slurp(paths.app_data / "outside.json"), "keep");
  EXPECT_EQ(call("local_history_put", {{"id", "fine"}, {"record", 2}}), ok(nullptr));
}

TEST_F(LocalFileCommands, CacheCommandsNeverTouchTheUsersFiles) {
  const fs::path cache = paths.app_cache;
  spit(cache / "playback" / "p.mp4", std::string(300, 'p'));
  spit(cache / "subtitles" / "s.srt", std::string(40, 's'));
  // The default download folder lies inside the cache root: the user's videos.
  spit(cache / "downloads" / "mine.mp4", std::string(1000, 'd'));
  spit(root / "outside" / "keep.txt", "keep");
  fs::create_symlink(root / "outside", cache / "playback" / "link");

  Json size = call("get_all_cache_size");
  ASSERT_TRUE(size.contains("ok")) << size.dump();
  const auto measured = size["ok"].get<std::uint64_t>();
  // 300 + 40, and the link as itself (what is behind it is neither
  // measured nor removed).
  EXPECT_EQ(measured, 340u + (root / "outside").string().size());
  EXPECT_EQ(call("clear_all_cache"), ok(measured));
  EXPECT_EQ(slurp(cache / "downloads" / "mine.mp4"), std::string(1000, 'd'));
  EXPECT_EQ(slurp(root / "outside" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(cache / "playback"));
  EXPECT_EQ(call("get_all_cache_size"), ok(0));

  // Migration moves the cache's own folders, leaves the default download
  // folder where the program looks for it, and refuses overlapping roots.
  spit(cache / "subtitles" / "t.srt", std::string(25, 't'));
  const fs::path target = root / "new cache";
  EXPECT_EQ(call("migrate_cache_to_new_folder", {{"fromPath", cache.string()}, {"toPath", target.string()}}),
            ok(Json{{"success", true},
                    {"migrated_size", 25},
                    {"migrated_folders", Json::array({"subtitles"})},
                    {"error", nullptr}}));
  EXPECT_EQ(slurp(cache / "downloads" / "mine.mp4"), std::string(1000, 'd'));
  EXPECT_FALSE(fs::exists(target / "downloads"));
  EXPECT_EQ(slurp(target / "subtitles" / "t.srt"), std::string(25, 't'));
  Json inside = call("migrate_cache_to_new_folder",
                     {{"fromPath", target.string()}, {"toPath", (target / "subtitles" / "deeper").string()}});
  EXPECT_TRUE(inside.contains("error")) << inside.dump();
  EXPECT_EQ(slurp(target / "subtitles" / "t.srt"), std::string(25, 't'));
}

// The regular files below `folder`, by their path relative to it.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) names.insert(fs::relative(it->path(), folder).string());
  return names;
}

// Every command that writes files of its own (no FFmpeg), on a disk that
// fills while it writes and past a file-size limit: an error that names the
// cause, the older files whole, and nothing new or half-written left.
TEST_F(LocalFileCommands, EveryWriterOnAFullDiskFailsWithTheCauseAndKeepsTheOlderFiles) {
  const std::string big(256 << 10, 'x');
  std::string cookies;
  while (cookies.size() < big.size()) cookies += ".youtube.com\tTRUE\t/\tTRUE\t0\tSID\t" + std::string(200, 'v') + "\n";
  std::string png = "data:image/png;base64,iVBORw0KGgoA";  // the PNG signature and a zero byte
  while (png.size() < 2 * big.size()) png += "AAAA";
  const fs::path cache = paths.app_cache;
  struct Case {
    std::string name;
    fs::path disk;  // the folder the small disk is mounted on
    std::string command;
    Json args;
    std::map<fs::path, std::string> older;  // files there before, that must stay as they were
    bool writes_across_disks_only = false;  // on one disk it moves by a rename and writes nothing
    std::function<void()> before = [] {};    // what the call needs first
    // Room left on the disk, and the file-size limit: less than it writes.
    std::size_t free_bytes = 16 << 10, size_limit = 64 << 10;
  };
  const fs::path notes = root / "notes", vault = root / "vault", history = paths.app_data / "local-history";
  const fs::path shots = paths.pictures / "Velmora", cookie_dir = paths.app_data / "cookies";
  const fs::path new_root = root / "new disk";
  fs::create_directories(root / "chosen");
  const std::vector<Case> cases = {
      {"record", history, "local_history_put", {{"id", "rec"}, {"record", big}}, {{history / "rec.json", "1"}}},
      {"obsidian note", vault, "write_obsidian_note",
       {{"vaultPath", vault.string()}, {"folder", ""}, {"filename", "Talk"}, {"content", big}},
       {{vault / "Talk.md", "older note"}}},
      // The note fits, its subtitles do not: both or neither.
      {"note and subtitles in place", notes, "write_local_note",
       {{"folderPath", notes.string()}, {"subfolder", ""}, {"filename", "Talk"}, {"content", "new note"},
        {"srtContent", big}},
       {{notes / "Talk.md", "older note"}, {notes / "Talk.srt", "older subtitles"}}},
      {"new note and subtitles", notes, "write_local_note",
       {{"folderPath", notes.string()}, {"subfolder", ""}, {"filename", "Talk"}, {"content", "new note"},
        {"srtContent", big}, {"writeMode", "new"}},
       {{notes / "Talk.md", "older note"}}},
      {"screenshot", shots, "save_manual_screenshot", {{"dataUrl", png}, {"fileStem", "shot"}},
       {{shots / "shot.png", "older picture"}}},
      {"cookies", cookie_dir, "save_website_cookies", {{"platform", "youtube"}, {"cookies", cookies}},
       {{cookie_dir / "youtube.txt", "older cookies"}}},
      // Across file systems the cache is copied: a half copy must not cost the
      // source, and what moved before (the user's videos) comes back, since
      // the cache stays where it was.
      {"cache migration", new_root, "migrate_cache_to_new_folder",
       {{"fromPath", cache.string()}, {"toPath", (new_root / "cache").string()}},
       {{cache / "downloads" / "mine.mp4", "the user's video"},
        {cache / "playback" / "p.mp4", big},
        {cache / "subtitles" / "s.srt", "subtitles"}},
       true},
      // A folder chosen in the picker: the saved choice stays the older one.
      {"folder choice", paths.app_data, "select_custom_cache_folder", Json::object(),
       {{paths.app_data / "cache_config.json", "{\"custom_cache_dir\": \"\"}"}}, false,
       [&] { headless().push_dialog_answer(shell::DialogResult::ok({(root / "chosen").string()})); }, 0, 16},
  };
  for (const bool full_disk : {true, false}) {
    for (const auto& c : cases) {
      if (!full_disk && c.writes_across_disks_only) continue;
      SCOPED_TRACE(c.name + (full_disk ? " on a full disk" : " past a file-size limit"));
      fs::create_directories(c.disk);
      std::optional<test_support::SmallTmpfs> disk;
      if (full_disk) {
        disk.emplace(c.disk, 1 << 20);
        if (!disk->mounted()) GTEST_SKIP() << disk->refusal();
      }
      for (const auto& [path, bytes] : c.older) spit(path, bytes);
      std::set<std::string> before = files_below(c.disk);
      c.before();
      Json answer;
      if (full_disk) {
        disk->leave_free(c.free_bytes);
        before.insert(".filler");
        answer = call(c.command, c.args);
      } else {
        test_support::ScopedFileSizeLimit limit(c.size_limit);
        answer = call(c.command, c.args);
      }
      ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
      EXPECT_NE(answer["error"].get<std::string>().find(full_disk ? "No space left on device" : "File too large"),
                std::string::npos)
          << answer.dump();
      for (const auto& [path, bytes] : c.older) EXPECT_TRUE(slurp(path) == bytes) << path;
      EXPECT_EQ(files_below(c.disk), before);
      disk.reset();
      for (const auto& [path, bytes] : c.older) fs::remove(path);
    }
  }
}

TEST_F(LocalFileCommands, OpenersRevealFilesAndOpenFolders) {
  spit(root / "run-me.sh", "#!/bin/sh\ntouch pwned\n");
  ::chmod((root / "run-me.sh").c_str(), 0755);
  EXPECT_EQ(call("open_path_in_finder", {{"path", (root / "run-me.sh").string()}}), ok(nullptr));
  EXPECT_EQ(call("open_path_in_finder", {{"path", root.string()}}), ok(nullptr));
  EXPECT_EQ(call("open_cache_folder"), ok(nullptr));
  EXPECT_EQ(call("open_log_folder"), ok(nullptr));
  EXPECT_TRUE(call("open_path_in_finder", {{"path", (root / "missing").string()}}).contains("error"));
  EXPECT_EQ(headless().opened(), (std::vector<std::string>{"reveal:" + (root / "run-me.sh").string(),
                                                           root.string(), paths.app_cache.string(),
                                                           paths.app_data.string()}));
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

}  // namespace
}  // namespace local_files_test

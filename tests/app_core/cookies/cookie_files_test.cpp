// The saved-cookie commands through the dispatch, on real files: saving,
// listing, locating and deleting, private modes, refused ids, and that a
// failed save leaves the earlier file; a cookie file that is no file is
// refused at once and left as it is.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "fixture.h"

namespace cookies_test {
namespace {

using Files = World;

TEST_F(Files, SaveListLocateDeleteKeepTheFilePrivateAndThePlatformsOwn) {
  EXPECT_EQ(call("list_saved_cookies"), ok(Json::array()));
  EXPECT_EQ(call("get_cookies_file_path", {{"platform", "youtube"}}), ok(nullptr));
  EXPECT_EQ(call("delete_website_cookies", {{"platform", "youtube"}}), ok(nullptr));
  EXPECT_FALSE(fs::exists(cookies_dir()));  // none of them creates the folder

  const std::string text =
      "# Netscape HTTP Cookie File\r\n"
      ".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tsid-value\r\n"
      ".bank.example\tTRUE\t/\tTRUE\t0\tsession\tbank-secret\r\n"
      ".youtube.com\tTRUE\t/\tFALSE\t0\tnamé\tvalué";
  const fs::path file = cookies_dir() / "youtube.txt";
  EXPECT_EQ(call("save_website_cookies", {{"platform", "youtube"}, {"cookies", text}}), ok(file.string()));
  EXPECT_EQ(test_support::read_file(file),
            "# Netscape HTTP Cookie File\r\n.youtube.com\tTRUE\t/\tTRUE\t0\tSID\tsid-value\r\n"
            ".youtube.com\tTRUE\t/\tFALSE\t0\tnamé\tvalué");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(cookies_dir()), 0700u);

  // The web view's save is the same store, whatever its domain argument.
  EXPECT_EQ(call("save_webview_cookies", {{"platform", "douyin"}, {"cookies", ""}, {"domain", "douyin.com"}}),
            ok((cookies_dir() / "douyin.txt").string()));
  EXPECT_EQ(test_support::read_file(cookies_dir() / "douyin.txt"), "");
  auto listed = call("list_saved_cookies")["ok"].get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"douyin", "youtube"}));
  EXPECT_EQ(call("get_cookies_file_path", {{"platform", "youtube"}}), ok(file.string()));
  EXPECT_EQ(call("validate_platform_cookies", {{"platform", "douyin"}}), ok(false));  // blank

  // A shorter text replaces a longer one whole.
  EXPECT_EQ(call("save_website_cookies", {{"platform", "youtube"}, {"cookies", "x"}}), ok(file.string()));
  EXPECT_EQ(test_support::read_file(file), "# Netscape HTTP Cookie File\nx");

  EXPECT_EQ(call("delete_website_cookies", {{"platform", "youtube"}}), ok(nullptr));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call("delete_website_cookies", {{"platform", "youtube"}}), ok(nullptr));

  // Values never reach the log; names and lengths may.
  const auto log = log_text();
  EXPECT_EQ(log.find("sid-value"), std::string::npos);
  EXPECT_EQ(log.find("bank-secret"), std::string::npos);
  EXPECT_NE(log.find("Cookies length: 0 bytes"), std::string::npos);
}

// yt-dlp refuses a cookie file whose first line is not its header: text
// pasted without one gets it in front, text that has it is kept as it is,
// and so is blank text.
TEST_F(Files, SavedTextAlwaysStartsWithTheHeaderYtdlpNeeds) {
  const std::string header = "# Netscape HTTP Cookie File\n";
  const std::string line = ".example.org\tTRUE\t/\tFALSE\t0\tsid\tv\n";
  const std::pair<std::string, std::string> cases[] = {
      {line, header + line},
      {"", ""},  // no sign-in at all: stays blank
      {" \n", " \n"},
      {"\n# Netscape HTTP Cookie File\n" + line, header + "\n# Netscape HTTP Cookie File\n" + line},
      {"#HttpOnly_" + line, header + "#HttpOnly_" + line},
      {"# Netscape HTTP Cookie File\r\n" + line, "# Netscape HTTP Cookie File\r\n" + line},
      {"# HTTP Cookie File\n" + line, "# HTTP Cookie File\n" + line},
      {"\xEF\xBB\xBF# Netscape HTTP Cookie File\n" + line, "\xEF\xBB\xBF# Netscape HTTP Cookie File\n" + line},
      {"# Netscape HTTP Cookie File", "# Netscape HTTP Cookie File"},
  };
  for (const auto& [pasted, stored] : cases) {
    SCOPED_TRACE(pasted);
    ASSERT_TRUE(call("save_website_cookies", {{"platform", "mysite"}, {"cookies", pasted}}).contains("ok"));
    EXPECT_EQ(test_support::read_file(cookies_dir() / "mysite.txt"), stored);
  }
}

// Only the platforms' own files are listed: a save's temporary file (which
// a crash leaves for good), backups, notes, folders and names that are no
// platform id are not platforms.
TEST_F(Files, TheListingNamesPlatformFilesOnly) {
  struct Entry {
    std::string name;
    bool folder;
    bool listed;
  };
  const Entry entries[] = {
      {"youtube.txt", false, true},
      {".youtube.txt.1865-0", false, false},
      {"bilibili_bangumi.txt", false, true},
      {"my-site2.txt", false, true},
      {"youtube.bak", false, false},
      {"youtube.txt.bak", false, false},
      {"notes.md", false, false},
      {".txt", false, false},
      {"a.b.txt", false, false},
      {"you tube.txt", false, false},
      {"douyin.TXT", false, false},
      {std::string(65, 'x') + ".txt", false, false},
      {std::string(64, 'y') + ".txt", false, true},
      {"old", true, false},
      {"kuaishou.txt", true, false},
  };
  std::vector<std::string> expected;
  for (const auto& e : entries) {
    if (e.folder) fs::create_directories(cookies_dir() / e.name);
    else test_support::write_file(cookies_dir() / e.name, "# Netscape HTTP Cookie File\n");
    if (e.listed) expected.push_back(e.name.substr(0, e.name.size() - 4));
  }
  auto listed = call("list_saved_cookies")["ok"].get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(Files, IdsThatAreNoPlainNameTouchNothing) {
  const char* ids[] = {"..\\x", "../x", "a/b", "c:", "", "you tube", "x\ny", "..", "youtube.txt"};
  const char* commands[] = {"save_website_cookies", "save_webview_cookies", "get_cookies_file_path",
                            "delete_website_cookies", "validate_platform_cookies", "create_login_window",
                            "extract_cookies_from_window", "extract_cookies_from_browser"};
  for (const char* id : ids)
    for (const char* command : commands) {
      auto reply = call(command, {{"platform", id}, {"cookies", "x"}, {"domain", "d"}});
      ASSERT_TRUE(reply.contains("error")) << command << " " << id;
      EXPECT_EQ(reply["error"], std::string("Invalid platform id: ") + id) << command;
    }
  EXPECT_FALSE(fs::exists(paths.app_data));
  EXPECT_TRUE(app().window_labels().empty());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(Files, AFailedSaveKeepsTheEarlierFileAndLargeTextIsStored) {
  const fs::path file = cookies_dir() / "bilibili.txt";
  ASSERT_TRUE(call("save_website_cookies", {{"platform", "bilibili"}, {"cookies", "old"}}).contains("ok"));
  // A folder where the temporary file's name would go cannot stop the
  // write, but a file in place of the folder can.
  fs::rename(cookies_dir(), root->path() / "kept");
  test_support::write_file(cookies_dir(), "not a folder");
  auto failed = call("save_website_cookies", {{"platform", "bilibili"}, {"cookies", "new"}});
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Failed to create cookies directory: ", 0), 0u) << failed;
  auto listing = call("list_saved_cookies");
  EXPECT_EQ(listing["error"].get<std::string>().rfind("Failed to read cookies directory: ", 0), 0u) << listing;
  fs::remove(cookies_dir());
  fs::rename(root->path() / "kept", cookies_dir());
  EXPECT_EQ(test_support::read_file(file), "# Netscape HTTP Cookie File\nold");

  // 5 MB of the platform's lines: stored whole.
  std::string big = "# Netscape HTTP Cookie File\n";
  while (big.size() < (5u << 20)) big += ".bilibili.com\tTRUE\t/\tFALSE\t0\tSESSDATA\t" + std::string(200, 'v') + "\n";
  ASSERT_TRUE(call("save_website_cookies", {{"platform", "bilibili"}, {"cookies", big}}).contains("ok"));
  EXPECT_EQ(fs::file_size(file), big.size());
  EXPECT_TRUE(std::none_of(fs::directory_iterator(cookies_dir()), fs::directory_iterator(), [](const auto& e) {
    return e.path().extension() == ".tmp";
  }));

  // A folder in place of the file: located, but neither read nor deleted.
  fs::create_directories(cookies_dir() / "kuaishou.txt");
  EXPECT_EQ(call("get_cookies_file_path", {{"platform", "kuaishou"}}), ok((cookies_dir() / "kuaishou.txt").string()));
  EXPECT_EQ(call("delete_website_cookies", {{"platform", "kuaishou"}})["error"].get<std::string>().rfind(
                "Failed to delete cookies file: ", 0),
            0u);
  EXPECT_EQ(call("validate_platform_cookies", {{"platform", "kuaishou"}})["error"].get<std::string>().rfind(
                "Failed to read cookies file: ", 0),
            0u);
  test_support::write_file(cookies_dir() / "xiaohongshu.txt", "\xff\xfe bad");
  EXPECT_EQ(call("validate_platform_cookies", {{"platform", "xiaohongshu"}})["error"].get<std::string>().rfind(
                "Failed to read cookies file: ", 0),
            0u);
}

// What can lie under a cookie file's name and must not be read as one: a
// FIFO (a plain read waits for a writer for good), a link to a device that
// never ends, a file of gigabytes (sparse here). Each road that reads the
// saved file answers at once with an error, or counts the sign-in as not
// checked, and leaves the file where and as it was: it is the user's.
TEST_F(Files, ACookieFileThatIsNoFileIsRefusedAtOnceAndLeftAsItIs) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    const char* why;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file"},
      {"2 GB", [](const fs::path& p) { test_support::write_file(p, ""); fs::resize_file(p, 2ull << 30); },
       "File too large"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "Not a regular file"},
  };
  fs::create_directories(cookies_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // douyin's file is judged without asking the site; youtube's is listed
    // (a regular file) and then checked.
    for (const char* platform : {"douyin", "youtube"}) {
      const fs::path file = cookies_dir() / (std::string(platform) + ".txt");
      fs::remove(file);
      c.make(file);
    }
    const std::size_t asked = Sites::get().request_count();
    auto reply = call("validate_platform_cookies", {{"platform", "douyin"}});
    EXPECT_EQ(reply, error(std::string("Failed to read cookies file: ") + c.why));
    auto state = call("get_ytdlp_state");
    ASSERT_TRUE(state.contains("ok")) << state;
    if (state["ok"]["validatedPlatforms"].contains("youtube")) {
      EXPECT_EQ(state["ok"]["validatedPlatforms"]["youtube"], false);
    }
    EXPECT_EQ(Sites::get().request_count(), asked);
    for (const char* platform : {"douyin", "youtube"}) {
      const fs::path file = cookies_dir() / (std::string(platform) + ".txt");
      // A reader still waiting on the FIFO (the fault) gets its end of file.
      if (const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
      EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << platform;
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(file) += ".bad"))) << platform;
    }
  }
}

}  // namespace
}  // namespace cookies_test

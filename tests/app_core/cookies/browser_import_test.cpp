// Browsers on this machine and the import through yt-dlp: a Firefox profile
// whose cookies.sqlite the test builds with sqlite3, read by the real
// yt-dlp; the site's login check answered by the TLS stand-in.
#include <cstdlib>

#include "fixture.h"
#include "support/small_tmpfs.h"

namespace cookies_test {
namespace {

class BrowserImport : public World {
 protected:
  // A Firefox profile holding a YouTube sign-in and another site's session.
  void make_firefox_profile() {
    const fs::path profile = paths.home / ".mozilla/firefox/abc.default-release";
    fs::create_directories(profile);
    test_support::write_file(paths.home / ".mozilla/firefox/profiles.ini",
                             "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default-release\nDefault=1\n");
    const std::string sql =
        "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT,"
        " value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER,"
        " isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0,"
        " rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0);"
        " INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, creationTime, isSecure, isHttpOnly)"
        " VALUES ('SID', 'sid-from-firefox', '.youtube.com', '/', 4102444800, 0, 0, 1, 1),"
        " ('session', 'bank-secret', '.bank.example', '/', 4102444800, 0, 0, 1, 1);";
    const std::string cmd = "sqlite3 '" + (profile / "cookies.sqlite").string() + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // yt-dlp where the application keeps it: Debian's program behind a script.
  void install_ytdlp() {
    const fs::path program = paths.app_data / "libs" / "yt-dlp";
    test_support::write_file(program, "#!/bin/sh\nexec /usr/bin/yt-dlp \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }
};

std::vector<std::string> ids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& b : reply["ok"]) out.push_back(b["id"].get<std::string>());
  return out;
}

TEST_F(BrowserImport, SupportedBrowsersFollowTheProfilesOnThisMachine) {
  EXPECT_EQ(ids(call("get_supported_browsers")),
            (std::vector<std::string>{"firefox", "brave", "vivaldi", "opera", "edge", "chrome", "chromium", "safari"}));
  fs::create_directories(paths.home / ".config/google-chrome");
  test_support::write_file(paths.home / ".config/microsoft-edge", "a file counts too");
  auto reply = call("get_supported_browsers");
  EXPECT_EQ(ids(reply),
            (std::vector<std::string>{"edge", "chrome", "firefox", "brave", "vivaldi", "opera", "chromium", "safari"}));
  EXPECT_EQ(reply["ok"][0], Json({{"id", "edge"}, {"installed", true}, {"reliability", "low"}}));
  make_firefox_profile();
  EXPECT_EQ(ids(call("get_supported_browsers")).front(), "firefox");
}

TEST_F(BrowserImport, FirefoxCookiesThroughYtDlpReplaceTheFileOnlyWhenTheSiteAgrees) {
  EXPECT_EQ(call("extract_cookies_from_browser", {{"platform", "youtube"}, {"browser", "firefox"}}),
            error("Video downloader not installed. Please click 'Install yt-dlp' to download."));
  make_firefox_profile();
  install_ytdlp();
  const fs::path file = cookies_dir() / "youtube.txt";
  test_support::write_file(file, "the earlier sign-in");

  // Signed out according to the site: the earlier file stays.
  Sites::get().answer([](const HttpRequest&, HttpConnection& conn) {
    conn.respond(302, "", {{"Location", "https://accounts.google.com/ServiceLogin"}});
  });
  EXPECT_EQ(call("extract_cookies_from_browser", {{"platform", "youtube"}, {"browser", "firefox"}}),
            error("从浏览器获取的 youtube 登录信息无效或已过期，请在浏览器中重新登录后再试，或使用「在窗口中登录」方式授权。"));
  EXPECT_EQ(test_support::read_file(file), "the earlier sign-in");

  // A browser without a profile here: yt-dlp fails, the file stays.
  auto missing = call("extract_cookies_from_browser", {{"platform", "youtube"}, {"browser", "chromium"}});
  ASSERT_TRUE(missing.contains("error"));
  EXPECT_EQ(missing["error"].get<std::string>().rfind("Failed to extract cookies: ", 0), 0u) << missing;
  EXPECT_EQ(test_support::read_file(file), "the earlier sign-in");
  // Outside text never becomes a yt-dlp option.
  EXPECT_EQ(call("extract_cookies_from_browser", {{"platform", "youtube"}, {"browser", "--exec=touch x"}}),
            error("Invalid browser: --exec=touch x"));

  // Signed in: the file holds the YouTube cookies only, privately.
  Sites::get().answer([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "<html></html>"); });
  EXPECT_EQ(call("extract_cookies_from_browser", {{"platform", "youtube"}, {"browser", "firefox"}}),
            ok(file.string()));
  const std::string text = test_support::read_file(file);
  EXPECT_NE(text.find("\tSID\tsid-from-firefox"), std::string::npos) << text;
  EXPECT_EQ(text.find("bank"), std::string::npos) << text;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(Sites::get().requests().back().header("cookie").value_or("").find("SID=sid-from-firefox"), 0u);
  // No temporary file of the import is left behind.
  for (const auto& e : fs::directory_iterator(cookies_dir())) EXPECT_EQ(e.path().filename(), "youtube.txt");

  // A platform the profile holds nothing for.
  EXPECT_EQ(call("extract_cookies_from_browser", {{"platform", "instagram"}, {"browser", "firefox"}}),
            error("No valid cookies found for instagram. Please login in your browser first."));
  EXPECT_FALSE(fs::exists(cookies_dir() / "instagram.txt"));
}

// A browser import replaces the saved sign-in only with a jar yt-dlp wrote
// whole: not when $TMPDIR (where yt-dlp writes it) fills while it runs, nor
// from a yt-dlp that ends well with a cut jar, one without its header or
// one without a cookie, nor from one that failed after writing (its own
// traceback). A run that could not read the site's test page only (no
// network here) still imports a whole jar.
TEST_F(BrowserImport, AJarThatIsNotWholeNeverReplacesTheSavedSignIn) {
  const fs::path profile = paths.home / ".mozilla/firefox/abc.default-release";
  fs::create_directories(profile);
  test_support::write_file(paths.home / ".mozilla/firefox/profiles.ini",
                           "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default-release\nDefault=1\n");
  std::string sql =
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT,"
      " value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER,"
      " isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0,"
      " rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0);";
  // A jar larger than the store it comes from.
  sql += " INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, creationTime, isSecure, isHttpOnly)"
         " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)"
         " SELECT 'c' || i, 'v' || i, '.douyin.com', '/', 4102444800, 0, 0, 1, 1 FROM n;";
  ASSERT_EQ(std::system(("sqlite3 '" + (profile / "cookies.sqlite").string() + "' \"" + sql + "\"").c_str()), 0);
  const fs::path tmp = root->path() / "tmp";
  test_support::SmallTmpfs disk(tmp, 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const std::string earlier = "# Netscape HTTP Cookie File\n.douyin.com\tTRUE\t/\tTRUE\t4102444800\tsessionid\told\n";
  const std::string jar_path = "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --cookies ] && out=\"$a\"; prev=\"$a\"; done\n";
  // Fills $TMPDIR, another process than ours, as yt-dlp starts: `room`
  // bytes stay free (yt-dlp copies the browser's store there first, then
  // writes its jar).
  auto fill_leaving = [](const std::string& room, const std::string& store_copy = "") {
    return "avail=$(df --output=avail -B1 \"$TMPDIR\" | tail -1)\n"
           "head -c $((avail - " + room + ")) /dev/zero > \"$TMPDIR/.filling\"\n" +
           (store_copy.empty() ? "" : "mkdir -p '" + store_copy + "'; export TMPDIR='" + store_copy + "'\n") +
           "exec /usr/bin/yt-dlp \"$@\"\n";
  };
  const std::string line = ".douyin.com\\tTRUE\\t/\\tTRUE\\t4102444800\\tsessionid\\tnew\\n";
  const struct {
    const char* what;
    std::string platform;
    std::string ytdlp;  // the program's body
    std::string error;  // how the answer begins
  } cases[] = {
      {"$TMPDIR full before the browser's store is copied", "douyin", fill_leaving("8192"),
       "Failed to extract cookies: "},
      // yt-dlp's copy of the store made elsewhere: the jar is what meets
      // the full disk, cut after its first 8 KiB.
      {"$TMPDIR full while the jar is written", "douyin",
       fill_leaving("8192", (root->path() / "elsewhere").string()),
       "Failed to extract cookies: "},
      {"ends well with its last line cut", "douyin",
       jar_path + "printf '# Netscape HTTP Cookie File\\n" + line + ".douyin.com\\tTRUE\\t/\\tTR' > \"$out\"\n",
       "Failed to extract cookies: the cookie file yt-dlp wrote is not whole: its last line is cut"},
      {"ends well without the header", "vimeo", jar_path + "printf '" + line + "' > \"$out\"\n",
       "Failed to extract cookies: the cookie file yt-dlp wrote is not whole"},
      {"ends well with nothing", "douyin", "exit 0\n", "Cookies file was not created"},
      {"ends well with no cookie", "vimeo", jar_path + "printf '# Netscape HTTP Cookie File\\n\\n' > \"$out\"\n",
       "No valid cookies found for vimeo"},
      {"fails after writing its jar", "douyin",
       jar_path + "printf '# Netscape HTTP Cookie File\\n" + line + "' > \"$out\"\n"
                  "echo 'Traceback (most recent call last):' >&2; echo 'OSError: [Errno 5] Input/output error' >&2; exit 1\n",
       "Failed to extract cookies: "},
  };
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = cookies_dir() / (c.platform + ".txt");
    fs::create_directories(cookies_dir());
    test_support::write_file(file, earlier);
    const fs::path program = paths.app_data / "libs" / "yt-dlp";
    fs::remove(program);
    test_support::write_file(program, "#!/bin/sh\n" + c.ytdlp);
    fs::permissions(program, fs::perms::owner_all);
    disk.leave_free(3 << 20);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const Json reply = call("extract_cookies_from_browser", {{"platform", c.platform}, {"browser", "firefox"}});
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    ASSERT_TRUE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << reply;
    EXPECT_EQ(test_support::read_file(file), earlier);
    fs::remove(tmp / ".filling");
  }
  // With room, the whole jar replaces the file, though yt-dlp could not
  // read the test page.
  install_ytdlp();
  disk.leave_free(3 << 20);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const Json reply = call("extract_cookies_from_browser", {{"platform", "douyin"}, {"browser", "firefox"}});
  ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  ASSERT_EQ(reply, ok((cookies_dir() / "douyin.txt").string()));
  const std::string text = test_support::read_file(cookies_dir() / "douyin.txt");
  EXPECT_NE(text.find("\tc1999\tv1999\n"), std::string::npos);
}

}  // namespace
}  // namespace cookies_test

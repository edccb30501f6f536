// Browsers on this machine and the import through yt-dlp: a Firefox profile
// whose cookies.sqlite the test builds with sqlite3, read by the real
// yt-dlp; the site's login check answered by the TLS stand-in.
#include <cstdlib>

#include "fixture.h"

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

}  // namespace
}  // namespace cookies_test

// The sites' login checks against a TLS stand-in on 127.0.0.1 that the real
// site hosts are routed to: what each answer means, what is sent, and the
// cases that must not reach the site at all.
#include "fixture.h"

namespace cookies_test {
namespace {

using Validation = World;

constexpr const char* kYoutube =
    ".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tsid-v\n"
    "#HttpOnly_.youtube.com\tTRUE\t/\tTRUE\t4102444800\t__Secure-3PSID\tp3\n"
    ".notyoutube.com\tTRUE\t/\tTRUE\t0\tleak\tno\n";
constexpr const char* kBilibili =
    ".bilibili.com\tTRUE\t/\tFALSE\t0\tSESSDATA\tsess\n.bilibili.com\tTRUE\t/\tFALSE\t0\tDedeUserID\t42\n";

TEST_F(Validation, YoutubeAnswersAndWhatIsSent) {
  const struct {
    int status;
    std::string location;
    bool signed_in;
  } cases[] = {
      {200, "", true},
      {302, "https://accounts.google.com/ServiceLogin?continue=x", false},
      {303, "/ServiceLogin", false},
      {302, "https://www.youtube.com/elsewhere", true},
      {403, "", true},
      {204, "", true},
  };
  test_support::write_file(cookies_dir() / "youtube.txt", kYoutube);
  for (const auto& c : cases) {
    Sites::get().answer([&](const HttpRequest&, HttpConnection& conn) {
      test_support::HeaderList headers;
      if (!c.location.empty()) headers.push_back({"Location", c.location});
      conn.respond(c.status, "<html>feed</html>", headers);
    });
    std::size_t before = Sites::get().request_count();
    EXPECT_EQ(call("validate_platform_cookies", {{"platform", "youtube"}}), ok(c.signed_in)) << c.status;
    auto log = Sites::get().requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().path, "/feed/subscriptions");
    EXPECT_EQ(log.back().header("host"), "www.youtube.com");
    EXPECT_EQ(log.back().header("cookie"), "SID=sid-v; __Secure-3PSID=p3");
    EXPECT_NE(log.back().header("user-agent").value_or("").find("Windows NT 10.0"), std::string::npos);
  }
  EXPECT_NE(log_text().find("[validate_youtube_cookies] Unexpected status: 204 No Content"), std::string::npos);
}

TEST_F(Validation, AStalledSiteCountsAsSignedIn) {
  ::setenv("VELMORA_LOGIN_CHECK_TIMEOUT_MS", "300", 1);
  test_support::write_file(cookies_dir() / "youtube.txt", kYoutube);
  // The site says nothing until the check has answered: only the check's
  // own limit can end the wait (the call's reply wait is 30 s).
  auto released = std::make_shared<std::atomic<bool>>(false);
  Sites::get().answer([released](const HttpRequest&, HttpConnection& conn) {
    while (!released->load() && conn.wait(std::chrono::milliseconds(10))) {
    }
  });
  EXPECT_EQ(call("validate_platform_cookies", {{"platform", "youtube"}}), ok(true));
  released->store(true);
  EXPECT_NE(log_text().find("[validate_youtube_cookies] Network request failed: "), std::string::npos);
}

TEST_F(Validation, TextsThatAnswerWithoutAsking) {
  Sites::get().answer([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "{}"); });
  const std::size_t before = Sites::get().request_count();
  const struct {
    const char* platform;
    std::string text;
    bool signed_in;
  } cases[] = {
      {"youtube", ".youtube.com\tTRUE\t/\tTRUE\t0\tLOGIN_INFO\tx\n", false},
      {"youtube", ".youtube.com\tTRUE\t/\tTRUE\t+5\tSID\tx\n", false},
      {"youtube", ".youtube.com\tTRUE\t/\tTRUE\t4102444800\tSID\tx\n.youtube.com\tTRUE\t/\tTRUE\t100\t__Secure-1PSID\ty\n",
       false},
      {"youtube", ".google.com\tTRUE\t/\tTRUE\t0\tSID\tx\n", false},
      {"bilibili", ".bilibili.com\tTRUE\t/\tFALSE\t0\tSESSDATA\ts\n", false},
      {"bilibili_bangumi", ".bilibili.com.evil\tTRUE\t/\tFALSE\t0\tSESSDATA\ts\n.bilibili.com.evil\tTRUE\t/\tFALSE\t0\tDedeUserID\t1\n",
       false},
      {"douyin", "no cookie lines at all", true},
      {"douyin", " \n\t\r\n", false},
  };
  for (const auto& c : cases) {
    test_support::write_file(cookies_dir() / (std::string(c.platform) + ".txt"), c.text);
    EXPECT_EQ(call("validate_platform_cookies", {{"platform", c.platform}}), ok(c.signed_in)) << c.text;
  }
  EXPECT_EQ(call("validate_platform_cookies", {{"platform", "instagram"}}), ok(false));  // no file
  EXPECT_EQ(Sites::get().request_count(), before);
}

TEST_F(Validation, BilibiliReadsTheNavAnswer) {
  const struct {
    int status;
    std::string body;
    bool signed_in;
  } cases[] = {
      {200, R"({"code":0,"data":{"isLogin":true}})", true},
      {200, R"({"code":-101,"data":{"isLogin":false}})", false},
      {200, R"({"code":0})", false},
      {200, R"({"code":"0","data":{"isLogin":true}})", false},
      {200, R"({"code":0,"data":{"isLogin":1}})", false},
      {200, "<html>maintenance</html>", true},
      {500, R"({"code":0,"data":{"isLogin":true}})", true},
  };
  for (const char* platform : {"bilibili", "bilibili_bangumi"})
    test_support::write_file(cookies_dir() / (std::string(platform) + ".txt"), kBilibili);
  for (const auto& c : cases) {
    Sites::get().answer([&](const HttpRequest&, HttpConnection& conn) {
      conn.respond(c.status, c.body, {{"Content-Type", "application/json"}});
    });
    EXPECT_EQ(call("validate_platform_cookies", {{"platform", "bilibili_bangumi"}}), ok(c.signed_in)) << c.body;
  }
  auto last = Sites::get().requests().back();
  EXPECT_EQ(last.path, "/x/web-interface/nav");
  EXPECT_EQ(last.header("host"), "api.bilibili.com");
  EXPECT_EQ(last.header("cookie"), "SESSDATA=sess; DedeUserID=42");
  EXPECT_EQ(last.header("referer"), "https://www.bilibili.com/");
  EXPECT_EQ(last.header("origin"), "https://www.bilibili.com");
  EXPECT_NE(log_text().find("[validate_bilibili_cookies] API returned code=-101, isLogin=false"), std::string::npos);
  EXPECT_NE(log_text().find("[validate_bilibili_cookies] API returned code=-1, isLogin=true"), std::string::npos);
}

}  // namespace
}  // namespace cookies_test

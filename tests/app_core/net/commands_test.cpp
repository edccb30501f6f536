// The network commands end to end through the application's dispatch on the
// headless shell. Every internet host they name is routed by
// VELMORA_CONNECT_TO to one TLS stand-in on 127.0.0.1 whose certificate comes
// from a test CA given in VELMORA_CA_BUNDLE; nothing leaves the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/bytes.h"
#include "support/http_server.h"
#include "support/dispatch_call.h"
#include "support/log_capture.h"

using Json = nlohmann::ordered_json;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;
namespace fs = std::filesystem;

namespace {

using test_support::sha256_hex;

std::string host_of(const HttpRequest& req) {
  std::string h = req.header("host").value_or("");
  return h.substr(0, h.find(':'));
}

constexpr std::size_t kLimit = 4 * 1024 * 1024;

// What the stand-in "internet" answers, by host and path.
void the_internet(const HttpRequest& req, HttpConnection& c) {
  const std::string host = host_of(req);
  const std::string& p = req.path;
  if (host == "feeds.example") {
    if (p == "/ok") return (void)c.respond(200, "<rss>ok</rss>", {{"Content-Type", "application/rss+xml"}});
    if (p == "/gbk") return (void)c.respond(200, "\xC4\xE3\xBA\xC3", {{"Content-Type", "text/xml; charset=gbk"}});
    if (p == "/bom") return (void)c.respond(200, "\xEF\xBB\xBFtext");
    if (p == "/bad-utf8") return (void)c.respond(200, "a\xFF" "b");
    if (p == "/exact") return (void)c.respond(200, std::string(kLimit, 'x'));
    if (p == "/over") return (void)c.respond(200, std::string(kLimit + 1, 'x'));
    if (p == "/cjk") {
      std::string s;
      for (int i = 0; i < 1398102; ++i) s += "\xE4\xB8\x80";
      return (void)c.respond(200, s);
    }
    if (p == "/utf16") {
      std::string s = "\xFF\xFE";
      for (int i = 0; i < 3000000; ++i) s += std::string("a\0", 2);
      return (void)c.respond(200, s);
    }
    if (p == "/empty") return (void)c.respond(200, "");
    // A server that closes mid-body: 300 of the 1000 bytes its head gave, and
    // a chunked body without its last chunk.
    if (p == "/cut") {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: 1000\r\n\r\n" +
              std::string(300, 'r'));
      return c.close();
    }
    if (p == "/cut-chunked") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" + std::string(300, 'r') + "\r\n");
      return c.close();
    }
    if (p == "/404") return (void)c.respond(404, std::string(1000, 'n'));
    if (p == "/500big") return (void)c.respond(500, std::string(kLimit + 10, 'e'));
    if (p == "/299") return (void)c.respond(299, "fine");
    if (p == "/199") return (void)c.respond(199, "interim?");
    if (p == "/300") return (void)c.respond(300, "choices");
    if (p.rfind("/hop/", 0) == 0) {
      int n = std::stoi(p.substr(5));
      return (void)c.respond(302, "", {{"Location", n > 0 ? "/hop/" + std::to_string(n - 1) : "/ok"}});
    }
    if (p == "/to-http") return (void)c.respond(302, "", {{"Location", "http://feeds.example/ok"}});
    if (p == "/to-loopback") return (void)c.respond(302, "", {{"Location", "https://127.0.0.1/ok"}});
    if (p == "/to-local") return (void)c.respond(302, "", {{"Location", "https://nas.local/ok"}});
  }
  if (host == "www.youtube.com" || host == "m.youtube.com" || host == "music.youtube.com") {
    if (p == "/feeds/videos.xml") return (void)c.respond(200, "<feed/>", {{"Content-Type", "application/atom+xml"}});
    if (p == "/@away") return (void)c.respond(302, "", {{"Location", "https://other.example/bounce"}});
    if (p == "/@gone") return (void)c.respond(302, "", {{"Location", "https://music.youtube.com/x"}});
    if (p == "/@back") return (void)c.respond(200, "channel " + req.header("accept-language").value_or(""));
    return (void)c.respond(200, "music");
  }
  if (host == "other.example") return (void)c.respond(302, "", {{"Location", "https://m.youtube.com/@back"}});
  if (host == "api.bilibili.com") {
    if (p == "/big") return (void)c.respond(200, std::string(kLimit + 100, 'b'));
    if (p == "/away") return (void)c.respond(302, "", {{"Location", "https://other.example/x"}});
    if (p == "/forbidden") return (void)c.respond(403, "{\"code\":-403}");
    return (void)c.respond(200, "cookie=" + req.header("cookie").value_or("(none)") +
                                     " referer=" + req.header("referer").value_or(""));
  }
  if (host == "xhs.link") {
    if (p == "/a") return (void)c.respond(302, "", {{"Location", "https://www.xiaohongshu.com/explore/abc123"}});
    if (p == "/relative-login")
      return (void)c.respond(302, "", {{"Location", "https://www.xiaohongshu.com/guard"}});
    if (p == "/plain") return (void)c.respond(301, "", {{"Location", "https://WWW.YOUTUBE.COM:443/@back"}});
    if (p == "/binary-location") return (void)c.respond(200, "", {{"Location", "https://www.xiaohongshu.com/explore/\x80"}});
  }
  if (host == "www.xiaohongshu.com") {
    if (p == "/explore/abc123")
      return (void)c.respond(302, "", {{"Location", "/login?redirectPath=%2Fexplore%2Fabc123"}});
    if (p == "/guard")
      return (void)c.respond(
          302, "", {{"Location", "/login?redirectPath=%2Fexplore%2Fn1%3Fxsec_token%3Da%2Bb%26k%26p%3Da%252Fb&x=1"}});
    return (void)c.respond(200, "page");
  }
  c.respond(404, "no such page");
}

class Internet : public ::testing::Environment {
 public:
  void SetUp() override {
    ca = std::make_unique<test_support::TestCa>(std::vector<std::string>{
        "feeds.example", "www.youtube.com", "m.youtube.com", "music.youtube.com", "other.example",
        "api.bilibili.com", "xhs.link", "www.xiaohongshu.com"});
    server = std::make_unique<HttpServer>(the_internet, ca->server_tls());
    std::string routes;
    for (std::string h : {"feeds.example", "www.youtube.com", "m.youtube.com", "music.youtube.com",
                          "other.example", "api.bilibili.com", "xhs.link", "www.xiaohongshu.com"})
      routes += (routes.empty() ? "" : ",") + h + ":443:127.0.0.1:" + std::to_string(server->port());
    ::setenv("VELMORA_CONNECT_TO", routes.c_str(), 1);
    ::setenv("VELMORA_CA_BUNDLE", ca->ca_pem().c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    ca.reset();
  }
  std::unique_ptr<test_support::TestCa> ca;
  std::unique_ptr<HttpServer> server;
};
Internet* internet = nullptr;
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(internet = new Internet);

class NetworkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(dir_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  Json call(const std::string& command, Json args) {
    return test_support::call_command(headless_->app(), command, std::move(args), std::chrono::seconds(60));
  }
  std::size_t requests() const { return internet->server->requests().size(); }
  fs::path cookies_dir() const { return dir_.path() / "data" / "cookies"; }

  test_support::TempDir dir_;
  std::optional<shell::HeadlessApp> headless_;
};

std::string short_form(const Json& j) {
  std::string s = j.dump();
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

TEST_F(NetworkCommands, PublicFeedAnswersDecodedTextAndItsErrors) {
  struct Case {
    std::string path;
    std::string want;  // {"ok":...} exactly, or the error's start followed by "..."
  } cases[] = {
      {"/ok", R"({"ok":"<rss>ok</rss>"})"},
      {"/gbk", R"({"ok":"你好"})"},
      {"/bom", R"({"ok":"text"})"},
      {"/bad-utf8", R"({"ok":"a�b"})"},
      {"/empty", R"({"ok":""})"},
      {"/299", R"({"ok":"fine"})"},
      {"/hop/3", R"({"ok":"<rss>ok</rss>"})"},
      {"/404", "public_feed_get HTTP 404: " + std::string(200, 'n')},
      {"/300", "public_feed_get HTTP 300: choices"},
      {"/500big", "public_feed_get HTTP 500: " + std::string(200, 'e')},
      {"/over", "public_feed_get 响应过大: 4194305 bytes"},
      {"/cut", "public_feed_get 读取响应失败: ..."},
      {"/cut-chunked", "public_feed_get 读取响应失败: ..."},
      {"/cjk", "public_feed_get 响应过大: 4194306 bytes"},
      {"/hop/4", "public_feed_get 请求失败: ..."},
      {"/to-http", "public_feed_get 请求失败: ..."},
      {"/to-loopback", "public_feed_get 请求失败: ..."},
      {"/to-local", "public_feed_get 请求失败: ..."},
  };
  for (const auto& c : cases) {
    Json got = call("public_feed_get", {{"url", "https://feeds.example" + c.path}});
    if (c.want.starts_with("{")) {
      EXPECT_EQ(got.dump(), c.want) << c.path;
    } else if (c.want.ends_with("...")) {
      ASSERT_TRUE(got.contains("error")) << c.path << " " << short_form(got);
      EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.path << " " << short_form(got);
    } else {
      EXPECT_EQ(got, Json({{"error", c.want}})) << c.path << " " << short_form(got);
    }
  }
  // The blocked redirect names its cause; the loopback hop was never requested.
  Json blocked = call("public_feed_get", {{"url", "https://feeds.example/to-loopback"}});
  EXPECT_NE(blocked["error"].get<std::string>().find("public_feed_get blocked redirect"), std::string::npos);
  // Exactly the limit passes; a UTF-16 body is measured after decoding.
  Json exact = call("public_feed_get", {{"url", "https://feeds.example/exact"}});
  ASSERT_TRUE(exact.contains("ok")) << short_form(exact);
  EXPECT_EQ(exact["ok"].get<std::string>().size(), kLimit);
  Json utf16 = call("public_feed_get", {{"url", "https://feeds.example/utf16"}});
  ASSERT_TRUE(utf16.contains("ok")) << short_form(utf16);
  EXPECT_EQ(utf16["ok"].get<std::string>().size(), 3000000u);
}

TEST_F(NetworkCommands, RefusedAddressesSendNothing) {
  struct Case {
    std::string command, url, error;
  } cases[] = {
      {"public_feed_get", "http://feeds.example/ok", "public_feed_get 拒绝该 URL: http://feeds.example/ok"},
      {"public_feed_get", "https://127.0.0.1/ok", "public_feed_get 拒绝该 URL: https://127.0.0.1/ok"},
      {"public_feed_get", "https://0x7f.1/ok", "public_feed_get 拒绝该 URL: https://0x7f.1/ok"},
      {"public_feed_get", "https://[::1]/", "public_feed_get 拒绝该 URL: https://[::1]/"},
      {"public_feed_get", "https://feeds.example:8443/ok", "public_feed_get 拒绝该 URL: https://feeds.example:8443/ok"},
      {"public_feed_get", "https://u:p@feeds.example/ok", "public_feed_get 拒绝该 URL: https://u:p@feeds.example/ok"},
      {"youtube_public_get", "https://www.youtube.com/watch?v=1",
       "youtube_public_get 拒绝该 URL: https://www.youtube.com/watch?v=1"},
      {"youtube_public_get", "https://music.youtube.com/@x", "youtube_public_get 拒绝该 URL: https://music.youtube.com/@x"},
      {"bilibili_api_get", "https://api.bilibili.com./x", "bilibili_api_get 只允许 api.bilibili.com: https://api.bilibili.com./x"},
      {"bilibili_api_get", "http://api.bilibili.com/x", "bilibili_api_get 只允许 api.bilibili.com: http://api.bilibili.com/x"},
      {"bilibili_api_get", "https://evil.example/x", "bilibili_api_get 只允许 api.bilibili.com: https://evil.example/x"},
      {"bilibili_api_get", "not a url", "bilibili_api_get 只允许 api.bilibili.com: not a url"},
  };
  std::size_t before = requests();
  for (const auto& c : cases) EXPECT_EQ(call(c.command, {{"url", c.url}}), Json({{"error", c.error}})) << c.url;
  EXPECT_EQ(requests(), before);
}

TEST_F(NetworkCommands, YouTubeReadsStayOnYouTube) {
  EXPECT_EQ(call("youtube_public_get", {{"url", "https://www.youtube.com/feeds/videos.xml?channel_id=1"}}).dump(),
            R"({"ok":"<feed/>"})");
  // Through another host and back to an accepted one.
  EXPECT_EQ(call("youtube_public_get", {{"url", "https://www.youtube.com/@away"}}).dump(), R"({"ok":"channel en"})");
  EXPECT_EQ(call("youtube_public_get", {{"url", "https://www.youtube.com/@gone"}}),
            Json({{"error", "youtube_public_get 跳转离开了 YouTube: https://music.youtube.com/x"}}));
}

TEST_F(NetworkCommands, BilibiliCookiesGoOnlyToTheApiHost) {
  // No file: one warning, no Cookie header.
  EXPECT_EQ(call("bilibili_api_get", {{"url", "https://API.bilibili.com/x"}, {"withCookies", true}}).dump(),
            R"({"ok":"cookie=(none) referer=https://www.bilibili.com/"})");
  fs::create_directories(cookies_dir());
  // A FIFO under the file's name is refused at once (the read waited for a
  // writer forever) and the request goes out without cookies.
  ASSERT_EQ(::mkfifo((cookies_dir() / "bilibili.txt").c_str(), 0600), 0);
  EXPECT_EQ(call("bilibili_api_get", {{"url", "https://api.bilibili.com/x"}, {"withCookies", true}}).dump(),
            R"({"ok":"cookie=(none) referer=https://www.bilibili.com/"})");
  fs::remove(cookies_dir() / "bilibili.txt");
  test_support::write_file(cookies_dir() / "bilibili.txt",
                           "# Netscape HTTP Cookie File\n"
                           ".bilibili.com\tTRUE\t/\tFALSE\t0\ta\t1\r\n"
                           "api.bilibili.com\tFALSE\t/\tTRUE\t0\tb\t2\n"
                           ".evilbilibili.com\tTRUE\t/\tFALSE\t0\tstolen\tx\n"
                           "www.bilibili.com\tTRUE\t/\tFALSE\t0\twww_only\ty\n"
                           ".bilibili.com\tTRUE\t/\tFALSE\t0\tempty\t\n");
  EXPECT_EQ(call("bilibili_api_get", {{"url", "https://api.bilibili.com/x"}, {"withCookies", true}}).dump(),
            R"({"ok":"cookie=a=1; b=2 referer=https://www.bilibili.com/"})");
  for (Json flag : {Json(false), Json(nullptr)})
    EXPECT_EQ(call("bilibili_api_get", {{"url", "https://api.bilibili.com/x"}, {"withCookies", flag}}).dump(),
              R"({"ok":"cookie=(none) referer=https://www.bilibili.com/"})");
  EXPECT_TRUE(call("bilibili_api_get", {{"url", "https://api.bilibili.com/x"}, {"withCookies", "yes"}})
                  .contains("error"));
  // A redirect to another host carries no cookie.
  std::size_t before = requests();
  ASSERT_TRUE(call("bilibili_api_get", {{"url", "https://api.bilibili.com/away"}, {"withCookies", true}})
                  .contains("ok"));
  auto log = internet->server->requests();
  ASSERT_GE(log.size(), before + 2);
  EXPECT_EQ(log[before].header("cookie"), "a=1; b=2");
  EXPECT_FALSE(log[before + 1].header("cookie"));
  // No size limit here; errors carry the excerpt.
  Json big = call("bilibili_api_get", {{"url", "https://api.bilibili.com/big"}});
  ASSERT_TRUE(big.contains("ok"));
  EXPECT_EQ(big["ok"].get<std::string>().size(), kLimit + 100);
  EXPECT_EQ(call("bilibili_api_get", {{"url", "https://api.bilibili.com/forbidden"}}),
            Json({{"error", "bilibili_api_get HTTP 403: {\"code\":-403}"}}));
}

TEST_F(NetworkCommands, ShortLinksExpandAndUnwrapLoginPages) {
  struct Case {
    std::string url, want;
  } cases[] = {
      // The chain stops at the login redirect: the note page is the answer.
      {"https://xhs.link/a", "https://www.xiaohongshu.com/explore/abc123"},
      // The login page's redirectPath holds the note, with its query re-encoded
      // ("+" stays "+", an encoded slash stays encoded, "k" gains its "=").
      {"https://xhs.link/relative-login", "https://www.xiaohongshu.com/explore/n1?xsec_token=a+b&k=&p=a%2Fb"},
      // An ordinary page, serialised (default port gone, host in lower case).
      {"https://xhs.link/plain", "https://www.youtube.com/@back"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("expand_short_url", {{"url", c.url}}), Json({{"ok", c.want}})) << c.url;
  Json bad = call("expand_short_url", {{"url", "not a link"}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Failed to expand short url: ")) << bad.dump();
}

class UploadCommands : public NetworkCommands {
 protected:
  UploadCommands()
      : store_([this](const HttpRequest& req, HttpConnection& c) {
          if (req.path == "/forbidden") return (void)c.respond(403, "<Error>AccessDenied</Error>");
          if (req.path == "/broken") return (void)c.respond(500, "");
          if (req.path == "/moved") return (void)c.respond(307, "", {{"Location", "/r2-moved"}});
          std::lock_guard lock(mutex_);
          received_[req.path] = sha256_hex(req.body);
          types_[req.path] = req.header("content-type").value_or("(none)");
          c.respond(req.path == "/nocontent" ? 204 : 200, "stored");
        }) {}
  HttpServer store_;
  std::mutex mutex_;
  std::map<std::string, std::string> received_, types_;
};

TEST_F(UploadCommands, PutToUrlStreamsTheFileWithItsType) {
  std::string content(1572864, 'm');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  test_support::write_file(dir_ / "Talk.MP3", content);
  test_support::write_file(dir_ / "empty.txt", "");
  std::string url = store_.url("/talk?X-Amz-Signature=secret");
  EXPECT_EQ(call("file_put_to_url", {{"filePath", (dir_ / "Talk.MP3").string()}, {"uploadUrl", url}}),
            Json({{"ok", "Upload successful: " + url}}));
  EXPECT_EQ(received_["/talk"], sha256_hex(content));
  EXPECT_EQ(types_["/talk"], "audio/mpeg");
  // A type named by the caller, even an empty one, is used as it is.
  call("file_put_to_url", {{"filePath", (dir_ / "empty.txt").string()}, {"uploadUrl", store_.url("/e")},
                           {"contentType", ""}});
  EXPECT_EQ(received_["/e"], sha256_hex(""));
  EXPECT_EQ(types_["/e"], "");
  EXPECT_EQ(call("file_put_to_url", {{"filePath", (dir_ / "empty.txt").string()}, {"uploadUrl", store_.url("/nocontent")},
                                     {"contentType", nullptr}}),
            Json({{"ok", "Upload successful: " + store_.url("/nocontent")}}));
  EXPECT_EQ(types_["/nocontent"], "text/plain");

  std::string missing = (dir_ / "missing.mp3").string();
  EXPECT_EQ(call("file_put_to_url", {{"filePath", missing}, {"uploadUrl", url}}),
            Json({{"error", "File does not exist: " + missing}}));
  Json folder = call("file_put_to_url", {{"filePath", dir_.path().string()}, {"uploadUrl", url}});
  EXPECT_EQ(folder, Json({{"error", "Failed to read file: Is a directory (os error 21) (" + dir_.path().string() + ")"}}));
  EXPECT_EQ(call("file_put_to_url", {{"filePath", (dir_ / "Talk.MP3").string()}, {"uploadUrl", store_.url("/forbidden")}}),
            Json({{"error", "Upload failed with status: 403 Forbidden - <Error>AccessDenied</Error>"}}));
  Json nowhere = call("file_put_to_url", {{"filePath", (dir_ / "Talk.MP3").string()}, {"uploadUrl", "not a url"}});
  EXPECT_TRUE(nowhere["error"].get<std::string>().starts_with("Failed to upload: ")) << nowhere.dump();
}

// The storage may send an upload on to another host: that host gets the file
// and its type, but no Referer and nothing else of the signed address.
TEST_F(UploadCommands, ARedirectedUploadTellsTheOtherHostNothingOfTheSignedAddress) {
  HttpServer other([](const HttpRequest&, HttpConnection& c) { c.respond(200, "stored"); });
  HttpServer storage([&](const HttpRequest&, HttpConnection& c) {
    c.respond(307, "", {{"Location", other.url("/elsewhere/put")}});
  });
  test_support::write_file(dir_ / "talk.mp3", "ID3 some sound");
  const std::string signed_url = storage.url("/upload/talk.mp3?X-Amz-Signature=s3cr3tsig&X-Amz-Credential=AKIAEXAMPLE");
  const struct {
    std::string command;
    Json args;
  } cases[] = {
      {"file_put_to_url", {{"filePath", (dir_ / "talk.mp3").string()}, {"uploadUrl", signed_url}}},
      {"file_put_to_r2", {{"taskId", "t"}, {"path", (dir_ / "talk.mp3").string()}, {"uploadUrl", signed_url}}},
  };
  for (const auto& c : cases) {
    Json got = call(c.command, c.args);
    EXPECT_FALSE(got.contains("error")) << c.command << ": " << got.dump();
    ASSERT_FALSE(other.requests().empty()) << c.command;
    const HttpRequest moved = other.requests().back();
    EXPECT_EQ(moved.body, "ID3 some sound") << c.command;
    EXPECT_FALSE(moved.header("referer")) << c.command;
    for (const auto& [name, value] : moved.headers)
      for (const char* secret : {"s3cr3tsig", "AKIAEXAMPLE", "/upload/talk.mp3"})
        EXPECT_EQ(value.find(secret), std::string::npos) << c.command << ": " << name << ": " << value;
  }
}

// A download's own headers and its signed address stay at their origin on
// every redirect kind: the other host gets the headers that shape the answer
// and a Referer of the origin alone, and the log shows none of the secrets.
TEST_F(UploadCommands, ARedirectedDownloadTellsTheOtherHostNothingOfItsSecrets) {
  HttpServer other([](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, "payload bytes"); });
  HttpServer first([&](const HttpRequest& req, HttpConnection& c) {
    c.respond(std::stoi(req.path.substr(1, 3)), "", {{"Location", other.url("/f.bin")}});
  });
  test_support::LogCapture log;
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string url = first.url("/" + std::to_string(status) + "/f.bin?deadline=1&upsig=s3cr3t-sig");
    const fs::path target = dir_ / ("f" + std::to_string(status));
    Json got = call("download_file", {{"url", url},
                                      {"filePath", target.string()},
                                      {"headers",
                                       {{"X-Api-Key", "s3cr3t-key"},
                                        {"X-Auth-Token", "s3cr3t-token"},
                                        {"X-Amz-Security-Token", "s3cr3t-amz"},
                                        {"Accept", "application/octet-stream"}}}});
    EXPECT_EQ(got.dump(), R"({"ok":null})") << status;
    EXPECT_EQ(test_support::read_file(target), "payload bytes") << status;
    ASSERT_FALSE(other.requests().empty()) << status;
    for (const auto& req : other.requests()) {
      EXPECT_EQ(req.header("referer"), first.origin() + "/") << status;
      EXPECT_EQ(req.header("accept"), "application/octet-stream") << status;
      for (const auto& [name, value] : req.headers)
        EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << status << " " << name << ": " << value;
    }
  }
  EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
}

// Header names and values that cannot be sent (a line break would start a
// header of its own, a NUL would cut the value) fail every command that takes
// them before any connection, with the client's builder error, and never
// reach the log; good ones, a tab or UTF-8 included, go out unchanged.
TEST_F(UploadCommands, HeadersThatCannotBeSentAreRefusedBeforeConnecting) {
  test_support::LogCapture log;
  test_support::write_file(dir_ / "f.bin", "data");
  struct Case {
    std::string name, value;
    bool sent;
  } cases[] = {
      {"X-Bad", "a\r\nInjected-CRLF: 1", false},
      {"X-Bad", "a\nAuthorization: Bearer Secret-LF", false},
      {"X-Bad", "a\rInjected-CR: 1", false},
      {"X-Bad", std::string("cut\0Injected-NUL", 16), false},
      {"X-Bad", "del\x7FInjected-DEL", false},
      {"X Bad", "Blank-In-Name", false},
      {"", "Empty-Name", false},
      {"X-Bad\r\nInjected-Name", "x", false},
      {"X-Good", "plain value\twith a tab", true},
      {"X-Utf8", "caf\xC3\xA9", true},
  };
  const std::string refused_value = "builder error: invalid HTTP header value for ";
  const std::string refused_name = "builder error: invalid HTTP header name";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const bool bad_name = c.name.empty() || c.name.find_first_of(" \r\n") != std::string::npos;
    const std::string tag = "case " + std::to_string(i);
    const std::string dl = "/dl" + std::to_string(i), put = "/put" + std::to_string(i), r2 = "/r2-" + std::to_string(i);
    Json got = call("download_file", {{"url", store_.url(dl)}, {"filePath", (dir_ / ("dl" + std::to_string(i))).string()},
                                      {"headers", {{c.name, c.value}}}});
    if (c.sent) {
      EXPECT_EQ(got.dump(), R"({"ok":null})") << tag;
    } else {
      EXPECT_EQ(got, Json({{"error", "Failed to download file: " + (bad_name ? refused_name : refused_value + c.name)}}))
          << tag;
    }
    // The uploads take a value only, as their Content-Type.
    if (bad_name) continue;
    Json by_url = call("file_put_to_url",
                       {{"filePath", (dir_ / "f.bin").string()}, {"uploadUrl", store_.url(put)}, {"contentType", c.value}});
    headless_->clear_events();
    Json by_r2 = call("file_put_to_r2", {{"taskId", "t"}, {"path", (dir_ / "f.bin").string()}, {"uploadUrl", store_.url(r2)},
                                         {"contentType", c.value}});
    if (c.sent) {
      EXPECT_EQ(by_url, Json({{"ok", "Upload successful: " + store_.url(put)}})) << tag;
      EXPECT_EQ(by_r2.dump(), R"({"ok":null})") << tag;
      EXPECT_EQ(types_[put], c.value) << tag;
      EXPECT_EQ(types_[r2], c.value) << tag;
    } else {
      EXPECT_EQ(by_url, Json({{"error", "Failed to upload: " + refused_value + "Content-Type"}})) << tag;
      EXPECT_EQ(by_r2, Json({{"error", "PUT failed: " + refused_value + "Content-Type"}})) << tag;
      ASSERT_FALSE(headless_->events().empty()) << tag;
      EXPECT_EQ(headless_->events().back().event, "r2-upload-error") << tag;
    }
  }
  // What the server saw: the good headers as they were, nothing of the bad.
  std::set<std::string> paths;
  for (const auto& req : store_.requests()) {
    paths.insert(req.path);
    for (const auto& [name, value] : req.headers) {
      EXPECT_EQ(name.find("Injected"), std::string::npos) << req.path;
      EXPECT_EQ(value.find("Injected"), std::string::npos) << req.path;
    }
    if (req.path == "/dl8") {
      EXPECT_EQ(req.header("x-good").value_or("(none)"), "plain value\twith a tab");
    }
    if (req.path == "/dl9") {
      EXPECT_EQ(req.header("x-utf8").value_or("(none)"), "caf\xC3\xA9");
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    for (const std::string& p : {"/dl" + std::to_string(i), "/put" + std::to_string(i), "/r2-" + std::to_string(i)})
      EXPECT_EQ(paths.count(p) > 0, cases[i].sent) << p;
  const std::string logged = log.text();
  for (const char* marker : {"Injected", "Secret-LF", "Blank-In-Name", "Empty-Name"})
    EXPECT_EQ(logged.find(marker), std::string::npos) << marker << "\n" << logged;
  // A header sent is named in the log; a value only for the headers named harmless.
  EXPECT_NE(logged.find("Adding header: X-Good = <redacted>"), std::string::npos) << logged;
}

TEST_F(UploadCommands, PutToR2ReportsProgressThenDone) {
  std::string content(10000, 'r');
  test_support::write_file(dir_ / "clip.bin", content);
  headless_->clear_events();
  Json ok = call("file_put_to_r2", {{"taskId", "t1"}, {"path", (dir_ / "clip.bin").string()},
                                    {"uploadUrl", store_.url("/r2?sig=1")}, {"contentType", "video/mp4"}});
  EXPECT_EQ(ok.dump(), R"({"ok":null})");
  EXPECT_EQ(received_["/r2"], sha256_hex(content));
  EXPECT_EQ(types_["/r2"], "video/mp4");
  std::vector<std::string> seen;
  for (const auto& e : headless_->events()) seen.push_back(e.event + " " + e.payload.dump());
  // Pieces of 4096, 4096 and 1808 bytes within 200 ms: the first and the last emit.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(r2-upload-progress {"taskId":"t1","uploadedBytes":4096,"totalBytes":10000})",
                      R"(r2-upload-progress {"taskId":"t1","uploadedBytes":10000,"totalBytes":10000})",
                      R"(r2-upload-done {"taskId":"t1","message":null})"}));

  // The storage sends the upload on with 307: the body goes out again and
  // the count starts over, never passing the total.
  headless_->clear_events();
  EXPECT_EQ(call("file_put_to_r2", {{"taskId", "t3"}, {"path", (dir_ / "clip.bin").string()},
                                    {"uploadUrl", store_.url("/moved")}, {"contentType", nullptr}})
                .dump(),
            R"({"ok":null})");
  EXPECT_EQ(received_["/r2-moved"], sha256_hex(content));
  std::vector<std::uint64_t> counts;
  for (const auto& e : headless_->events()) {
    if (e.event != "r2-upload-progress") continue;
    counts.push_back(e.payload["uploadedBytes"].get<std::uint64_t>());
    EXPECT_EQ(e.payload["totalBytes"], 10000);
  }
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 10000u);
  std::size_t drops = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_LE(counts[i], 10000u) << i;
    if (i > 0 && counts[i] < counts[i - 1]) {
      ++drops;
      EXPECT_EQ(counts[i], 4096u);  // the first piece of the second sending
    }
  }
  EXPECT_EQ(drops, 1u);

  // No content type: no header at all. An empty file: no progress event.
  test_support::write_file(dir_ / "empty.bin", "");
  headless_->clear_events();
  EXPECT_EQ(call("file_put_to_r2", {{"taskId", "t2"}, {"path", (dir_ / "empty.bin").string()},
                                    {"uploadUrl", store_.url("/r2e")}, {"contentType", nullptr}})
                .dump(),
            R"({"ok":null})");
  EXPECT_EQ(types_["/r2e"], "(none)");
  ASSERT_EQ(headless_->events().size(), 1u);
  EXPECT_EQ(headless_->events()[0].event, "r2-upload-done");
}

TEST_F(UploadCommands, PutToR2Failures) {
  test_support::write_file(dir_ / "f.bin", "data");
  std::string missing = (dir_ / "none.bin").string();
  struct Case {
    std::string path, url, error;
    bool error_event;
  } cases[] = {
      {missing, store_.url("/x"), "stat failed for " + missing + ": No such file or directory", false},
      {dir_.path().string(), store_.url("/x"), "open failed for " + dir_.path().string() + ": Is a directory", false},
      {(dir_ / "f.bin").string(), store_.url("/forbidden"), "PUT rejected 403 Forbidden: <Error>AccessDenied</Error>", true},
      {(dir_ / "f.bin").string(), store_.url("/broken"), "PUT rejected 500 Internal Server Error: ", true},
  };
  for (const auto& c : cases) {
    headless_->clear_events();
    EXPECT_EQ(call("file_put_to_r2", {{"taskId", "t"}, {"path", c.path}, {"uploadUrl", c.url}, {"contentType", nullptr}}),
              Json({{"error", c.error}}))
        << c.url;
    auto events = headless_->events();
    bool has_error_event = !events.empty() && events.back().event == "r2-upload-error" &&
                           events.back().payload == Json({{"taskId", "t"}, {"message", c.error}});
    EXPECT_EQ(has_error_event, c.error_event) << c.url;
  }
  Json bad_url = call("file_put_to_r2", {{"taskId", "t"}, {"path", (dir_ / "f.bin").string()}, {"uploadUrl", "::"},
                                         {"contentType", nullptr}});
  EXPECT_TRUE(bad_url["error"].get<std::string>().starts_with("PUT failed: ")) << bad_url.dump();
}

}  // namespace

namespace {

// A storage stand-in on 127.0.0.1 that reads the head and the first
// `read_first` bytes of each upload, then writes `answer` and reads on
// until the client is done, or, with no answer, closes at once: a server
// that says yes before it has the file, and one that hangs up.
class EarlyStorage {
 public:
  EarlyStorage(std::size_t read_first, std::string answer) : read_first_(read_first), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EarlyStorage() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up?sig=1"; }

 private:
  // Waits at most 10 s for bytes: a bound on a hang, never reached by a
  // client that behaves.
  static bool read_some(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      std::size_t head_end = std::string::npos;
      while ((head_end = got.find("\r\n\r\n")) == std::string::npos && read_some(c, got)) {
      }
      while (head_end != std::string::npos && got.size() - head_end - 4 < read_first_ && read_some(c, got)) {
      }
      if (!answer_.empty()) {
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        std::string rest;
        while (read_some(c, rest)) rest.clear();
      }
      ::close(c);
    }
  }
  std::size_t read_first_;
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

// An upload counts only when every byte went out before the server
// answered: a yes after part of the file, or a server that hangs up, fails
// both upload commands with the reason.
TEST_F(UploadCommands, AnAnswerBeforeTheWholeFileIsAFailure) {
  constexpr std::size_t kSize = 24 << 20;
  test_support::write_file(dir_ / "big.bin", std::string(kSize, 'u'));
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string sent_all = " of " + std::to_string(kSize) + " bytes had been sent";
  struct Case {
    std::size_t read_first;
    std::string answer;
    std::string error;  // empty: success; else what the reason starts with
  } cases[] = {
      {kSize, ok, ""},
      {163840, ok, "the server answered 200 OK after "},
      {163840, "", "error sending request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.read_first) + (c.answer.empty() ? " then closed" : " then answered"));
    EarlyStorage storage(c.read_first, c.answer);
    Json by_url = call("file_put_to_url", {{"filePath", (dir_ / "big.bin").string()}, {"uploadUrl", storage.url()}});
    Json by_r2 = call("file_put_to_r2", {{"taskId", "t"}, {"path", (dir_ / "big.bin").string()},
                                         {"uploadUrl", storage.url()}, {"contentType", nullptr}});
    if (c.error.empty()) {
      EXPECT_EQ(by_url, Json({{"ok", "Upload successful: " + storage.url()}}));
      EXPECT_EQ(by_r2, Json({{"ok", nullptr}}));
      continue;
    }
    ASSERT_TRUE(by_url.contains("error")) << by_url.dump();
    ASSERT_TRUE(by_r2.contains("error")) << by_r2.dump();
    const std::string url_error = by_url["error"], r2_error = by_r2["error"];
    EXPECT_TRUE(url_error.starts_with("Failed to upload: " + c.error)) << url_error;
    EXPECT_TRUE(r2_error.starts_with("PUT failed: " + c.error)) << r2_error;
    if (!c.answer.empty()) {
      EXPECT_TRUE(url_error.ends_with(sent_all)) << url_error;
      EXPECT_TRUE(r2_error.ends_with(sent_all)) << r2_error;
    }
    EXPECT_EQ(headless_->events().back().event, "r2-upload-error");
  }
}

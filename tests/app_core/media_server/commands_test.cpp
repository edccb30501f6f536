// The registration commands and the `localfile` scheme end to end: JSON in
// through the application's real command table on the headless shell, real
// files in a temporary folder, real HTTP to the media server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_core/lib/dispatch.h"
#include "app_core/managed_states.h"
#include "app_core/media_server/local_file_scheme.h"
#include "app_core/media_server/local_server.h"
#include "app_core/media_server/token.h"
#include "shell/headless.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace {

using namespace app_core;
using Json = nlohmann::ordered_json;
using test_support::TempDir;
namespace fs = std::filesystem;

// Makes repeatable bytes in which a misplaced piece shows. The product alone would repeat every
// 256 bytes; adding i / 4093 shifts the sequence by one every 4093 bytes, so the whole repeats
// after 256 * 4093 = 1047808. Ten mebibytes is no multiple of that, so a piece read from one chunk
// too early or too late differs.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return s;
}

// A headless application assembled as `run` does, with or without a media
// server.
class Commands : public ::testing::Test {
 protected:
  // Has to run first in every test, since app() dereferences headless_. The maps are shared
  // pointers held by the fixture, the scheme handler and the managed states alike, so a command's
  // registration is visible to the scheme and to the test's snapshots.
  void assemble(bool with_server) {
    headless_ = std::make_unique<shell::HeadlessApp>(shell::AppConfig{}, shell::Paths::under(dir_.path()));
    const shell::App& app = headless_->app();
    proxy_urls_ = std::make_shared<ProxyUrlMap>();
    local_files_ = std::make_shared<LocalFileMap>();
    server_ = std::make_shared<LocalServerState>();
    // Without a server the state is still managed but its `server` stays unset, and registration
    // then hands out scheme URLs instead.
    if (with_server) {
      auto started = media_server::start_local_server({{"velmora://localhost"}, {}, 0});
      ASSERT_TRUE(started) << started.error();
      server_->server = *started;
    }
    app.register_scheme("localfile", media_server::localfile_protocol_closure(local_files_, {"velmora://localhost"}));
    app.manage(proxy_urls_);
    app.manage(local_files_);
    app.manage(server_);
    app.set_invoke_handler(dispatch::make_invoke_handler(nullptr));
  }
  const shell::App& app() const { return headless_->app(); }

  // The answer is an object with either "ok" or "error", so tests can compare success and refusal
  // in the same way.
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(app(), command, std::move(args), std::chrono::seconds(30));
  }
  // A refused registration is recorded as a failure and yields an empty string, so the calling
  // test carries on.
  std::string url_for(const fs::path& path) {
    Json r = call("register_local_file", {{"filePath", path.string()}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.contains("ok") ? r["ok"].get<std::string>() : std::string();
  }
  // Goes through the application's scheme dispatch, so it reaches the handler that assemble
  // registered, and blocks until the answer is there.
  shell::SchemeResponse fetch(const std::string& uri, std::string method = "GET", shell::Headers headers = {}) {
    shell::SchemeRequest request;
    request.method = std::move(method);
    request.uri = uri;
    request.headers = std::move(headers);
    return app().dispatch_scheme_request("localfile", std::move(request)).wait();
  }
  // Names are compared exactly, case included. The "(absent)" text tells a missing header from an
  // empty one and lets a table row expect absence.
  static std::string header(const shell::SchemeResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "(absent)";
  }

  // Declared first and so destroyed last: the folder outlives the application and the server that
  // read from it.
  TempDir dir_;
  std::unique_ptr<shell::HeadlessApp> headless_;
  std::shared_ptr<ProxyUrlMap> proxy_urls_;
  std::shared_ptr<LocalFileMap> local_files_;
  std::shared_ptr<LocalServerState> server_;
};

TEST_F(Commands, LocalFilesGetMediaServerUrlsWhileTheServerRuns) {
  assemble(true);
  const fs::path file = dir_ / "clip.mp4";
  test_support::write_file(file, "media bytes");
  fs::create_directories(dir_ / "folder");
  // A pipe exists but is not a regular file, and opening one for reading can block until a writer
  // comes.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.mp4").c_str(), 0600), 0);
  const std::string port = std::to_string(server_->server->port);

  // Registering the same file twice must give two tokens, not a reused one.
  std::string a = url_for(file), b = url_for(file);
  const std::string prefix = "http://127.0.0.1:" + port + "/video/";
  ASSERT_EQ(a.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(media_server::is_token_text(a.substr(prefix.size())));
  EXPECT_NE(a, b);
  // With the server running, the registration does not go into the scheme's map.
  EXPECT_EQ(local_files_->snapshot().size(), 0u);

  // Clearing the scheme's map leaves the server's URLs working.
  EXPECT_EQ(call("clear_local_file_map"), Json({{"ok", nullptr}}));
  for (const auto& url : {a, b}) {
    auto answer = test_support::http_exchange(server_->server->port,
                                              "GET " + url.substr(url.find("/video/")) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "media bytes");
  }

  // The explicit lengths keep the NUL inside the strings: "File not found: " is 16 characters and
  // the path 3, hence 19. The error must give the path back whole, not cut at the NUL.
  const struct {
    Json args;
    std::string error;
  } refused[] = {
      {{{"filePath", (dir_ / "missing.mp4").string()}}, "File not found: " + (dir_ / "missing.mp4").string()},
      {{{"filePath", ""}}, "File not found: "},
      {{{"filePath", std::string("a\0b", 3)}}, std::string("File not found: a\0b", 19)},
      // An address that would answer nothing but an error is never handed out.
      {{{"filePath", (dir_ / "folder").string()}}, "Not a regular file: " + (dir_ / "folder").string()},
      {{{"filePath", (dir_ / "pipe.mp4").string()}}, "Not a regular file: " + (dir_ / "pipe.mp4").string()},
  };
  for (const auto& r : refused) EXPECT_EQ(call("register_local_file", r.args), Json({{"error", r.error}}));
  // A missing or wrongly typed argument must give an error, but its wording is left open.
  EXPECT_TRUE(call("register_local_file").contains("error"));
  EXPECT_TRUE(call("register_local_file", {{"filePath", 5}}).contains("error"));
}

TEST_F(Commands, LocalFilesFallBackToTheSchemeWithoutTheServer) {
  assemble(false);
  const fs::path file = dir_ / "clip.webm";
  test_support::write_file(file, "scheme bytes");
  std::string a = url_for(file), b = url_for(file);
  ASSERT_EQ(a.size(), 58u);
  EXPECT_EQ(a.substr(0, 22), "localfile://localhost/");
  EXPECT_NE(a, b);
  EXPECT_EQ(fetch(a).body, "scheme bytes");
  EXPECT_EQ(header(fetch(a), "Content-Type"), "video/webm");

  EXPECT_EQ(call("clear_local_file_map"), Json({{"ok", nullptr}}));
  for (const auto& url : {a, b}) {
    auto gone = fetch(url);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "Not Found");
  }
  // Clearing drops the old tokens but does not stop new registrations, even of the same file.
  EXPECT_EQ(fetch(url_for(file)).body, "scheme bytes");

  // A link registered and re-pointed later serves nothing new here either.
  test_support::write_file(dir_ / "other.webm", "other bytes");
  fs::create_symlink(file, dir_ / "link.webm");
  const std::string linked = url_for(dir_ / "link.webm");
  EXPECT_EQ(fetch(linked).body, "scheme bytes");
  fs::remove(dir_ / "link.webm");
  fs::create_symlink(dir_ / "other.webm", dir_ / "link.webm");
  // HEAD is checked as well, so that it cannot confirm a file that GET refuses. The word "other"
  // occurs in both the new target's name and its contents, so one search covers a leak of either.
  for (const char* method : {"GET", "HEAD"}) {
    auto moved = fetch(linked, method);
    EXPECT_EQ(moved.status, 404) << method;
    EXPECT_EQ(moved.body.find("other"), std::string::npos) << method;
  }
}

TEST_F(Commands, ProxyUrlsAreFiledAsGivenUnderFreshTokens) {
  assemble(false);
  const std::string url = "https://media.example/v.mp4?sig=abc";
  Json one = call("register_proxy_url", {{"url", url}});
  Json two = call("register_proxy_url", {{"url", url}});
  // An empty address is accepted and filed like any other; only a missing argument is refused.
  Json empty = call("register_proxy_url", {{"url", ""}});
  for (const auto& link : {one, two, empty}) {
    ASSERT_TRUE(link.contains("ok")) << link.dump();
    const std::string text = link["ok"];
    ASSERT_EQ(text.substr(0, 23), "videoproxy://localhost/");
    EXPECT_TRUE(media_server::is_token_text(text.substr(23)));
  }
  EXPECT_NE(one, two);
  auto map = proxy_urls_->snapshot();
  // Three calls make three entries, although two of them gave the same address.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map[one["ok"].get<std::string>().substr(23)], url);
  EXPECT_EQ(map[empty["ok"].get<std::string>().substr(23)], "");
  EXPECT_EQ(call("clear_proxy_urls"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(proxy_urls_->snapshot().empty());
  // Clearing a map that is already empty succeeds too.
  EXPECT_EQ(call("clear_proxy_urls"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(call("register_proxy_url").contains("error"));
}

TEST_F(Commands, TheSchemeAnswersInPiecesOfTenMebibytes) {
  assemble(false);
  const std::string big = pattern(25u << 20), small = pattern(1000), mid = pattern(3u << 20);
  test_support::write_file(dir_ / "big.mp4", big);
  test_support::write_file(dir_ / "small.MP4", small);
  test_support::write_file(dir_ / "mid.mkv", mid);
  test_support::write_file(dir_ / "empty", "");
  test_support::write_file(dir_ / "gone.mp4", "x");
  // The addresses are taken while all five files exist, since registration refuses a missing file.
  const std::string B = url_for(dir_ / "big.mp4"), S = url_for(dir_ / "small.MP4"), M = url_for(dir_ / "mid.mkv"),
                    E = url_for(dir_ / "empty"), G = url_for(dir_ / "gone.mp4");
  // Removed after registration, so its token is still known but opening fails: that gives 500,
  // whereas the unregistered token below gives 404.
  fs::remove(dir_ / "gone.mp4");
  const std::string absent = "localfile://localhost/" + media_server::new_token();

  struct Case {
    std::string name, uri, method, range;
    int status;
    std::string content_range;  // "(absent)" when none
    std::string body;
  };
  const std::string none = "(absent)";
  // The 25 MiB file is over the piece limit, so even a request without a range gets 206 and bytes
  // 0 to 10485759. From 20 MiB only 5 MiB remain, so that piece runs to the last byte, 26214399.
  // The 3 MiB file fits and is sent whole with 200. An extra slash before the token and a query
  // after it are tolerated, but a slash after the token makes it unknown.
  const std::vector<Case> cases = {
      {"big, no range", B, "GET", "", 206, "bytes 0-10485759/26214400", big.substr(0, 10u << 20)},
      {"big, from 20 MiB", B, "GET", "bytes=20971520-", 206, "bytes 20971520-26214399/26214400", big.substr(20u << 20)},
      {"big, suffix", B, "GET", "bytes=-5", 206, "bytes 26214395-26214399/26214400", big.substr(big.size() - 5)},
      {"mid, no range", M, "GET", "", 200, none, mid},
      {"small, first byte", S, "GET", "bytes=0-0", 206, "bytes 0-0/1000", small.substr(0, 1)},
      {"small, end cut", S, "GET", "bytes=100-5000000", 206, "bytes 100-999/1000", small.substr(100)},
      {"small, not bytes", S, "GET", "items=0-5", 200, none, small},
      {"small, reversed", S, "GET", "bytes=9-3", 200, none, small},
      {"small, beyond", S, "GET", "bytes=1000-", 416, "bytes */1000", ""},
      {"small, POST as GET", S, "POST", "bytes=0-1", 206, "bytes 0-1/1000", small.substr(0, 2)},
      {"small, query", S + "?t=3", "GET", "", 200, none, small},
      {"small, two slashes", "localfile://localhost//" + S.substr(22), "GET", "", 200, none, small},
      {"small, slash after", S + "/", "GET", "", 404, none, "Not Found"},
      {"empty, no range", E, "GET", "", 200, none, ""},
      {"empty, range", E, "GET", "bytes=0-", 416, "bytes */0", ""},
      {"unknown token", absent, "GET", "", 404, none, "Not Found"},
      {"deleted file", G, "GET", "", 500, none, "Error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Headers headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto r = fetch(c.uri, c.method, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    // Large pieces are streamed chunk by chunk, never held whole.
    EXPECT_EQ(static_cast<bool>(r.stream), c.body.size() > app_core::media_server::kLocalFileChunkBytes);
    // Collects the body whether it was streamed or held in memory, so both kinds of row share the
    // checks below.
    const std::string body = r.read_all();
    EXPECT_EQ(body.size(), c.body.size());
    // Not EXPECT_EQ, which on failure would print both bodies, up to ten mebibytes each; the size
    // check above already gives a readable hint.
    EXPECT_TRUE(body == c.body);
    if (c.status < 300) {
      EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.body.size()));
    }
    // These answers carry no headers at all, not even the cross-origin ones.
    if (c.status == 404 || c.status == 500) {
      EXPECT_TRUE(r.headers.empty());
    }
  }

  // HEAD reports the length GET would send, with an empty body. Without an Origin header the
  // answer allows "*" and leaves out the credentials header, since browsers reject that pair
  // together.
  auto head = fetch(S, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), "1000");
  EXPECT_EQ(header(head, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(head, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(head, "Access-Control-Allow-Credentials"), none);
  EXPECT_EQ(head.body, "");

  struct Preflight {
    shell::Headers headers;
    std::string origin, credentials;
  };
  // Without an Origin the preflight names a default one, and a listed origin is echoed back. An
  // unlisted origin still gets 204 but neither allow header, which is what makes a browser block
  // the request.
  const std::vector<Preflight> preflights = {
      {{}, "http://localhost:3000", "true"},
      {{{"Origin", "velmora://localhost"}}, "velmora://localhost", "true"},
      {{{"Origin", "https://evil.example"}}, none, none},
  };
  for (const auto& p : preflights) {
    // The token is unknown on purpose: a preflight is answered without finding a file, where a GET
    // would give 404.
    auto r = fetch(absent, "OPTIONS", p.headers);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), p.origin);
    EXPECT_EQ(header(r, "Access-Control-Allow-Credentials"), p.credentials);
    EXPECT_EQ(header(r, "Access-Control-Max-Age"), "86400");
  }
}

}  // namespace

// The loopback media server over real HTTP on 127.0.0.1: curl against dd for
// byte ranges, raw sockets for what a browser never sends.
#include "app_core/media_server/local_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "app_core/media_server/token.h"
#include "platform/created_files.h"
#include "support/foreign_listener.h"
#include "support/loopback_http.h"
#include "support/generated_media.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

using namespace app_core;
using namespace app_core::media_server;
using test_support::http_exchange;
using test_support::LoopbackSocket;
using test_support::TempDir;
namespace fs = std::filesystem;

std::string pattern(std::size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string token_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

struct Server {
  std::shared_ptr<LocalServerData> data;
  explicit Server(HttpServerOptions http = {}) {
    LocalServerOptions options;
    options.trusted_origins = {"velmora://localhost"};
    options.http = http;
    auto started = start_local_server(options);
    if (!started) throw std::runtime_error(started.error());
    data = *started;
  }
  unsigned short port() const { return data->port; }
  HttpServer& http() const { return *std::static_pointer_cast<HttpServer>(data->serving); }
  std::string add(const fs::path& path) { return register_local_server_file(*data, path.string()); }
  std::string get(const std::string& url, const std::string& extra = "") const {
    return "GET " + url.substr(url.find("/video/")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }
};

TEST(LocalServer, StartsOnLoopbackInTheRangeAndFilesUnderFreshTokens) {
  Server s;
  EXPECT_GE(s.port(), 1024);
  TempDir dir;
  test_support::write_file(dir / "a.mp4", "x");
  std::string u1 = s.add(dir / "a.mp4"), u2 = s.add(dir / "a.mp4");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(s.port()) + "/video/";
  EXPECT_EQ(u1.substr(0, prefix.size()), prefix);
  EXPECT_NE(u1, u2);
  EXPECT_TRUE(is_token_text(token_of(u1)));
  // Version 4, RFC 4122 variant.
  std::string t = token_of(u1);
  EXPECT_EQ(t[14], '4');
  EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
  EXPECT_EQ(http_exchange(s.port(), s.get(u2))->body, "x");

  // The chosen port is free for the next start; a taken one fails with the
  // system's text.
  LocalServerOptions same;
  same.port = s.port();
  auto second = start_local_server(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("Failed to bind to 127.0.0.1:" + std::to_string(s.port()) + ": Address already in use", 0), 0u)
      << second.error();
}

// A registered address may reach another local user (a log line, a
// command line): the server answers the user's own programs only, and
// another user's, with the token, our own name and either address, reads
// nothing of the file.
TEST(LocalServer, AnotherUsersProgramReadsNothingWithTheToken) {
  Server s;
  TempDir dir;
  test_support::write_file(dir / "private.mp4", "the user's bytes");
  const std::string url = s.add(dir / "private.mp4");
  const std::string p = std::to_string(s.port());
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "from an IPv6 socket" : "from an IPv4 socket");
    test_support::ForeignClient nobody(AF_INET, s.port(),
                                       "GET " + url.substr(url.find("/video/")) + " HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                           "\r\n\r\n",
                                       mapped);
    if (!nobody.started()) GTEST_SKIP() << nobody.failure();
    std::string raw = nobody.answer();
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 403 Forbidden");
    auto a = test_support::take_answer(raw);
    ASSERT_TRUE(a) << raw;
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(raw.find("the user"), std::string::npos);
  }
  EXPECT_EQ(http_exchange(s.port(), s.get(url))->body, "the user's bytes");
}

// Every range case, fetched with curl and compared with dd of the same bytes.
// A page that rebound its own name to 127.0.0.1 would read a registered
// file through the user's browser: only our own names are served.
TEST(LocalServer, RefusesARequestForAnotherHostBeforeItServes) {
  Server s;
  TempDir dir;
  test_support::write_file(dir / "private.mp4", "the user's bytes");
  const std::string url = s.add(dir / "private.mp4");
  const std::string path = url.substr(url.find("/video/"));
  const std::string p = std::to_string(s.port());
  struct Case {
    std::string hosts;
    int status;
  } cases[] = {
      {"Host: attacker.example:" + p, 421},
      {"Host: attacker.example", 421},
      {"Host: 127.0.0.1:" + std::to_string(s.port() + 1), 421},
      {"Host: localhost.:" + p, 421},
      {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example:" + p, 421},
      {"Host: 127.0.0.1:" + p, 200},
      {"Host: localhost:" + p, 200},
      {"Host: [::1]:" + p, 200},
      {"Host: 127.0.0.1", 200},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + c.hosts);
      LoopbackSocket conn(s.port());
      // A refused request is closed without being asked to.
      const std::string close = c.status == 421 ? "" : "Connection: close\r\n";
      ASSERT_TRUE(conn.send(method + " " + path + " HTTP/1.1\r\n" + c.hosts + "\r\nRange: bytes=0-3\r\n" + close +
                            "\r\n"));
      std::string raw = conn.read_some(std::chrono::milliseconds(10000));
      auto a = test_support::take_answer(raw, method == "HEAD");
      ASSERT_TRUE(a);
      const int expected = c.status == 421 ? 421 : method == "GET" ? 206 : method == "HEAD" ? 200 : 204;
      EXPECT_EQ(a->status, expected);
      if (c.status == 421) {
        EXPECT_EQ(a->body.find("the user"), std::string::npos);
        EXPECT_TRUE(conn.closed_by_peer());
      }
    }
  }
  // The server goes on serving.
  EXPECT_EQ(http_exchange(s.port(), s.get(url))->body, "the user's bytes");
}

TEST(LocalServer, RangesMatchDdByteForByte) {
  TempDir dir;
  const std::uint64_t size = (3u << 20) + 5;  // a chunk boundary inside
  const fs::path file = dir / "clip.mp4";
  test_support::write_file(file, pattern(size));
  Server s;
  const std::string url = s.add(file);
  const std::string S = std::to_string(size);

  struct Case {
    std::string range;  // "" for no header
    int status;
    std::uint64_t skip, count;
  };
  const std::uint64_t all = size;
  const std::vector<Case> cases = {
      {"", 200, 0, all},
      {"bytes=0-", 206, 0, all},
      {"bytes=0-0", 206, 0, 1},
      {"bytes=200-299", 206, 200, 100},
      {"bytes=1048570-2097160", 206, 1048570, 2097160 - 1048570 + 1},
      {"bytes=3145000-99999999", 206, 3145000, size - 3145000},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1},
      {"bytes=-500", 206, size - 500, 500},
      {"bytes=-99999999999", 206, 0, all},
      {"bytes=0-99999999999999999999999999", 206, 0, all},
      {"bytes=", 200, 0, all},
      {"bytes=5-2", 200, 0, all},
      {"bytes=a-b", 200, 0, all},
      {"bytes=0-99,200-299", 200, 0, all},
      {"items=0-9", 200, 0, all},
      {"bytes=" + S + "-", 416, 0, 0},
      {"bytes=99999999999999999999999-", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const fs::path body = dir / "body", head = dir / "head";
    std::string cmd = "curl -s -S --max-time 20 -o '" + body.string() + "' -D '" + head.string() + "' ";
    if (!c.range.empty()) cmd += "-H 'Range: " + c.range + "' ";
    cmd += "'" + url + "' 2>&1";
    EXPECT_EQ(test_support::command_output(cmd), "");
    std::string got = test_support::read_file(body);
    std::string expected =
        c.count == 0 ? std::string()
                     : test_support::command_output("dd if='" + file.string() + "' iflag=skip_bytes,count_bytes bs=65536 skip=" +
                                  std::to_string(c.skip) + " count=" + std::to_string(c.count) + " status=none");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    std::string h = test_support::read_file(head);
    EXPECT_EQ(h.substr(9, 3), std::to_string(c.status)) << h;
    EXPECT_NE(h.find("Content-Length: " + std::to_string(got.size()) + "\r\n"), std::string::npos) << h;
    if (c.status == 206) {
      EXPECT_NE(h.find("Content-Range: bytes " + std::to_string(c.skip) + "-" + std::to_string(c.skip + c.count - 1) +
                       "/" + S + "\r\n"),
                std::string::npos)
          << h;
    } else if (c.status == 416) {
      EXPECT_NE(h.find("Content-Range: bytes */" + S + "\r\n"), std::string::npos) << h;
    } else {
      EXPECT_EQ(h.find("\r\nContent-Range:"), std::string::npos) << h;
    }
  }
}

TEST(LocalServer, HeadOptionsAndTheHeadersOfEachAnswer) {
  TempDir dir;
  test_support::write_file(dir / "a.MP4", pattern(1000));
  test_support::write_file(dir / "empty.webm", "");
  Server s;
  const std::string url = s.add(dir / "a.MP4");
  const std::string path = url.substr(url.find("/video/"));

  auto head = http_exchange(s.port(), "HEAD " + path + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get("content-length"), "1000");
  EXPECT_EQ(head->get("content-type"), "video/mp4");
  EXPECT_EQ(head->get("accept-ranges"), "bytes");
  EXPECT_EQ(head->get("cache-control"), "no-store");
  EXPECT_FALSE(head->has("content-range"));
  EXPECT_EQ(head->body, "");

  auto get = http_exchange(s.port(), s.get(url, "Range: bytes=10-19\r\n"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 206);
  EXPECT_EQ(get->get("access-control-allow-methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(get->get("access-control-allow-headers"), "Range, Content-Type");
  EXPECT_EQ(get->get("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges");

  // The preflight answers any token, registered or not.
  for (const std::string& target : {path, std::string("/video/not-a-token")}) {
    auto pre = http_exchange(s.port(), "OPTIONS " + target + " HTTP/1.1\r\nOrigin: velmora://localhost\r\n"
                                                              "Access-Control-Request-Method: GET\r\n\r\n");
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get("access-control-allow-origin"), "velmora://localhost");
    EXPECT_EQ(pre->get("access-control-allow-credentials"), "true");
    EXPECT_EQ(pre->get("access-control-max-age"), "86400");
    EXPECT_FALSE(pre->has("content-type"));
  }

  // An empty file: whole with no range, unsatisfiable with any.
  const std::string empty = s.add(dir / "empty.webm");
  auto e = http_exchange(s.port(), s.get(empty));
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->get("content-length"), "0");
  auto e416 = http_exchange(s.port(), s.get(empty, "Range: bytes=0-\r\n"));
  EXPECT_EQ(e416->status, 416);
  EXPECT_EQ(e416->get("content-range"), "bytes */0");
}

TEST(LocalServer, EchoesOnlyTrustedOriginsWithCredentials) {
  TempDir dir;
  test_support::write_file(dir / "a.mp4", "abc");
  Server s;
  const std::string url = s.add(dir / "a.mp4");
  struct Case {
    std::string origin_line;
    std::optional<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"", "http://localhost:3000"},
      {"Origin: velmora://localhost\r\n", "velmora://localhost"},
      {"Origin: http://localhost:3000\r\n", "http://localhost:3000"},
      {"Origin: https://evil.example\r\n", std::nullopt},
      {"Origin: null\r\n", std::nullopt},
      {"Origin: \x01\r\n", "http://localhost:3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin_line);
    auto a = http_exchange(s.port(), s.get(url, c.origin_line));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "abc");  // the bytes are served either way
    if (c.allowed) {
      EXPECT_EQ(a->get("access-control-allow-origin"), *c.allowed);
      EXPECT_EQ(a->get("access-control-allow-credentials"), "true");
    } else {
      EXPECT_FALSE(a->has("access-control-allow-origin"));
      EXPECT_FALSE(a->has("access-control-allow-credentials"));
    }
  }
}

TEST(LocalServer, ServesOnlyRegisteredRegularFiles) {
  TempDir dir;
  test_support::write_file(dir / "secret.txt", "secret");
  test_support::write_file(dir / "gone.mp4", "soon gone");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  Server s;
  const std::string gone = s.add(dir / "gone.mp4");
  const std::string folder = s.add(dir / "folder");
  const std::string pipe = s.add(dir / "pipe.mp4");
  fs::remove(dir / "gone.mp4");
  const std::string secret = (dir / "secret.txt").string();

  struct Case {
    std::string request;
    int status;
    std::string body;  // prefix
  };
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; };
  auto head = [](const std::string& target) { return "HEAD " + target + " HTTP/1.1\r\n\r\n"; };
  auto path_of = [](const std::string& url) { return url.substr(url.find("/video/")); };
  const std::vector<Case> cases = {
      {get("/video/" + new_token()), 404, "Not Found"},
      {get("/video/../../.." + secret), 404, "Not Found"},
      {get("/video/..%2f..%2f" + secret), 404, "Not Found"},
      {get("/video/" + token_of(gone) + "/"), 404, "Not Found"},
      {get("/video/" + token_of(gone) + "/x"), 404, "Not Found"},
      {get("/video/"), 404, "Not Found"},
      {get(secret), 404, "Not Found"},
      {get("/"), 404, "Not Found"},
      {"DELETE " + path_of(gone) + " HTTP/1.1\r\n\r\n", 405, "Method Not Allowed"},
      {get(path_of(gone)), 500, "Error: No such file or directory (os error 2)"},
      {get(path_of(folder)), 500, "Error: Is a directory (os error 21)"},
      {get(path_of(pipe)), 500, "Error: Not a regular file"},
      {"GARBAGE\r\n\r\n", 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = http_exchange(s.port(), c.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body.substr(0, c.body.size()), c.body);
    EXPECT_EQ(a->get("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(a->has("access-control-allow-origin"));
  }
  auto h = http_exchange(s.port(), head(path_of(gone)), true);
  EXPECT_EQ(h->status, 500);
  // The query after the token is not part of it.
  test_support::write_file(dir / "q.mp4", "q");
  const std::string q = s.add(dir / "q.mp4");
  EXPECT_EQ(http_exchange(s.port(), get(path_of(q) + "?t=1"))->body, "q");
}

// What another local user may do with a file the user registered from a
// folder they share (sticky, as /tmp is): re-point a link of theirs at a
// file of the user's they cannot read, or put another file in its place.
// The address serves the file that was registered or nothing.
TEST(LocalServer, ServesOnlyTheFileThatWasRegistered) {
  const bool other_user = test_support::other_user_unavailable().empty();
  test_support::PassableDir dir;
  ASSERT_FALSE(platform::make_folders(dir / "mine"));
  test_support::write_file(dir / "mine/private.mp4", "the user's private bytes");
  ASSERT_EQ(::chmod((dir / "mine/private.mp4").c_str(), 0600), 0);
  fs::create_directory(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  // Theirs, so the system lets this user follow their links there.
  if (other_user) {
    ASSERT_EQ(::chown((dir / "shared").c_str(), test_support::kOtherUid, test_support::kOtherUid), 0);
  }
  const std::string shared = (dir / "shared").string();
  // The other user's shell (this process's when there is none here).
  auto as_other = [&](const std::string& script) {
    std::vector<std::string> argv = {"sh", "-c", "cd " + shared + " && " + script};
    auto run = other_user ? test_support::run_as_other_user(argv)
                          : *platform::run_captured(argv, {}, std::chrono::seconds(60));
    ASSERT_EQ(run.status.code, 0) << run.stderr_text;
  };
  as_other("printf 'their bytes' > theirs.mp4 && ln -s theirs.mp4 link.mp4 && printf 'first' > swapped.mp4");
  Server s;
  const std::string link = s.add(dir / "shared/link.mp4");
  const std::string swapped = s.add(dir / "shared/swapped.mp4");
  auto get = [&](const std::string& url, const char* method = "GET") {
    return http_exchange(s.port(), std::string(method) + " " + url.substr(url.find("/video/")) + " HTTP/1.1\r\n\r\n",
                         std::string_view(method) == "HEAD");
  };
  ASSERT_EQ(get(link)->body, "their bytes");
  ASSERT_EQ(get(swapped)->body, "first");

  as_other("ln -sfn " + (dir / "mine/private.mp4").string() + " link.mp4 && printf 'second' > new.mp4 && mv new.mp4 swapped.mp4");
  for (const auto& url : {link, swapped}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + url);
      auto answer = get(url, method);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 404);
      EXPECT_EQ(answer->body.find("private"), std::string::npos);
      EXPECT_EQ(answer->body.find("second"), std::string::npos);
    }
  }
  // The registered file itself, changed in place, is still the one served.
  const std::string own = s.add(dir / "mine/private.mp4");
  test_support::write_file(dir / "mine/private.mp4", "rewritten in place");
  EXPECT_EQ(get(own)->body, "rewritten in place");
}

TEST(LocalServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsWithBodies) {
  TempDir dir;
  test_support::write_file(dir / "a.mp4", "0123456789");
  Server s;
  const std::string path = s.add(dir / "a.mp4").substr(std::string("http://127.0.0.1:").size());
  const std::string target = path.substr(path.find('/'));
  LoopbackSocket c(s.port());
  ASSERT_TRUE(c.connected());
  // A GET with a small body, then two more requests in the same write.
  ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nContent-Length: 5\r\nRange: bytes=0-1\r\n\r\nhello"
                     "GET " + target + " HTTP/1.1\r\nRange: bytes=-2\r\n\r\n"
                     "HEAD " + target + " HTTP/1.1\r\n\r\n"));
  std::string raw;
  std::optional<test_support::HttpAnswer> a, b, h;
  for (int i = 0; i < 100 && !h; ++i) {
    raw += c.read_some(std::chrono::milliseconds(100));
    std::string copy = raw;
    a = test_support::take_answer(copy);
    b = a ? test_support::take_answer(copy) : std::nullopt;
    h = b ? test_support::take_answer(copy, true) : std::nullopt;
  }
  ASSERT_TRUE(h);
  EXPECT_EQ(a->body, "01");
  EXPECT_EQ(b->body, "89");
  EXPECT_EQ(h->get("content-length"), "10");
  EXPECT_FALSE(c.closed_by_peer());

  // A chunked body is not read: the answer comes, then the connection ends.
  LoopbackSocket d(s.port());
  ASSERT_TRUE(d.send("GET " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  std::string rest = d.read_some(std::chrono::milliseconds(5000));
  auto answer = test_support::take_answer(rest);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "0123456789");
  EXPECT_EQ(answer->get("connection"), "close");
  EXPECT_TRUE(d.closed_by_peer());

  // HTTP/1.0 closes unless asked to keep alive.
  LoopbackSocket e(s.port());
  ASSERT_TRUE(e.send("GET " + target + " HTTP/1.0\r\n\r\n"));
  e.read_some(std::chrono::milliseconds(5000));
  EXPECT_TRUE(e.closed_by_peer());
}

TEST(LocalServer, ClosesSlowHeadsAndIdleConnections) {
  HttpServerOptions http;
  http.head_timeout = std::chrono::milliseconds(400);
  http.idle_timeout = std::chrono::milliseconds(300);
  Server s(http);
  TempDir dir;
  test_support::write_file(dir / "a.mp4", "abc");
  const std::string url = s.add(dir / "a.mp4");

  // One byte every 100 ms never completes the head: the server ends it.
  LoopbackSocket slow(s.port());
  const std::string request = s.get(url);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < request.size() - 2 && !closed; ++i) {
    if (!slow.send(request.substr(i, 1))) break;
    closed = slow.peer_closes_within(std::chrono::milliseconds(100));
  }
  if (!closed) closed = slow.peer_closes_within(std::chrono::milliseconds(2000));
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A connection that sends nothing, and one idle after an answer.
  LoopbackSocket silent(s.port());
  EXPECT_TRUE(silent.peer_closes_within(std::chrono::milliseconds(3000)));
  LoopbackSocket idle(s.port());
  ASSERT_TRUE(idle.send(request));
  std::string raw = idle.read_some(std::chrono::milliseconds(3000));
  EXPECT_NE(raw.find("abc"), std::string::npos);
  EXPECT_TRUE(idle.closed_by_peer());

  // A head beyond the size limit.
  auto big = http_exchange(s.port(), "GET /video/x HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
}

TEST(LocalServer, EndsTheAnswerWhenTheFileShrinksMidStream) {
  TempDir dir;
  const std::size_t size = 32u << 20;
  const std::string data = pattern(size, 3);
  const fs::path file = dir / "long.mp4";
  test_support::write_file(file, data);  // there at registration: that file is served
  Server s;
  const std::string url = s.add(file);

  // Cut to an end inside a page, several times: the tail of that page is
  // zeroed by the cut, and no zero the file never held may reach the peer.
  for (const std::size_t cut : {(2u << 20) + 1000, (3u << 20) + 4095, (1u << 20) + 1}) {
    SCOPED_TRACE(cut);
    test_support::write_file(file, data);
    test_support::LoopbackSocket c(s.port());
    int small = 64 * 1024;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c.send(s.get(url)));
    std::string raw = c.read_some(std::chrono::milliseconds(5000), 1u << 19);
    ASSERT_TRUE(::truncate(file.c_str(), static_cast<off_t>(cut)) == 0);
    raw += c.read_some(std::chrono::milliseconds(5000));
    EXPECT_TRUE(c.closed_by_peer());
    auto a = test_support::take_answer(raw);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->get("content-length"), std::to_string(size));
    EXPECT_GE(a->body.size(), cut);
    EXPECT_LT(a->body.size(), size);
    EXPECT_TRUE(a->body == data.substr(0, a->body.size()));

    // The server goes on serving.
    auto again = http_exchange(s.port(), s.get(url));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.size(), cut);
  }

  // A file removed while it streams is sent whole from the open file.
  test_support::write_file(file, data);
  test_support::LoopbackSocket d(s.port());
  ASSERT_TRUE(d.send(s.get(url)));
  std::string first = d.read_some(std::chrono::milliseconds(5000), 1u << 16);
  fs::remove(file);
  for (;;) {
    auto end = first.find("\r\n\r\n");
    if (end != std::string::npos && first.size() - end - 4 >= size) break;
    std::size_t missing = end == std::string::npos ? 1 : size - (first.size() - end - 4);
    std::string more = d.read_some(std::chrono::milliseconds(5000), missing);
    if (more.empty()) break;
    first += more;
  }
  auto whole = test_support::take_answer(first);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), size);
}

// Idle peers cannot take the process's descriptors: with a low descriptor
// limit the server takes a quarter of it at most, so files still open, and
// once it is near that many it closes idle connections within seconds, so a
// new peer is served again.
TEST(LocalServer, IdlePeersLeaveDescriptorsAndSlotsForOthers) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    Server s;  // the default limit, worked out from the descriptor limit
    TempDir dir;
    test_support::write_file(dir / "a.mp4", "abc");
    const std::string url = s.add(dir / "a.mp4");
    std::vector<std::unique_ptr<LoopbackSocket>> idle;
    for (int i = 0; i < 300; ++i) {
      try {
        idle.push_back(std::make_unique<LoopbackSocket>(s.port()));
      } catch (const std::exception&) {
        break;  // our own side ran out first
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(s.http().open_connections(), 128u);
    // Descriptors are left for the rest of the program.
    std::vector<int> files;
    for (int i = 0; i < 32; ++i) files.push_back(::open((dir / "a.mp4").c_str(), O_RDONLY | O_CLOEXEC));
    for (int fd : files) {
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    }
    // The idle ones are closed soon, and a new peer is served.
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
      auto a = http_exchange(s.port(), s.get(url));
      served = a && a->status == 200 && a->body == "abc";
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
  }
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Ten thousand connections at once: those beyond the limit are answered 503
// and closed, nothing crashes, and the server serves again afterwards.
TEST(LocalServer, RefusesConnectionsBeyondItsLimitUnderAFlood) {
  constexpr std::size_t kFlood = 10000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kFlood + 2000)
    GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is below the flood";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kFlood + 4000 : limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  HttpServerOptions http;
  http.max_connections = 256;
  Server s(http);
  TempDir dir;
  test_support::write_file(dir / "a.mp4", "abc");
  const std::string url = s.add(dir / "a.mp4");
  {
    std::vector<std::unique_ptr<LoopbackSocket>> flood;
    flood.reserve(kFlood);
    // The first asks at once; the rest send nothing. (An idle one among the
    // first would be closed 2 s after the server filled up, by design, so
    // the first cannot wait for the flood before it asks.)
    flood.push_back(std::make_unique<LoopbackSocket>(s.port()));
    ASSERT_TRUE(flood.front()->send(s.get(url)));
    for (std::size_t i = 1; i < kFlood; ++i) flood.push_back(std::make_unique<LoopbackSocket>(s.port()));
    std::size_t connected = 0;
    for (auto& c : flood) connected += c->connected() ? 1 : 0;
    EXPECT_EQ(connected, kFlood);
    EXPECT_LE(s.http().open_connections(), 256u);
    // One of the last is refused with 503; the first is served. The limits
    // only bound a hang.
    std::string refused = flood.back()->read_some(std::chrono::seconds(60), 12);
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
    std::string served = flood.front()->read_some(std::chrono::seconds(60), 12);
    EXPECT_EQ(served.substr(0, 12), "HTTP/1.1 200") << served;
  }
  // Once the flood is gone the server takes connections again.
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    auto a = http_exchange(s.port(), s.get(url));
    back = a && a->status == 200 && a->body == "abc";
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

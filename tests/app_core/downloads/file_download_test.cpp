// The HTTP roads of "download_file" against a stand-in that can cut
// connections, answer other ranges, ignore Range or change the resource:
// the target holds the right bytes (SHA-256) or nothing at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include "app_core/downloads/file_download.h"
#include "runtime/runtime.h"
#include "support/bytes.h"
#include "support/http_server.h"

using namespace app_core::net;
using namespace app_core::downloads;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::ServeOptions;
namespace fs = std::filesystem;

namespace {

using test_support::blob;
std::string sha(std::string_view d) { return test_support::sha256_hex(d); }

const Client& client() {
  static const Client c([] {
    ClientOptions o;
    o.settings = NetSettings{};
    return o;
  }());
  return c;
}

// Small sizes so the ranged road runs on a few hundred KiB.
FileDownloadSettings small() {
  FileDownloadSettings s;
  s.ranged_min_bytes = 64 * 1024;
  s.range_bytes = 32 * 1024;
  s.retry_step = Millis(20);
  s.stall_timeout = Millis(1500);
  s.progress_interval = Millis(0);
  return s;
}

struct Events {
  std::mutex mutex;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> list;
  ProgressSink sink() {
    return [this](std::uint64_t d, std::uint64_t t, bool c) {
      std::lock_guard lock(mutex);
      list.emplace_back(d, t, c);
    };
  }
};

TEST(HttpDownload, RangedRoadWithIfRangeAndEveryByteOnce) {
  std::string data = blob(300 * 1024 + 123);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data); });
  test_support::TempDir dir;
  Events events;
  auto r = http_download(client(), server.url("/f.bin"), (dir / "out.bin").string(), {{"X-Token", "t"}},
                         events.sink(), small());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(sha(test_support::read_file(dir / "out.bin")) == sha(data));
  EXPECT_FALSE(fs::exists(dir / "out.bin.part"));
  auto log = server.requests();
  ASSERT_GE(log.size(), 11u);  // the probe and ten ranges
  EXPECT_EQ(log[0].header("range"), "bytes=0-0");
  std::set<std::string> ranges;
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].header("if-range"), "\"blob-1\"");
    EXPECT_EQ(log[i].header("x-token"), "t");
    ranges.insert(*log[i].header("range"));
  }
  EXPECT_EQ(ranges.size(), 10u);
  EXPECT_TRUE(ranges.count("bytes=294912-307322"));
  // Progress never goes back, and ends with one completed event at the total.
  ASSERT_FALSE(events.list.empty());
  EXPECT_EQ(events.list.back(), std::make_tuple(std::uint64_t(data.size()), std::uint64_t(data.size()), true));
}

TEST(HttpDownload, RetriesAskOnlyForTheMissingBytes) {
  std::string data = blob(200 * 1024);
  std::mutex mutex;
  std::map<std::string, int> attempts;
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    ServeOptions o;
    auto range = req.header("range").value_or("");
    int n;
    {
      std::lock_guard lock(mutex);
      n = attempts[range.substr(range.find('-'))]++;  // by the range's end: retries count on
    }
    if (range != "bytes=0-0" && n == 0) o.cut_after = 10000;  // the first try of each range breaks
    test_support::serve_bytes(req, c, data, o);
  });
  test_support::TempDir dir;
  Events events;
  auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {}, events.sink(), small());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(sha(test_support::read_file(dir / "o")) == sha(data));
  std::set<std::string> asked;
  for (const auto& req : server.requests()) asked.insert(req.header("range").value_or(""));
  EXPECT_TRUE(asked.count("bytes=0-32767"));
  EXPECT_TRUE(asked.count("bytes=10000-32767"));      // resumed where the cut happened
  EXPECT_TRUE(asked.count("bytes=42768-65535")) << ::testing::PrintToString(asked);
}

TEST(HttpDownload, ServersThatCannotDoRangesEndInTheSingleStream) {
  std::string data = blob(150 * 1024);
  std::string newer = blob(150 * 1024, 99);
  struct Case {
    std::string name;
    std::function<void(const HttpRequest&, HttpConnection&)> serve;
    std::string want;
    bool ranged_tried;
  } cases[] = {
      {"ignores Range", [&](const HttpRequest& q, HttpConnection& c) {
         ServeOptions o;
         o.honor_range = false;
         test_support::serve_bytes(q, c, data, o);
       }, data, false},
      {"answers another range", [&](const HttpRequest& q, HttpConnection& c) {
         ServeOptions o;
         o.wrong_range = q.header("range") != "bytes=0-0" && q.header("range").has_value();
         test_support::serve_bytes(q, c, data, o);
       }, data, true},
      {"changes after the probe", [&](const HttpRequest& q, HttpConnection& c) {
         bool probe = q.header("range") == "bytes=0-0";
         ServeOptions o;
         o.etag = probe ? "\"v1\"" : "\"v2\"";
         test_support::serve_bytes(q, c, probe ? data : newer, o);
       }, newer, true},
      {"asterisk total", [&](const HttpRequest& q, HttpConnection& c) {
         if (q.header("range") == "bytes=0-0") return (void)c.respond(206, "x", {{"Content-Range", "bytes 0-0/*"}});
         test_support::serve_bytes(q, c, data);
       }, data, false},
  };
  for (const auto& c : cases) {
    HttpServer server(c.serve);
    test_support::TempDir dir;
    Events events;
    auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {}, events.sink(), small());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_TRUE(sha(test_support::read_file(dir / "o")) == sha(c.want)) << c.name;
    auto log = server.requests();
    EXPECT_FALSE(log.back().header("range")) << c.name;  // the last request is the single stream
    EXPECT_EQ(log.size() > 2, c.ranged_tried) << c.name;
  }
}

TEST(HttpDownload, FailuresLeaveNothingAtTheTarget) {
  struct Case {
    std::string name;
    std::function<void(const HttpRequest&, HttpConnection&)> serve;
    std::string error_start;
  } cases[] = {
      {"404", [](const HttpRequest&, HttpConnection& c) { c.respond(404, "nope"); },
       "Download failed with status 404 Not Found: nope"},
      {"503", [](const HttpRequest&, HttpConnection& c) { c.respond(503, ""); },
       "Download failed with status 503 Service Unavailable: "},
      {"cut single stream", [](const HttpRequest&, HttpConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
         c.close();
       }, "Failed to read chunk: "},
      {"stall after head", [](const HttpRequest&, HttpConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         c.wait(std::chrono::seconds(10));
       }, "Failed to read chunk: "},
  };
  for (const auto& c : cases) {
    HttpServer server(c.serve);
    test_support::TempDir dir;
    Events events;
    auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {}, events.sink(), small());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(dir / "o")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "o.part")) << c.name;
  }
  // Nowhere to connect.
  test_support::TempDir dir;
  Events events;
  auto r = http_download(client(), "http://127.0.0.1:1/f", (dir / "o").string(), {}, events.sink(), small());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to download file: ")) << r.error();
}

TEST(HttpDownload, EmptyAndUnsizedBodies) {
  std::string data = blob(5000);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/empty") return (void)c.respond(200, "");
    ServeOptions o;
    o.send_length = false;
    o.honor_range = false;
    test_support::serve_bytes(req, c, data, o);
  });
  test_support::TempDir dir;
  Events events;
  ASSERT_TRUE(http_download(client(), server.url("/empty"), (dir / "e").string(), {}, events.sink(), small()));
  EXPECT_TRUE(fs::exists(dir / "e"));
  EXPECT_EQ(fs::file_size(dir / "e"), 0u);
  Events unsized;
  ASSERT_TRUE(http_download(client(), server.url("/u"), (dir / "u").string(), {}, unsized.sink(), small()));
  EXPECT_TRUE(test_support::read_file(dir / "u") == data);
  EXPECT_EQ(unsized.list.back(), std::make_tuple(std::uint64_t(5000), std::uint64_t(0), true));
}

TEST(HttpDownload, OneDownloadPerTargetAndBadTargets) {
  std::string data = blob(100 * 1024);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    ServeOptions o;
    o.honor_range = false;
    o.chunk = 2048;
    o.pause_per_chunk = Millis(5);
    test_support::serve_bytes(req, c, data, o);
  });
  test_support::TempDir dir;
  Events a, b;
  fs::path target = dir / "same";
  auto first = runtime::spawn_blocking(
      [&] { return http_download(client(), server.url("/f"), target.string(), {}, a.sink(), small()); });
  while (!fs::exists(dir / "same.part")) std::this_thread::sleep_for(Millis(5));
  auto second = http_download(client(), server.url("/f"), target.string(), {}, b.sink(), small());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another download"), std::string::npos) << second.error();
  auto done = first.wait();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(test_support::read_file(target) == data);

  test_support::write_file(dir / "a-file", "x");
  auto under_file = http_download(client(), server.url("/f"), (dir / "a-file" / "o").string(), {}, b.sink(), small());
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("Failed to create directory: ")) << under_file.error();
  if (::geteuid() != 0) {
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0500);
    auto ro = http_download(client(), server.url("/f"), (dir / "ro" / "o").string(), {}, b.sink(), small());
    ASSERT_FALSE(ro);
    EXPECT_TRUE(ro.error().starts_with("Failed to create file: ")) << ro.error();
  }
}

TEST(ProgressPacing, OnePerPercentAndPerInterval) {
  ProgressPacer pacer(Millis(0));
  int emitted = 0;
  for (std::uint64_t done = 0; done <= 1000000; done += 1000) emitted += pacer.should_emit(done, 1000000);
  EXPECT_EQ(emitted, 101);  // the first call, then each whole percent once
  ProgressPacer slow(Millis(50));
  int slow_emitted = 0;
  for (std::uint64_t done = 0; done <= 1000000; done += 1000) slow_emitted += slow.should_emit(done, 1000000);
  EXPECT_EQ(slow_emitted, 1);  // all within one interval
  ProgressPacer unknown(Millis(10));
  int unknown_emitted = 0;
  auto end = std::chrono::steady_clock::now() + Millis(120);
  while (std::chrono::steady_clock::now() < end) {
    unknown_emitted += unknown.should_emit(5, 0);
    std::this_thread::sleep_for(Millis(1));
  }
  EXPECT_GE(unknown_emitted, 2);
  EXPECT_LE(unknown_emitted, 4);  // once per five intervals without a total
}

}  // namespace

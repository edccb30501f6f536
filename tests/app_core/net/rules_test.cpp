// Pure rules of the network commands: short-link answers, content types by
// extension, cookie selection, upload progress pacing; and the hub race
// against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "app_core/net/cookies.h"
#include "app_core/net/hf_mirror.h"
#include "app_core/net/short_links.h"
#include "app_core/net/upload.h"
#include "app_core/r2_upload/upload.h"
#include "support/http_server.h"

using namespace app_core::net;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;

namespace {

TEST(ShortLinks, NormalizeExpandedUrl) {
  const std::string login = "https://www.xiaohongshu.com/login";
  struct Case {
    std::string final_url;
    std::optional<std::string> location;
    std::string want;
  } cases[] = {
      {"HTTPS://Example.COM:443/a", std::nullopt, "https://example.com/a"},
      {"not a url", std::nullopt, "not a url"},
      {"https://www.xiaohongshu.com/explore/n1//", "/login?redirectPath=%2Fexplore%2Fother", 
       "https://www.xiaohongshu.com/explore/n1//"},
      // A relative Location to the login page: the note it hides, on the base URL.
      {"https://xhs.example/a", "https://www.xiaohongshu.com/login?redirectPath=%2Fexplore%2Fn2%3Fq%3D%2B", 
       "https://www.xiaohongshu.com/explore/n2?q=+"},
      {"https://sub.xiaohongshu.com/x", "/login?redirect=%2Fdiscovery%2Fitem%2Fz",
       "https://www.xiaohongshu.com/discovery/item/z"},
      // A target on another site, or the login page again: not unwrapped.
      {"https://sub.xiaohongshu.com/x", "/login?redirectPath=https%3A%2F%2Fevil.example%2Fexplore%2Fn",
       "https://sub.xiaohongshu.com/x"},
      {"https://sub.xiaohongshu.com/x", "/login?redirectPath=%2Flogin", "https://sub.xiaohongshu.com/x"},
      // Only the first matching pair counts; another letter case is no match.
      {"https://sub.xiaohongshu.com/x", "/login?redirectPath=%2Flogin&redirect=%2Fexplore%2Fn",
       "https://sub.xiaohongshu.com/x"},
      {"https://sub.xiaohongshu.com/x", "/login?RedirectPath=%2Fexplore%2Fn", "https://sub.xiaohongshu.com/x"},
      // Fragment dropped; empty query kept as "?"; other sub-domains land on the base host.
      {"https://a.example/", "https://m.xiaohongshu.com/login?redirectPath=https%3A%2F%2Fm.xiaohongshu.com%2Fexplore%2Fn%3F%23frag",
       "https://www.xiaohongshu.com/explore/n?"},
      // The login URL itself, answered without a redirect.
      {login + "?redirectPath=%2Fexplore%2Fn9", std::nullopt, "https://www.xiaohongshu.com/explore/n9"},
      // A Location that is an ordinary page is dropped.
      {"https://a.example/x", "/elsewhere", "https://a.example/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_expanded_url(c.final_url, c.location), c.want) << c.final_url;
}

TEST(Upload, MimeTypeForPath) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"Talk.MP3", "audio/mpeg"},   {"/x/clip.Mov", "video/quicktime"}, {"sub.ASS", "text/plain"},
      {"movie.mkv", "application/octet-stream"}, {"README", "application/octet-stream"},
      {".srt", "application/octet-stream"}, {"media.old/track", "application/octet-stream"},
      {"C:\\dir\\a.WEBP", "image/webp"}, {"a.tar.gz", "application/octet-stream"}, {"x.", "application/octet-stream"},
      {"v.mpga", "audio/mpeg"}, {"s.srt", "application/x-subrip"}, {"\xC3\x89.PNG", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

TEST(Cookies, HeaderTakesTheSiteAndItsParentsOnly) {
  std::string file =
      "# comment\n"
      "\n"
      ".example.com\tTRUE\t/\tFALSE\t0\tparent\t1\n"
      "api.example.com\tFALSE\t/\tFALSE\t0\texact\t2\r\n"
      "EXAMPLE.COM\tFALSE\t/\tFALSE\t0\tbare\t3\n"
      "badexample.com\tTRUE\t/\tFALSE\t0\tsubstring\t4\n"
      ".api.example.com.evil\tTRUE\t/\tFALSE\t0\tsuffix\t5\n"
      "deep.api.example.com\tTRUE\t/\tFALSE\t0\tchild\t6\n"
      "example.com\tTRUE\t/\tFALSE\t0\t\tnoname\n"
      "example.com\tTRUE\t/\tFALSE\t0\tshort\n";
  EXPECT_EQ(cookie_header_for_domain(file, "api.example.com"), "parent=1; exact=2; bare=3");
  EXPECT_EQ(cookie_header_for_domain(file, "API.Example.com."), "parent=1; exact=2; bare=3");
  EXPECT_EQ(cookie_header_for_domain(file, "other.org"), "");
  EXPECT_EQ(cookie_header_for_domain("# only comments\n#x\n", "example.com"), "");
}

TEST(UploadProgress, PacingByCountAndWallClock) {
  struct Step {
    std::uint64_t clock, bytes;
    bool emits;
  };
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<Step> steps;
  } cases[] = {
      {"fast pieces: first and last", 10000, {{1000, 4096, true}, {1050, 4096, false}, {1100, 1808, true}}},
      {"slow pieces: every 200 ms", 20000, {{1000, 4096, true}, {1199, 4096, false}, {1200, 4096, true}, {1300, 4096, false}}},
      {"clock set back", 20000, {{5000, 4096, true}, {100, 4096, false}, {5199, 4096, false}, {5200, 4096, true}}},
      {"clock back, total still emits", 8192, {{5000, 4096, true}, {100, 4096, true}}},
      {"growing file: past the total every piece", 4096, {{1000, 4096, true}, {1001, 10, true}, {1002, 10, true}}},
  };
  for (const auto& c : cases) {
    std::uint64_t now = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
    app_core::r2_upload::UploadProgressTracker tracker(
        c.total, [&](std::uint64_t up, std::uint64_t total) { events.emplace_back(up, total); }, [&] { return now; });
    std::uint64_t count = 0;
    for (const auto& s : c.steps) {
      now = s.clock;
      count += s.bytes;
      std::size_t before = events.size();
      tracker.count_upload_chunk(s.bytes);
      EXPECT_EQ(events.size() > before, s.emits) << c.name << " at " << count;
      if (events.size() > before) {
        EXPECT_EQ(events.back(), std::make_pair(count, c.total)) << c.name;
      }
    }
  }
}

// ---- the hub race ----

std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(test_support::unused_port()); }

TEST(HubRace, FirstAnswerWinsFailuresAreSkipped) {
  // The slow answers come seconds after the quick ones and the race's limit
  // is the case's own, so no case depends on how fast this machine is.
  HttpServer late([](const HttpRequest&, HttpConnection& c) {
    c.wait(std::chrono::milliseconds(800));
    c.respond(200, "");
  });
  HttpServer slow([](const HttpRequest&, HttpConnection& c) {
    if (c.wait(std::chrono::seconds(20))) c.respond(200, "");
  });
  HttpServer quick_error([](const HttpRequest& req, HttpConnection& c) {
    EXPECT_EQ(req.method, "HEAD");
    EXPECT_EQ(req.path, "/");
    c.respond(503, "");
  });
  HttpServer stalls([](const HttpRequest&, HttpConnection& c) { c.wait(std::chrono::seconds(60)); });
  std::string refused = closed_port_url();
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string want;
    milliseconds limit;
    milliseconds at_most;  // well before the slow answer or the limit the case must not wait for
  } cases[] = {
      {"an error status still wins", {quick_error.origin(), slow.origin()}, quick_error.origin(), milliseconds(60000),
       milliseconds(15000)},
      {"the mirror wins when the hub is refused", {refused, late.origin()}, late.origin(), milliseconds(60000),
       milliseconds(30000)},
      {"a stalled hub loses without waiting", {stalls.origin(), quick_error.origin()}, quick_error.origin(),
       milliseconds(60000), milliseconds(30000)},
      {"nothing answers: the hub", {refused, stalls.origin()}, refused, milliseconds(1500), milliseconds(30000)},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app_core::hf_mirror::race_endpoints(c.candidates, c.limit), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.at_most) << c.name;
  }
}

TEST(HubRace, OneRacePerProcessForConcurrentCallers) {
  std::atomic<int> probes{0};
  HttpServer hub([&](const HttpRequest&, HttpConnection& c) {
    ++probes;
    c.wait(std::chrono::milliseconds(100));
    c.respond(200, "");
  });
  ::setenv("VELMORA_HF_HUB_URL", (hub.origin() + "/").c_str(), 1);
  ::setenv("VELMORA_HF_MIRROR_URL", closed_port_url().c_str(), 1);
  std::vector<std::string> answers(4);
  std::vector<std::thread> callers;
  for (auto& a : answers) callers.emplace_back([&a] { a = app_core::hf_mirror::race_hf_endpoint(); });
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, hub.origin());  // no trailing slash
  EXPECT_EQ(app_core::hf_mirror::race_hf_endpoint(), hub.origin());
  EXPECT_EQ(probes.load(), 1);
  ::unsetenv("VELMORA_HF_HUB_URL");
  ::unsetenv("VELMORA_HF_MIRROR_URL");
}

}  // namespace

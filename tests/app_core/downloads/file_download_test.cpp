// The HTTP roads of "download_file" against a stand-in that can cut
// connections, answer other ranges, ignore Range or change the resource:
// the target holds the right bytes (SHA-256) or nothing at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "app_core/downloads/file_download.h"
#include "app_core/net/content_range.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/bytes.h"
#include "support/deflated.h"
#include "support/http_server.h"
#include "support/resume_cases.h"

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

// One client serves the whole test program. It is built on the first call, and C++ initialises a
// function-local static exactly once even when two threads arrive together, as they can in the
// test that runs two downloads at once.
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
  // With these values a 150 KiB body splits into five ranges: four of 32 KiB and one of 22 KiB.
  // The byte offsets and request counts expected below follow from range_bytes, so changing it
  // means recomputing them. The stall timeout must stay shorter than the ten seconds a stalling
  // server below waits, so that the client is the one to give up.
  FileDownloadSettings s;
  s.ranged_min_bytes = 64 * 1024;
  s.range_bytes = 32 * 1024;
  s.retry_step = Millis(20);
  s.stall_timeout = Millis(1500);
  s.progress_interval = Millis(0);
  return s;
}

// Records progress events as (done, total, completed) in the order they arrive. The mutex covers
// calls from different threads; the tests read the list without it, which holds only because they
// do so after the download has returned.
struct Events {
  std::mutex mutex;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> list;
  // The returned callback keeps a pointer to this object, so the Events must outlive the download
  // it is passed to.
  ProgressSink sink() {
    return [this](std::uint64_t d, std::uint64_t t, bool c) {
      std::lock_guard lock(mutex);
      list.emplace_back(d, t, c);
    };
  }
};

TEST(HttpDownload, RangedRoadWithIfRangeAndEveryByteOnce) {
  // That is 307323 bytes: nine full ranges reach offset 294912 and a tenth holds the remaining
  // 12411. The odd 123 bytes keep the end of the file off any range boundary.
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
  // A lower bound, because a repeated request would add to the log. It is an assertion that stops
  // the test, since log[0] is read next.
  ASSERT_GE(log.size(), 11u);  // the probe and ten ranges
  EXPECT_EQ(log[0].header("range"), "bytes=0-0");
  // A set, so that a range asked for twice counts once, while a range resumed part-way would
  // appear as an extra entry and break the count of ten.
  std::set<std::string> ranges;
  for (std::size_t i = 1; i < log.size(); ++i) {
    // The tag learned from the probe has to come back with each range; it lets the server answer
    // with the whole file instead of a piece if the resource has changed since.
    EXPECT_EQ(log[i].header("if-range"), "\"blob-1\"");
    EXPECT_EQ(log[i].header("x-token"), "t");
    ranges.insert(*log[i].header("range"));
  }
  EXPECT_EQ(ranges.size(), 10u);
  // The last range is clipped to the file: it ends at 307322, one less than the size, because both
  // ends of an HTTP byte range are inclusive.
  EXPECT_TRUE(ranges.count("bytes=294912-307322"));
  // Progress never goes back, and ends with one completed event at the total.
  ASSERT_FALSE(events.list.empty());
  EXPECT_EQ(events.list.back(), std::make_tuple(std::uint64_t(data.size()), std::uint64_t(data.size()), true));
}

TEST(HttpDownload, RetriesAskOnlyForTheMissingBytes) {
  // 204800 bytes make seven ranges. The last one, 196608-204799, holds only 8192 bytes, so the cut
  // after 10000 bytes lies beyond its end.
  std::string data = blob(200 * 1024);
  std::mutex mutex;
  std::map<std::string, int> attempts;
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    ServeOptions o;
    auto range = req.header("range").value_or("");
    int n;
    {
      std::lock_guard lock(mutex);
      // The key is the text from the dash on. "bytes=0-32767" and its resumed form
      // "bytes=10000-32767" both give "-32767", so the second counts as the next try of the first
      // and is served in full.
      n = attempts[range.substr(range.find('-'))]++;  // by the range's end: retries count on
    }
    // The probe is spared, because without its answer the download would have no total to split
    // into ranges.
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
  // The set holds the first request of the range as well as the resumed one, which shows that the
  // later start came from a retry and not from a different split.
  EXPECT_TRUE(asked.count("bytes=0-32767"));
  EXPECT_TRUE(asked.count("bytes=10000-32767"));      // resumed where the cut happened
  // The second range starts at 32768 and had received 10000 bytes, so its retry starts at 42768.
  // Each range keeps its own count of what has arrived.
  EXPECT_TRUE(asked.count("bytes=42768-65535")) << ::testing::PrintToString(asked);
}

TEST(HttpDownload, ServersThatCannotDoRangesEndInTheSingleStream) {
  std::string data = blob(150 * 1024);
  // Both versions have the same length, so the total alone cannot reveal a change; only the ETag,
  // or the content of the finished file, can.
  std::string newer = blob(150 * 1024, 99);
  // One server behaviour, the content the finished file must have, and whether any range was
  // requested after the probe.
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
         // The probe is answered honestly so that the ranged road starts. The has_value test is
         // needed too: an absent header also compares unequal to "bytes=0-0", and the final
         // request without Range must get the proper file.
         o.wrong_range = q.header("range") != "bytes=0-0" && q.header("range").has_value();
         test_support::serve_bytes(q, c, data, o);
       }, data, true},
      {"changes after the probe", [&](const HttpRequest& q, HttpConnection& c) {
         // Only the probe sees the old version. The ranges then carry If-Range with "v1" while the
         // resource is at "v2", so no piece of the old file can be completed and the new one has
         // to be fetched whole.
         bool probe = q.header("range") == "bytes=0-0";
         ServeOptions o;
         o.etag = probe ? "\"v1\"" : "\"v2\"";
         test_support::serve_bytes(q, c, probe ? data : newer, o);
       }, newer, true},
      {"changes between two ranges and ignores If-Range", [&](const HttpRequest& q, HttpConnection& c) {
         // The probe and the first two ranges see one version, every later
         // answer another, under its own ETag, tail and all.
         static std::atomic<int> answered{0};
         bool before = answered.fetch_add(1) < 3;
         ServeOptions o;
         o.etag = before ? "\"v1\"" : "\"v2\"";
         // The server sends a partial answer even though If-Range names the old tag, so the change
         // shows only in the ETag of that answer. Joining by offset alone would put the tail of
         // one version behind the head of the other.
         o.ignore_if_range = true;
         test_support::serve_bytes(q, c, before ? data : newer, o);
       }, newer, true},
      {"asterisk total", [&](const HttpRequest& q, HttpConnection& c) {
         // An asterisk means the server does not state the size. Without a total there is nothing
         // to divide, so no range is asked for after the probe.
         if (q.header("range") == "bytes=0-0") return (void)c.respond(206, "x", {{"Content-Range", "bytes 0-0/*"}});
         test_support::serve_bytes(q, c, data);
       }, data, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own server and folder, so the request log and the files examined below
    // belong to that case alone.
    HttpServer server(c.serve);
    test_support::TempDir dir;
    Events events;
    auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {}, events.sink(), small());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_TRUE(sha(test_support::read_file(dir / "o")) == sha(c.want)) << c.name;
    auto log = server.requests();
    EXPECT_FALSE(log.back().header("range")) << c.name;  // the last request is the single stream
    // The probe and the single stream make two requests; anything beyond that was an attempt at
    // ranges.
    EXPECT_EQ(log.size() > 2, c.ranged_tried) << c.name;
  }
}

// The log names the headers a download sends and keeps the values of the
// harmless ones only; a token nested inside another query value is masked
// as one of its own would be. Both roads run: ranged, then single stream.
TEST(HttpDownload, LogKeepsHeaderNamesNotValues) {
  std::string data = blob(150 * 1024);
  for (bool ranges : {true, false}) {
    HttpServer server([&](const HttpRequest& q, HttpConnection& c) {
      ServeOptions o;
      // Switching this off sends the same headers and address through the single stream, whose
      // logging is checked as well as that of the ranged road.
      o.honor_range = ranges;
      test_support::serve_bytes(q, c, data, o);
    });
    test_support::TempDir dir;
    Events events;
    // Made anew in each round, so the text searched below comes from one road only.
    test_support::LogCapture log;
    const std::string url = server.url("/f?next=https%3A%2F%2Fo%2Fcb%3Faccess_token%3DNESTEDSECRET&v=1");
    auto r = http_download(client(), url, (dir / "o").string(),
                           {{"X-Csrf", "CSRFSECRET"}, {"X-Amz-Credential", "AMZSECRET"}, {"Accept", "video/*"}},
                           events.sink(), small());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server.requests().back().header("x-csrf"), "CSRFSECRET");  // sent, only not logged
    const std::string text = log.text();
    for (const char* secret : {"CSRFSECRET", "AMZSECRET", "NESTEDSECRET"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    // The exact log lines are checked in the round without ranges: a header kept by name with its
    // value replaced, and a harmless one kept whole.
    if (!ranges) {
      EXPECT_NE(text.find("Adding header: X-Csrf = <redacted>"), std::string::npos) << text;
      EXPECT_NE(text.find("Adding header: Accept = video/*"), std::string::npos) << text;
    }
  }
}

// A probe's Content-Range is read as servers write it; the ranges that
// follow are answered in the same style.
TEST(HttpDownload, ProbeTotalsAsServersWriteThem) {
  // 163840 bytes are exactly five ranges of 32 KiB with no remainder, which gives the fixed
  // request count checked below.
  std::string data = blob(160 * 1024);
  const std::string n = std::to_string(data.size());
  // One way of writing Content-Range. The rows accept the unit in any case, extra spaces and a
  // single plus sign. A tab or "=" after the unit, a missing, negative or doubly signed total, and
  // a second slash all lead to the single stream instead of an error.
  struct Case {
    std::string unit_and_blanks;  // what stands before "a-b"
    std::string total;            // what stands after the slash
    bool ranged;
  } cases[] = {
      {"bytes ", n, true},          {"BYTES ", n, true},       {"bytes ", " " + n, true},
      {"bytes ", "+" + n, true},    {"bytes  ", n, true},      {"Bytes ", n + " ", true},
      {"bytes ", "*", false},       {"bytes\t", n, false},     {"bytes=", n, false},
      {"bytes ", n + "/200", false}, {"bytes ", "-1", false},  {"bytes ", "", false},
      {"bytes ", "++" + n, false},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest& q, HttpConnection& conn) {
      auto range = q.header("range");
      // This is the fallback: a request without Range gets the plain file, so even the rows with
      // an unreadable total must end in a successful download.
      if (!range) return test_support::serve_bytes(q, conn, data);
      auto dash = range->find('-');
      // "bytes=" is six characters long. For "bytes=32768-65535" the dash is at index 11, so first
      // is 32768 and last is 65535.
      std::uint64_t first = std::stoull(range->substr(6, dash - 6)), last = std::stoull(range->substr(dash + 1));
      // Both ends are inclusive, hence the added one: the probe's 0-0 is a body of one byte.
      conn.respond(206, std::string_view(data).substr(first, last - first + 1),
                   {{"Content-Range", c.unit_and_blanks + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          c.total},
                    {"ETag", "\"t1\""}});
    });
    test_support::TempDir dir;
    Events events;
    auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {}, events.sink(), small());
    // Rebuilds the value the probe received, so a failure names the exact spelling that caused it.
    const std::string name = c.unit_and_blanks + "0-0/" + c.total;
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(sha(test_support::read_file(dir / "o")) == sha(data)) << name;
    auto log = server.requests();
    // The probe, then five ranges; or the probe and the single stream.
    EXPECT_EQ(log.size(), c.ranged ? 6u : 2u) << name;
    EXPECT_EQ(log.back().header("range").has_value(), c.ranged) << name;
  }
}

// The one resume rule on the ranged road, against a server whose file
// changes after its second answer (the probe and the first range see the
// first version): ranges are joined only under a strong validator, sent in
// If-Range and carried again by every answer; a weak ETag, a Last-Modified
// as late as Date, or none means one connection from byte 0. Whatever the
// server does (ignore If-Range, name a range its body disagrees with, close
// mid-body), the result is one whole version, or a failure that leaves
// nothing: never a stitch of two.
TEST(HttpDownload, RangesJoinOnlyUnderAStrongValidator) {
  // Equal in length but different in content, so a file joined from both would have the right size
  // and could be told apart only by comparing bytes.
  const std::string a = blob(300 * 1024, 1), b = blob(300 * 1024, 2);
  // Taken once, so that Last-Modified and Date carry the same second. The file could then change
  // again within that second without a new Last-Modified, which is why such a date cannot vouch
  // for joining pieces.
  const std::string recent = test_support::http_date(std::time(nullptr));
  auto serve = [](std::string etag, std::string last_modified, bool ignore_if_range, std::string date = {}) {
    ServeOptions o;
    o.etag = std::move(etag);
    o.last_modified = std::move(last_modified);
    o.ignore_if_range = ignore_if_range;
    o.date = std::move(date);
    return o;
  };
  struct Case {
    const char* name;
    // Called for each request with whether it still falls to the first version, so validators and
    // content change at the same moment.
    std::function<ServeOptions(bool first_version)> options;
    bool ranged;               // ranges were asked for, with If-Range
    bool fails = false;        // the download fails and leaves nothing
    bool cut_second = false;   // the second answer closes mid-body
    bool disagrees = false;    // every range answer names half the bytes it sends
  } cases[] = {
      {"strong ETag, If-Range honoured", [&](bool v1) { return serve(v1 ? "\"v1\"" : "\"v2\"", "", false); }, true},
      {"strong ETag, If-Range ignored", [&](bool v1) { return serve(v1 ? "\"v1\"" : "\"v2\"", "", true); }, true},
      {"Last-Modified well before Date, If-Range ignored",
       [&](bool v1) { return serve("", v1 ? test_support::kOldDate : test_support::kNewDate, true); }, true},
      {"weak ETags, If-Range ignored", [&](bool v1) { return serve(v1 ? "W/\"v1\"" : "W/\"v2\"", "", true); }, false},
      {"weak ETags beside one Last-Modified, If-Range ignored",
       [&](bool v1) { return serve(v1 ? "W/\"v1\"" : "W/\"v2\"", test_support::kOldDate, true); }, false},
      {"Last-Modified as late as Date, unchanged, If-Range ignored",
       [&](bool) { return serve("", recent, true, recent); }, false},
      {"no validator", [&](bool) { return serve("", "", true); }, false},
      {"strong ETag, closes mid-body, then changes", [&](bool v1) { return serve(v1 ? "\"v1\"" : "\"v2\"", "", false); },
       true, false, true},
      {"no validator, closes mid-body", [&](bool) { return serve("", "", true); }, false, true, true},
      {"Content-Range names half of what is sent", [&](bool) { return serve("\"v1\"", "", false); }, true, false, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answered{0};
    HttpServer server([&](const HttpRequest& q, HttpConnection& conn) {
      // fetch_add hands each request its own number even when several connections are served at
      // once.
      const int index = answered.fetch_add(1);
      // Number 0 is the probe and number 1 the first request for content. Where ranges are ruled
      // out, number 1 is already the single stream, which then receives the first version whole.
      const bool first_version = index < 2;
      ServeOptions o = c.options(first_version);
      const std::string& data = first_version ? a : b;
      const auto range = q.header("range");
      if (c.disagrees && range && *range != "bytes=0-0") {
        // The body is the whole range asked for, the first half of this
        // version and the rest of the other; the head names the first half.
        const auto dash = range->find('-');
        const std::size_t first = std::stoull(range->substr(6, dash - 6)), last = std::stoull(range->substr(dash + 1));
        // For bytes=0-32767 mid is 16384: the body has 16384 bytes of one version and 16384 of the
        // other, while the header names only 0-16383. Trusting the length of the body would write
        // the foreign half into the file.
        const std::size_t mid = first + (last - first + 1) / 2;
        conn.respond(206, a.substr(first, mid - first) + b.substr(mid, last - mid + 1),
                     {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(mid - 1) + "/" +
                                            std::to_string(a.size())},
                      {"ETag", "\"v1\""},
                      {"Date", test_support::http_date(std::time(nullptr))}});
        return;
      }
      // What a cut here leads to depends on the validator. With a strong ETag the download can try
      // again and ends with the version now served; without one there is nothing to resume under,
      // and it fails.
      if (c.cut_second && index == 1) o.cut_after = 10000;
      // In the disagreeing case the probe and the single stream get the first version however late
      // they come, so the other version's bytes can reach the file only through the range answers.
      test_support::serve_bytes(q, conn, c.disagrees ? a : data, o);
    });
    test_support::TempDir dir;
    Events events;
    FileDownloadSettings settings = small();
    // One try and one retry. That is enough to ask again after the cut and keeps short the cases
    // in which each range answer is unusable.
    settings.attempts_per_range = 2;
    auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {}, events.sink(), settings);
    const auto log = server.requests();
    bool if_range = false;
    // One If-Range in any request is proof that the ranged road was taken.
    for (const auto& q : log) if_range = if_range || q.header("if-range").has_value();
    EXPECT_EQ(if_range, c.ranged);
    if (!c.ranged) {
      EXPECT_EQ(log.size(), 2u);  // the probe, then one request from byte 0
      // The count above is only an expectation and lets the test go on, so this guard keeps log[1]
      // from being read when the log is too short.
      if (log.size() >= 2) {
        EXPECT_FALSE(log[1].header("range").has_value());
      }
    }
    if (c.fails) {
      EXPECT_FALSE(r);
      // The whole folder is checked and not just the target, so a leftover partial file or working
      // folder counts as a failure too.
      EXPECT_TRUE(fs::is_empty(dir.path()));
      continue;
    }
    EXPECT_TRUE(r) << r.error();
    if (!r) continue;
    const std::string got = test_support::read_file(dir / "o");
    EXPECT_TRUE(got == a || got == b) << "a stitch of two versions";
    if (c.disagrees) {
      // Equality with the first version proves that nothing from the mismatched second halves was
      // kept.
      EXPECT_TRUE(got == a);
    }
  }
}

TEST(ContentRangeTotal, Table) {
  struct Case {
    const char* value;
    // An empty optional means the header gives no usable total.
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"bytes 0-0/12345", 12345},  {"BYTES 0-0/12345", 12345}, {"bytes */12345", 12345},
      {"bytes 0-0/ 12345", 12345}, {"bytes 0-0/+12345", 12345}, {"bytes  0-0/12345", 12345},
      {" bytes x/007 ", 7},        {"bytes 0-0/18446744073709551615", 18446744073709551615ull},
      {"bytes 0-0/*", {}},         {"bytes 0-0", {}},           {"bytes=0-0/12345", {}},
      {"bytes\t0-0/12345", {}},    {"bytes 0-0/100/200", {}},   {"bytes 0-0/-1", {}},
      {"bytes 0-0/18446744073709551616", {}}, {"bytes 0-0/+", {}}, {"items 0-0/12", {}},
  };
  // The table covers both sides of the 64-bit limit: 18446744073709551615 is read, and one more
  // gives no total where a wrapped sum would give 0. The part before the slash need not be a real
  // range, as "x/007" yields 7, but the unit must be bytes.
  for (const auto& c : cases) EXPECT_EQ(parse_content_range_total(c.value), c.total) << c.value;
}

// After a failed ranged attempt the single stream's events start again at 0
// (they were held back until they passed the ranged road's percentage), and
// the single stream logs every tenth percent it reports.
TEST(HttpDownload, FallbackStartsProgressAgainAtZero) {
  // Ten full ranges of 32 KiB, of which the server refuses the second.
  std::string data = blob(320 * 1024);
  HttpServer server([&](const HttpRequest& q, HttpConnection& c) {
    // The refusal holds for each retry of this range, so the ranged road must run out of tries.
    // The single stream sends no Range and is served normally.
    if (q.header("range") == "bytes=32768-65535") return (void)c.respond(500, "no");
    test_support::serve_bytes(q, c, data);
  });
  test_support::TempDir dir;
  Events events;
  test_support::LogCapture log;
  auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {}, events.sink(), small());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(sha(test_support::read_file(dir / "o")) == sha(data));
  const std::uint64_t total = data.size();
  // Index 0 stands for "not found yet": a zero event at the very start belongs to the ranged road,
  // and only one at a later index marks the restart.
  std::size_t restart = 0;
  std::uint64_t ranged_most = 0;
  for (std::size_t i = 0; i < events.list.size(); ++i) {
    auto [done, of, completed] = events.list[i];
    if (done == 0 && !completed) restart = i;
    // Counts only events before the restart, so the single stream's own progress cannot pass for
    // that of the ranged road.
    if (restart == 0) ranged_most = std::max(ranged_most, done);
  }
  EXPECT_GT(ranged_most, 0u) << "the ranged road reported progress first";
  ASSERT_GT(restart, 0u) << "the single stream's initial event";
  EXPECT_EQ(events.list[restart], std::make_tuple(std::uint64_t(0), total, false));
  // The check starts at the restart because the drop to zero there is the one step backwards that
  // is wanted.
  for (std::size_t i = restart + 1; i < events.list.size(); ++i)
    EXPECT_GE(std::get<0>(events.list[i]), std::get<0>(events.list[i - 1]));
  EXPECT_EQ(events.list.back(), std::make_tuple(total, total, true));
  const std::string text = log.text();
  EXPECT_NE(text.find("Ranged download failed, falling back to single stream: bytes=32768-65535 failed after "
                      "retries: unexpected status 500 Internal Server Error"),
            std::string::npos)
      << text;
  // 327680 bytes divided by 1048576 are 0.3125, printed with two decimals as 0.31.
  EXPECT_NE(text.find("Download progress: 100% (0.31 MB / 0.31 MB)"), std::string::npos) << text;

  // Without a declared length every reported piece is 0 percent.
  HttpServer unsized([&](const HttpRequest& q, HttpConnection& c) {
    ServeOptions o;
    // With neither a length nor ranges the client has no total to take a percentage of. The 5000
    // bytes also round to 0.00 MB, so both figures in the expected line are zero.
    o.send_length = false;
    o.honor_range = false;
    test_support::serve_bytes(q, c, std::string_view(data).substr(0, 5000), o);
  });
  Events none;
  ASSERT_TRUE(http_download(client(), unsized.url("/u"), (dir / "u").string(), {}, none.sink(), small()));
  EXPECT_NE(log.text().find("Download progress: 0% (0.00 MB / 0.00 MB)"), std::string::npos);
}

TEST(HttpDownload, FailuresLeaveNothingAtTheTarget) {
  struct Case {
    std::string name;
    std::function<void(const HttpRequest&, HttpConnection&)> serve;
    // Only the beginning is compared, because what follows can be the wording of a lower layer.
    std::string error_start;
  } cases[] = {
      {"404", [](const HttpRequest&, HttpConnection& c) { c.respond(404, "nope"); },
       "Download failed with status 404 Not Found: nope"},
      {"503", [](const HttpRequest&, HttpConnection& c) { c.respond(503, ""); },
       "Download failed with status 503 Service Unavailable: "},
      {"cut single stream", [](const HttpRequest&, HttpConnection& c) {
         // The head promises 100000 bytes and 5000 arrive. The closed connection must count as a
         // failure here, or a truncated file would be put in place.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
         c.close();
       }, "Failed to read chunk: "},
      {"stall after head", [](const HttpRequest&, HttpConnection& c) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         // The connection stays open and silent for ten seconds, so only the client's stall
         // timeout of 1.5 seconds can end the download.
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
    // Wider than the two checks before it: this also finds a working folder under a name of its
    // own.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
  // Nowhere to connect.
  test_support::TempDir dir;
  Events events;
  auto r = http_download(client(), "http://127.0.0.1:1/f", (dir / "o").string(), {}, events.sink(), small());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to download file: ")) << r.error();
}

using test_support::deflated;

// A server may encode a body although the download asks for none: the file
// is the resource itself, decoded and checked to its end, or nothing. An
// encoded range fits no offset of the file: the single stream takes over.
TEST(HttpDownload, AnEncodedBodyIsDecodedOrRefusedNeverSaved) {
  const std::string data = blob(150 * 1024);
  // The second argument selects the wrapper: 31 is used here for the bodies labelled gzip, 15
  // below for the one labelled deflate.
  const std::string gz = deflated(data, 31);
  struct Case {
    std::string name;
    std::function<void(const HttpRequest&, HttpConnection&)> serve;
    std::string error;  // empty: the download succeeds with `data`
  } cases[] = {
      {"gzip, no ranges", [&](const HttpRequest&, HttpConnection& c) {
         c.respond(200, gz, {{"Content-Encoding", "gzip"}});
       }, ""},
      {"deflate, no ranges", [&](const HttpRequest&, HttpConnection& c) {
         c.respond(200, deflated(data, 15), {{"Content-Encoding", "deflate"}});
       }, ""},
      {"gzip on every answer, ranges too", [&](const HttpRequest& q, HttpConnection& c) {
         // The probe itself already comes back encoded, so its single byte of content arrives as a
         // longer gzip body and the ranged road must not start from it.
         if (q.header("range")) {
           const std::string one = deflated(data.substr(0, 1), 31);
           return (void)c.respond(206, one, {{"Content-Encoding", "gzip"}, {"Content-Range", "bytes 0-0/" +
                                                 std::to_string(data.size())}, {"ETag", "\"v\""}});
         }
         c.respond(200, gz, {{"Content-Encoding", "gzip"}, {"ETag", "\"v\""}});
       }, ""},
      {"a plain probe, then encoded ranges", [&](const HttpRequest& q, HttpConnection& c) {
         auto range = q.header("range");
         if (range && *range != "bytes=0-0") {
           // The ETag matches the one the plain probe gave, so the validator offers no reason to
           // refuse these ranges; only the Content-Encoding does.
           const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Encoding: gzip\r\nETag: \"blob-1\"\r\n";
           const std::string part = deflated(data.substr(0, 32768), 31);
           // substr(6) drops "bytes=" so that the asked range is echoed exactly. Content-Length
           // counts the compressed bytes and therefore does not match the length of that range.
           return (void)c.write(head + "Content-Range: bytes " + range->substr(6) + "/" + std::to_string(data.size()) +
                                "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part);
         }
         test_support::serve_bytes(q, c, data);
       }, ""},
      {"br", [&](const HttpRequest&, HttpConnection& c) { c.respond(200, "opaque", {{"Content-Encoding", "br"}}); },
       "Failed to download file: the server sent the body encoded as br although none was asked for"},
      {"gzip cut before its end", [&](const HttpRequest&, HttpConnection& c) {
         // What decodes from this half is correct as far as it goes, so the failure has to come
         // from the missing end of the gzip data.
         c.respond(200, gz.substr(0, gz.size() / 2), {{"Content-Encoding", "gzip"}});
       }, "Failed to read chunk: the gzip body ended before its end"},
      {"gzip that is not", [&](const HttpRequest&, HttpConnection& c) {
         c.respond(200, data, {{"Content-Encoding", "gzip"}});
       }, "Failed to read chunk: the gzip body is corrupt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.serve);
    test_support::TempDir dir;
    Events events;
    auto r = http_download(client(), server.url("/f"), (dir / "o").string(), {{"Accept-Encoding", "gzip"}},
                           events.sink(), small());
    // The caller passes "Accept-Encoding: gzip" on purpose. The download must replace it with
    // identity on each request, the probe included.
    for (const auto& req : server.requests()) EXPECT_EQ(req.header("accept-encoding"), "identity");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(sha(test_support::read_file(dir / "o")) == sha(data));
      // Progress is counted in decoded bytes: the final event shows the size of the file, not that
      // of the compressed body.
      EXPECT_EQ(events.list.back(), std::make_tuple(std::uint64_t(data.size()), std::uint64_t(data.size()), true));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// The target's folder is made only once an answer is worth keeping: a
// refused or failed request leaves no new folder behind.
TEST(HttpDownload, NoFolderWithoutASuccessfulAnswer) {
  HttpServer server([](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/404") return (void)c.respond(404, "nope", {{"Set-Cookie", "s=1"}});
    if (req.path == "/503") return (void)c.respond(503, "busy");
    // The redirect itself is no failure; the refusal comes from the address it leads to, so a
    // folder made on the first answer would be too early.
    if (req.path == "/moved") return (void)c.respond(302, "", {{"Location", "/404"}});
    c.close();  // no answer at all
  });
  struct Case {
    std::string name, url, error_start;
  } cases[] = {
      {"404", server.url("/404"), "Download failed with status 404 Not Found: nope"},
      {"503", server.url("/503"), "Download failed with status 503 Service Unavailable: busy"},
      {"a redirect to a 404", server.url("/moved"), "Download failed with status 404 Not Found: nope"},
      {"no answer", server.url("/cut"), "Failed to download file: "},
      {"nowhere to connect", "http://127.0.0.1:1/x.bin", "Failed to download file: "},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // Only the parent exists beforehand, so "sub" can appear only if the download makes it.
    fs::create_directories(dir / "dl");
    Events events;
    auto r = http_download(client(), c.url, (dir.path() / "dl" / "sub" / "x.bin").string(), {}, events.sink(), small());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(dir.path() / "dl" / "sub")) << c.name;
    // A failed request must not report progress either, not even an initial event at zero.
    EXPECT_TRUE(events.list.empty()) << c.name;
  }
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
  // An empty body is a valid file: the target must exist with size 0 and must not be taken for a
  // failed download.
  EXPECT_EQ(fs::file_size(dir / "e"), 0u);
  Events unsized;
  ASSERT_TRUE(http_download(client(), server.url("/u"), (dir / "u").string(), {}, unsized.sink(), small()));
  EXPECT_TRUE(test_support::read_file(dir / "u") == data);
  // A total of 0 stands for "unknown". It stays 0 in the completed event and is not filled in with
  // the 5000 bytes received.
  EXPECT_EQ(unsized.list.back(), std::make_tuple(std::uint64_t(5000), std::uint64_t(0), true));
}

TEST(HttpDownload, OneDownloadPerTargetAndBadTargets) {
  std::string data = blob(100 * 1024);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    ServeOptions o;
    o.honor_range = false;
    o.chunk = 2048;
    // The body goes out as 50 pieces of 2 KiB with 5 ms between them, about a quarter of a second,
    // so the first download is still running when the second one starts.
    o.pause_per_chunk = Millis(5);
    test_support::serve_bytes(req, c, data, o);
  });
  test_support::TempDir dir;
  Events a, b;
  fs::path target = dir / "same";
  auto first = runtime::spawn_blocking(
      [&] { return http_download(client(), server.url("/f"), target.string(), {}, a.sink(), small()); });
  while (!fs::exists(dir / ".same.velmora-part" / "download.part")) std::this_thread::sleep_for(Millis(5));
  // By now the first download's partial file exists, so the target is taken. Starting earlier
  // could let this call win the target and turn the result round.
  auto second = http_download(client(), server.url("/f"), target.string(), {}, b.sink(), small());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another download"), std::string::npos) << second.error();
  // The refused call must leave the running one alone: the first still finishes and its file is
  // complete.
  auto done = first.wait();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(test_support::read_file(target) == data);

  // A regular file stands where the next target needs a folder, so creating the directory fails
  // whatever the user's permissions are.
  test_support::write_file(dir / "a-file", "x");
  auto under_file = http_download(client(), server.url("/f"), (dir / "a-file" / "o").string(), {}, b.sink(), small());
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("Failed to create directory: ")) << under_file.error();
  // Root is not bound by permission bits and could write into the folder, so the check makes sense
  // only for other users. Mode 0500 allows listing and entering but no new entries.
  if (::geteuid() != 0) {
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0500);
    auto ro = http_download(client(), server.url("/f"), (dir / "ro" / "o").string(), {}, b.sink(), small());
    ASSERT_FALSE(ro);
    EXPECT_TRUE(ro.error().starts_with("Failed to create file: ")) << ro.error();
  }
}

TEST(HttpDownload, TheLongestNamesAndAFifoInThePartialFilesPlace) {
  // Both roads: the single stream and the ranged one.
  std::string data = blob(100 * 1024);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data); });
  test_support::TempDir dir;
  std::string cjk;
  // The character takes three bytes in UTF-8, so 83 of them and ".mp4" make 253 bytes. Common file
  // systems allow 255 bytes per name, so adding a suffix like ".part" to either name would exceed
  // the limit.
  for (int i = 0; i < 83; ++i) cjk += "视";
  const std::string names[] = {cjk + ".mp4", std::string(251, 'v') + ".mp4"};  // 253 and 255 bytes
  for (const std::string& name : names) {
    // The second threshold, 2 to the power of 40, is far above the 100 KiB body and forces the
    // single stream.
    for (std::uint64_t ranged_min : {std::uint64_t{64 * 1024}, std::uint64_t{1} << 40}) {
      SCOPED_TRACE(name + (ranged_min == 64 * 1024 ? " ranged" : " single"));
      FileDownloadSettings settings = small();
      settings.ranged_min_bytes = ranged_min;
      Events events;
      auto r = http_download(client(), server.url("/f"), (dir / name).string(), {}, events.sink(), settings);
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(test_support::read_file(dir / name) == data);
      fs::remove(dir / name);
      // With the finished file removed, anything still in the folder would be a leftover of the
      // download's own working files.
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
  // A FIFO where earlier versions put the partial file is never opened
  // (the download would wait on it for ever) and stays as it is.
  ASSERT_EQ(::mkfifo((dir / "piped.bin.part").c_str(), 0600), 0);
  Events events;
  auto piped = http_download(client(), server.url("/f"), (dir / "piped.bin").string(), {}, events.sink(), small());
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_TRUE(test_support::read_file(dir / "piped.bin") == data);
  // Finding the FIFO here afterwards shows that it was neither replaced by a regular file nor
  // removed during clean-up.
  EXPECT_TRUE(fs::is_fifo(dir / "piped.bin.part"));
}

TEST(ProgressPacing, OnePerPercentAndPerInterval) {
  ProgressPacer pacer(Millis(0));
  int emitted = 0;
  // 1001 calls in steps of a tenth of a percent. With an interval of zero only the percentage
  // limits the events: the values 0 to 100 give 101.
  for (std::uint64_t done = 0; done <= 1000000; done += 1000) emitted += pacer.should_emit(done, 1000000);
  EXPECT_EQ(emitted, 101);  // the first call, then each whole percent once
  ProgressPacer slow(Millis(50));
  int slow_emitted = 0;
  for (std::uint64_t done = 0; done <= 1000000; done += 1000) slow_emitted += slow.should_emit(done, 1000000);
  // Even the call at 100 percent is held back, so a caller that needs a closing event cannot rely
  // on the pacer for it. The loop has to finish within 50 ms for this count to hold.
  EXPECT_EQ(slow_emitted, 1);  // all within one interval
  ProgressPacer unknown(Millis(10));
  int unknown_emitted = 0;
  auto end = std::chrono::steady_clock::now() + Millis(120);
  while (std::chrono::steady_clock::now() < end) {
    // Done stays at 5 and the total is 0, so no percentage can advance and time alone decides.
    unknown_emitted += unknown.should_emit(5, 0);
    std::this_thread::sleep_for(Millis(1));
  }
  EXPECT_GE(unknown_emitted, 2);
  // Five intervals of 10 ms are 50 ms, so in 120 ms events are due at about 0, 50 and 100 ms. The
  // bounds allow one more or one fewer than these three for uneven sleeping.
  EXPECT_LE(unknown_emitted, 4);  // once per five intervals without a total
}

}  // namespace

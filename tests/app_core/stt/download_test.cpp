// Installing a speech model from stand-in sources on 127.0.0.1 (TLS with the
// test authority, as every model source must be https): the source race,
// resume, verification, extraction and the marker, through the real network
// client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "archive_util.h"
#include "app_core/stt/download.h"
#include "support/bytes.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/lock_holder.h"
#include "support/resume_cases.h"
#include "support/small_tmpfs.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

using namespace app_core::stt;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::ServeOptions;
using test_support::sha256_hex;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

const SttModelSpec& tiny() { return *find_stt_model("whisper-tiny"); }

const test_support::TestCa& trusted_ca() { return test_support::process_test_ca(); }

// Whether `error` is the end of a download that every source failed: it
// names why the last one tried (the release downloads, never raced) failed.
::testing::AssertionResult last_source_failed(const std::string& error, const std::string& why) {
  const std::string want = "Failed to download model from all sources: " + why;
  if (error == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error << "\n  instead of\n" << want;
}

struct Sources {
  TempDir t;
  std::string archive;
  std::atomic<int> get_count[3] = {0, 0, 0};
  std::function<void(int, const HttpRequest&, HttpConnection&)> behave;
  std::unique_ptr<HttpServer> server;
  ModelPlaces places{t / "data", {}, t / "home"};
  std::vector<SttProgressPayload> events;

  explicit Sources(std::vector<stt_test::Entry> entries = {{"top/", "", 'd'},
                                                           {"top/tiny-encoder.onnx", std::string(3000, 'e')},
                                                           {"top/tiny-decoder.onnx", "d"},
                                                           {"top/tiny-tokens.txt", "a 0\n"}}) {
    EXPECT_TRUE(stt_test::write_archive(t / "a.tar.bz2", entries));
    archive = test_support::read_file(t / "a.tar.bz2");
    server = std::make_unique<HttpServer>(
        [this](const HttpRequest& req, HttpConnection& conn) {
          const int source = req.path.rfind("/cdn/", 0) == 0 ? 0 : req.path.rfind("/mirror/", 0) == 0 ? 1 : 2;
          if (req.method == "GET") ++get_count[source];
          if (behave) behave(source, req, conn);
          else test_support::serve_bytes(req, conn, archive);
        },
        trusted_ca().server_tls());
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const char* source : {"/cdn/", "/mirror/", "/releases/"})
      out.push_back(server->url(source) + "sherpa-onnx-whisper-tiny.tar.bz2");
    return out;
  }
  DownloadSettings settings() const {
    DownloadSettings s;
    s.sources = {server->url("/cdn"), server->url("/mirror"), server->url("/releases")};
    s.digests["whisper-tiny"] = ArchiveIdentity{sha256_hex(archive), archive.size()};
    s.probe_timeout = std::chrono::milliseconds(500);
    s.retry_wait = std::chrono::milliseconds(10);
    s.request_timeout = std::chrono::seconds(20);
    return s;
  }
  runtime::Result<fs::path> run(const DownloadSettings& s) {
    return download_stt_model(places, tiny(), s, [this](const SttProgressPayload& p) { events.push_back(p); });
  }
  runtime::Result<fs::path> run() { return run(settings()); }
  fs::path part() const { return places.app_data / "stt-models" / "sherpa-onnx-whisper-tiny.tar.bz2.part"; }
  fs::path validator() const { return fs::path(part().string() + ".validator"); }
  fs::path model_dir() const { return places.app_data / "stt-models" / "whisper-tiny"; }
  std::vector<std::string> details() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.detail.value_or("(null)"));
    return out;
  }
};

}  // namespace

TEST(SttDownload, InstallsFromTheFirstSourceWithProgressAndMarker) {
  Sources s;
  auto dir = s.run();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, s.model_dir());
  EXPECT_EQ(test_support::read_file(s.model_dir() / ".complete"),
            R"({"files":{"tiny-decoder.onnx":1,"tiny-encoder.onnx":3000,"tiny-tokens.txt":4}})");
  EXPECT_TRUE(fs::exists(s.model_dir() / "tiny-encoder.onnx"));
  EXPECT_FALSE(fs::exists(s.part()));
  EXPECT_EQ(resolve_stt_model_dir(s.places, tiny()), s.model_dir());
  auto d = s.details();
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(d.front(), "Downloading Whisper Tiny ...");
  EXPECT_EQ(d[d.size() - 2], "Verifying model files...");
  EXPECT_EQ(d.back(), "Extracting model files...");
  EXPECT_EQ(d[1], "Downloading Whisper Tiny ... 0 MB / 0 MB");
  for (const auto& e : s.events) {
    EXPECT_EQ(e.stage, "downloading");
    EXPECT_FALSE(e.segment_done.has_value());
  }
  // Installed now: a second call fetches nothing.
  const int gets = s.get_count[0] + s.get_count[1] + s.get_count[2];
  s.events.clear();
  EXPECT_TRUE(s.run());
  EXPECT_EQ(s.get_count[0] + s.get_count[1] + s.get_count[2], gets);
  EXPECT_TRUE(s.events.empty());
}

TEST(SttDownload, TheFasterRacedSourceGoesFirst) {
  Sources s;
  s.behave = [&](int source, const HttpRequest& req, HttpConnection& conn) {
    if (source == 0 && req.method == "HEAD") {
      conn.wait(std::chrono::seconds(6));  // past the probe's time-out
      conn.close();
      return;
    }
    test_support::serve_bytes(req, conn, s.archive);
  };
  auto settings = s.settings();
  settings.probe_timeout = std::chrono::seconds(4);  // room for a slow machine; the mirror wins at once
  ASSERT_TRUE(s.run(settings));
  EXPECT_EQ(s.get_count[1], 1);
  EXPECT_EQ(s.get_count[0], 0);
}

TEST(SttDownload, ResumesAPartialArchiveWithARange) {
  struct Case {
    const char* name;
    bool honor_range;
  };
  for (const Case c : {Case{"server honours the range", true}, Case{"server sends everything", false}}) {
    SCOPED_TRACE(c.name);
    Sources s;
    std::vector<std::string> ranges;
    std::mutex m;
    s.behave = [&](int, const HttpRequest& req, HttpConnection& conn) {
      if (req.method == "GET") {
        std::lock_guard lock(m);
        ranges.push_back(req.header("range").value_or(""));
      }
      ServeOptions o;
      o.honor_range = c.honor_range;
      test_support::serve_bytes(req, conn, s.archive, o);
    };
    write_file(s.part(), s.archive.substr(0, 100));
    write_file(s.validator(), "\"blob-1\"");
    auto dir = s.run();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=100-"});
  }
}

// The resume rule, case by case: the installed model is the server's
// archive, never the part's bytes joined to another version's tail (which
// has the right size and fails only when it is unpacked).
TEST(SttDownload, ResumeCasesInstallExactlyTheServersArchive) {
  const std::vector<stt_test::Entry> old_entries = {{"top/", "", 'd'},
                                                    {"top/tiny-encoder.onnx", test_support::blob(3000, 1)},
                                                    {"top/tiny-decoder.onnx", "d"},
                                                    {"top/tiny-tokens.txt", "a 0\n"}};
  std::vector<stt_test::Entry> new_entries = old_entries;
  new_entries[1].content = test_support::blob(3000, 2);
  for (const auto& c : test_support::resume_cases()) {
    SCOPED_TRACE(c.name);
    Sources s(old_entries);
    const std::string old_archive = s.archive;
    if (c.changed) {
      ASSERT_TRUE(stt_test::write_archive(s.t / "new.tar.bz2", new_entries));
      s.archive = test_support::read_file(s.t / "new.tar.bz2");
    }
    std::vector<std::string> ranges;
    std::mutex m;
    s.behave = [&](int, const HttpRequest& req, HttpConnection& conn) {
      if (req.method == "GET") {
        std::lock_guard lock(m);
        ranges.push_back(req.header("range").value_or("(none)"));
      }
      test_support::serve_bytes(req, conn, s.archive, c.serve);
    };
    write_file(s.part(), old_archive.substr(0, 100));
    if (!c.saved_validator.empty()) write_file(s.validator(), c.saved_validator);
    auto settings = s.settings();
    settings.digests["whisper-tiny"] = ArchiveIdentity{"", s.archive.size()};  // the size alone
    auto dir = s.run(settings);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(test_support::read_file(s.model_dir() / "tiny-encoder.onnx"),
              (c.changed ? new_entries : old_entries)[1].content);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), c.continues ? "bytes=100-" : "(none)");
    EXPECT_FALSE(fs::exists(s.part()));
    EXPECT_FALSE(fs::exists(s.validator()));
  }
}

// A partial archive of the right size that does not unpack (joined from two
// versions by an earlier program) is removed, so the next call fetches a
// good one instead of failing the same way for ever.
TEST(SttDownload, AnArchiveThatDoesNotUnpackIsRemoved) {
  Sources s;
  std::string spliced = s.archive;
  for (std::size_t i = 60; i < spliced.size() - 10; ++i) spliced[i] = static_cast<char>(spliced[i] ^ 0x5a);
  write_file(s.part(), spliced);
  write_file(s.validator(), "\"blob-1\"");
  auto settings = s.settings();
  settings.digests["whisper-tiny"] = ArchiveIdentity{"", s.archive.size()};
  auto first = s.run(settings);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("ExtractFailed: ", 0), 0u) << first.error();
  EXPECT_FALSE(fs::exists(s.part()));
  EXPECT_FALSE(fs::exists(s.validator()));
  auto second = s.run(settings);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(test_support::read_file(s.model_dir() / "tiny-encoder.onnx"), std::string(3000, 'e'));
}

// A model unpacked onto a disk that fills (from another process, as the
// unpacking starts) is not installed: the error names the cause, the folder
// is emptied, no marker vouches for it, and the next call with room installs
// it. A model whose files no longer have the sizes its marker lists (cut, or
// changed since) is not available, and a new download repairs it.
TEST(SttDownload, AModelCutByAFullDiskIsNotInstalledAndABrokenOneIsRepaired) {
  Sources s({{"top/", "", 'd'},
             {"top/tiny-encoder.onnx", std::string(600 << 10, 'e')},
             {"top/tiny-decoder.onnx", std::string(300 << 10, 'd')},
             {"top/tiny-tokens.txt", "a 0\n"}});
  test_support::SmallTmpfs disk(s.places.app_data, 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const fs::path filler = s.places.app_data / "filler";
  for (const std::size_t room : {std::size_t{0}, std::size_t{200 << 10}, std::size_t{700 << 10}}) {
    SCOPED_TRACE(room);
    bool filled = false;
    auto first = download_stt_model(s.places, tiny(), s.settings(), [&](const SttProgressPayload& p) {
      if (p.detail != "Extracting model files..." || filled) return;
      filled = disk.fill_from_another_process(room);
    });
    ASSERT_TRUE(filled);
    ASSERT_FALSE(first) << "installed onto a full disk";
    EXPECT_EQ(first.error().rfind("ExtractFailed: ", 0), 0u) << first.error();
    EXPECT_NE(first.error().find("No space left on device"), std::string::npos) << first.error();
    EXPECT_FALSE(fs::exists(s.model_dir() / ".complete"));
    EXPECT_TRUE(fs::is_empty(s.model_dir()));
    EXPECT_FALSE(resolve_stt_model_dir(s.places, tiny()));
    fs::remove(filler);
  }
  auto second = s.run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::file_size(s.model_dir() / "tiny-encoder.onnx"), 600u << 10);
  EXPECT_EQ(resolve_stt_model_dir(s.places, tiny()), s.model_dir());

  // Cut afterwards: no longer available, and the next download replaces it.
  fs::resize_file(s.model_dir() / "tiny-encoder.onnx", 3454);
  EXPECT_FALSE(resolve_stt_model_dir(s.places, tiny()));
  for (const auto& entry : stt_model_entries(s.places))
    if (entry.id == "whisper-tiny") {
      EXPECT_FALSE(entry.downloaded);
    }
  const int gets = s.get_count[0] + s.get_count[1] + s.get_count[2];
  auto repaired = s.run();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_GT(s.get_count[0] + s.get_count[1] + s.get_count[2], gets);
  EXPECT_EQ(fs::file_size(s.model_dir() / "tiny-encoder.onnx"), 600u << 10);
  // A marker of an earlier version (no listing) still counts.
  write_file(s.model_dir() / ".complete", "ok");
  EXPECT_EQ(resolve_stt_model_dir(s.places, tiny()), s.model_dir());
}

// Two downloads of one model at once, in two threads of this process or in
// another process holding the partial archive: the second is refused.
TEST(SttDownload, ASecondDownloadOfTheSameModelIsRefused) {
  Sources s;
  std::atomic<bool> release{false};
  s.behave = [&](int, const HttpRequest& req, HttpConnection& conn) {
    if (req.method == "GET")
      while (!release.load() && conn.wait(std::chrono::milliseconds(10))) {
      }
    test_support::serve_bytes(req, conn, s.archive);
  };
  auto first = runtime::spawn_blocking([&] { return s.run(); });
  ASSERT_TRUE(test_support::eventually([&] { return s.get_count[0] + s.get_count[1] + s.get_count[2] > 0; }));
  auto second = download_stt_model(s.places, tiny(), s.settings(), nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A download of model whisper-tiny is already in progress");
  release = true;
  auto done = first.wait();
  ASSERT_TRUE(done) << done.error();

  // Another process holds the partial archive.
  fs::remove_all(s.model_dir());
  std::optional<runtime::Result<fs::path>> across;
  {
    test_support::LockHolder holder(s.part());
    ASSERT_TRUE(holder.locked());
    across = download_stt_model(s.places, tiny(), s.settings(), nullptr);
  }
  ASSERT_FALSE(*across);
  EXPECT_EQ(across->error(), "A download of model whisper-tiny is already in progress");
}

TEST(SttDownload, FailingSourcesHandOverToTheNext) {
  Sources s;
  // Source 1 sends wrong bytes of the right size; source 2 cuts the body on
  // both attempts; the release downloads continue from what is on disk.
  std::string wrong = s.archive;
  wrong[wrong.size() / 2] ^= 1;
  std::vector<std::string> release_ranges;
  s.behave = [&](int source, const HttpRequest& req, HttpConnection& conn) {
    ServeOptions o;
    if (source == 0) return test_support::serve_bytes(req, conn, wrong, o);
    if (source == 1 && req.method == "HEAD") {
      conn.respond(404, "");  // loses the race
      return;
    }
    if (source == 1) {
      o.cut_after = 40;
      return test_support::serve_bytes(req, conn, s.archive, o);
    }
    if (req.method == "GET") release_ranges.push_back(req.header("range").value_or(""));
    test_support::serve_bytes(req, conn, s.archive, o);
  };
  auto dir = s.run();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(s.get_count[0], 1);
  EXPECT_EQ(s.get_count[1], 2);
  ASSERT_EQ(release_ranges.size(), 1u);
  EXPECT_EQ(release_ranges[0], "bytes=80-");
}

TEST(SttDownload, RefusalsAndFailures) {
  {
    // No digest known: the catalogue's size still holds every source's file.
    Sources s;
    auto settings = s.settings();
    settings.digests.clear();
    EXPECT_TRUE(last_source_failed(s.run(settings).error(),
                                   "ChecksumMismatch: sherpa-onnx-whisper-tiny.tar.bz2 is " +
                                       std::to_string(s.archive.size()) + " bytes, expected 116204861"));
    EXPECT_EQ(s.get_count[0] + s.get_count[1] + s.get_count[2], 3);
    EXPECT_FALSE(fs::exists(s.part()));
    EXPECT_FALSE(fs::exists(s.model_dir() / ".complete"));
  }
  // A refusal names the standard reason phrase, whatever phrase the server
  // sent, or none.
  for (const auto& [status_line, named] : std::vector<std::pair<std::string, std::string>>{
           {"HTTP/1.1 404 File not found", "404 Not Found"},
           {"HTTP/1.1 404", "404 Not Found"},
           {"HTTP/1.1 429 Slow down", "429 Too Many Requests"},
           {"HTTP/1.1 599 Custom", "599 <unknown status code>"}}) {
    Sources s;
    s.behave = [line = status_line](int, const HttpRequest& req, HttpConnection& conn) {
      conn.write(line + "\r\nContent-Length: 4\r\n\r\n" + (req.method == "HEAD" ? "" : "gone"));
    };
    auto r = s.run();
    EXPECT_TRUE(last_source_failed(r.error(), "Download failed with status " + named + " for " + s.urls()[2]))
        << status_line;
    EXPECT_EQ(s.get_count[0] + s.get_count[1] + s.get_count[2], 3);  // one per source, no second attempt
    EXPECT_FALSE(fs::exists(s.part()));
  }
  {
    // A partial archive that is a link: it is not opened through the link,
    // the source fails and the link stays as it was, with what it points to.
    Sources s;
    const fs::path elsewhere = s.t / "elsewhere.bin";
    write_file(elsewhere, s.archive.substr(0, 10));
    fs::create_directories(s.part().parent_path());
    fs::create_symlink(elsewhere, s.part());
    auto r = s.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to open archive for resume: Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::is_symlink(s.part()));
    EXPECT_EQ(test_support::read_file(elsewhere), s.archive.substr(0, 10));
  }
  {
    // A FIFO in the partial archive's place: refused at once, never waited on.
    Sources s;
    fs::create_directories(s.part().parent_path());
    ASSERT_EQ(::mkfifo(s.part().c_str(), 0600), 0);
    auto r = s.run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Not a regular file"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(s.model_dir() / ".complete"));
  }
  {
    // A hostile archive that verifies: extraction refuses it, nothing is installed.
    Sources s({{"top/", "", 'd'}, {"top/../../escape.txt", "x"}});
    auto r = s.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("ExtractFailed: Failed to extract ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("refusing path traversal in archive: top/../../escape.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.model_dir() / ".complete"));
    EXPECT_FALSE(fs::exists(s.places.app_data / "escape.txt"));
    EXPECT_FALSE(fs::exists(s.part()));  // an archive that does not unpack is not kept
  }
}

// A source that sends more than the archive's size: the transfer ends as
// soon as the announced length or the body passes it, far below what the
// source would send, and nothing is left on disk. Sources and redirects
// that are not https are never followed.
TEST(SttDownload, OversizedAnswersAndPlainHttpAreRefused) {
  constexpr std::size_t kWouldSend = 600u << 20;
  struct Case {
    const char* name;
    bool announce;           // Content-Length of the whole 600 MB
    bool resume;             // a partial file on disk, a 206 with a 600 MB total
    std::string why;         // what each source failed with
  } cases[] = {
      {"announced length", true, false, "is announced as 629145600 bytes, expected "},
      {"no length, the body runs on", false, false, "is more than "},
      {"a resumed answer whose total is too large", true, true, "is announced as 629145600 bytes, expected "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s;
    std::atomic<std::size_t> sent{0};
    s.behave = [&](int, const HttpRequest& req, HttpConnection& conn) {
      const bool partial = c.resume && req.header("range");
      std::string head = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-" +
                                       std::to_string(kWouldSend - 1) + "/" + std::to_string(kWouldSend) + "\r\n"
                                 : "HTTP/1.1 200 OK\r\n";
      head += c.announce ? "Content-Length: " + std::to_string(kWouldSend - (partial ? 10 : 0)) + "\r\n\r\n"
                         : "Connection: close\r\n\r\n";
      if (!conn.write(head) || req.method == "HEAD") return;
      const std::string chunk(64 * 1024, 'j');
      while (sent.load() < kWouldSend && conn.write(chunk)) sent += chunk.size();
      conn.close();
    };
    if (c.resume) write_file(s.part(), s.archive.substr(0, 10));
    auto settings = s.settings();
    auto r = s.run(settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to download model from all sources: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("ChecksumMismatch: sherpa-onnx-whisper-tiny.tar.bz2 " + c.why), std::string::npos)
        << r.error();
    // Three sources, each ended within a few socket buffers of the size.
    EXPECT_LT(sent.load(), kWouldSend / 10) << sent.load();
    EXPECT_FALSE(fs::exists(s.part()));
    EXPECT_FALSE(fs::exists(s.model_dir() / ".complete"));
  }

  // A plain http source is never asked; an https source that redirects to
  // http is not followed.
  Sources s;
  std::atomic<int> plain_requests{0};
  HttpServer plain([&](const HttpRequest& req, HttpConnection& conn) {
    ++plain_requests;
    test_support::serve_bytes(req, conn, s.archive);
  });
  s.behave = [&](int source, const HttpRequest& req, HttpConnection& conn) {
    if (source == 2) return test_support::serve_bytes(req, conn, s.archive);
    conn.respond(302, "", {{"Location", plain.url(req.path)}});
  };
  auto settings = s.settings();
  settings.sources[2] = plain.url("/releases");
  auto r = s.run(settings);
  ASSERT_FALSE(r);
  // The redirects were refused at the raced sources; the plain source,
  // tried last, names itself.
  const std::string plain_url = plain.url("/releases/sherpa-onnx-whisper-tiny.tar.bz2");
  EXPECT_TRUE(last_source_failed(r.error(), "Failed to download model: " + plain_url + " is not an https address"));
  EXPECT_EQ(plain_requests.load(), 0);
  EXPECT_FALSE(fs::exists(s.part()));
}

TEST(SttDownload, DecisionsOfTheDownload) {
  EXPECT_TRUE(verify_archive("a", 0, "", 5, "x"));
  EXPECT_EQ(verify_archive("a.tar.bz2", 10, "ab", 9, "ab").error(), "ChecksumMismatch: a.tar.bz2 is 9 bytes, expected 10");
  EXPECT_TRUE(verify_archive("a", 10, "ABCD", 10, "abcd"));
  EXPECT_EQ(verify_archive("a", 0, "abcd", 10, "abc").error(), "ChecksumMismatch: a sha256 abc does not match abcd");

  struct Case {
    const char* value;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {{"bytes 0-99/1000", 1000},   {"bytes */1000", 1000}, {"bytes 0-99/*", std::nullopt},
                        {"1000", 1000},              {"bytes 0-1/ 77 ", 77}, {"bytes 0-1/-5", std::nullopt},
                        {"bytes 0-1/123456789012345678901", std::nullopt},   {"bytes 0-1/+12", 12},
                        {"bytes 0-1/", std::nullopt},  {"bytes\t0-1/\t7\t", 7},
                        {"bytes 0-1/7\n", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(content_range_total({{"content-range", c.value}}), c.total) << c.value;
  EXPECT_EQ(content_range_total({}), std::nullopt);

  auto d = parse_digest_list(" a = " + std::string(64, 'A') + " , b=" + std::string(64, 'b') + ":42, c=xyz, d=" +
                             std::string(64, 'c') + ":-1");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d["a"].sha256, std::string(64, 'a'));
  EXPECT_EQ(d["a"].bytes, std::nullopt);
  EXPECT_EQ(d["b"].bytes, 42u);
}

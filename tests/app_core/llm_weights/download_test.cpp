// The weights download against a stand-in file host on 127.0.0.1: resume by
// byte range, servers that ignore ranges or refuse them, broken bodies,
// wrong sizes and digests, and the progress events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app_core/llm_weights/download.h"
#include "app_core/llm_weights/files.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

using namespace app_core::llm_weights;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Hashes in one call and writes each byte as two lower-case hex digits, high half first, so 0x0a
// becomes "0a". The tests use it as a reference for the digests the download computes.
std::string sha256_of(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return out;
}

// A file host: the first path segment picks a behaviour.
class FileHost {
 public:
  FileHost()
      : server_([this](const test_support::HttpRequest& req, test_support::Connection& conn) {
          handle(req, conn);
        }) {}
  std::string url(const std::string& mode, const std::string& name = "w.gguf") const {
    return server_.url("/" + mode + "/" + name);
  }
  // One entry per request in the order of the server's log, with "" for a request that had no
  // Range header, so the list also shows how many requests were made.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.header("range"));
    return out;
  }

  std::string body;

 private:
  void handle(const test_support::HttpRequest& req, test_support::Connection& conn) {
    // For "/half/w.gguf" the second slash is at 5, so four characters from position 1 give "half".
    const std::string mode = req.target.substr(1, req.target.find('/', 1) - 1);
    const std::string range = req.header("range");
    int count = 0;
    {
      // The count is copied out under the lock, so the rest of the handler works with this
      // request's own number even if another request comes in.
      std::lock_guard lock(mutex_);
      count = ++hits_[mode];
    }
    if (mode == "missing") {
      conn.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (mode == "refuse") {
      conn.write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    uint64_t from = 0;
    // Skips the six characters of "bytes=", and stoull stops at the dash: "bytes=1000-" gives
    // 1000. In "ignore" mode the offset stays 0, so the whole body goes out with status 200.
    if (!range.empty() && mode != "ignore") from = std::stoull(range.substr(6));
    // The offset may be at most the body's size, since substr throws beyond it.
    const std::string part = body.substr(from);
    std::string head = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                      "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                      "\r\n"
                                : "HTTP/1.1 200 OK\r\n";
    // The length is that of the full part even when only half is sent below, which is how the
    // client can tell that the body broke off. The ETag is the same in each answer, so a partial
    // file whose validator holds "w-1" still belongs to this body.
    head += "ETag: \"w-1\"\r\nContent-Length: " + std::to_string(part.size()) + "\r\nConnection: close\r\n\r\n";
    // "once" breaks off the first answer only, while "half" cuts every one: of 200000 bytes it
    // sends 100000, then 50000 of the rest, then 25000, so it never completes.
    const bool cut = mode == "half" || (mode == "once" && count == 1);
    conn.write(head);
    conn.write(cut ? std::string_view(part).substr(0, part.size() / 2) : std::string_view(part));
  }

  std::mutex mutex_;
  std::map<std::string, int> hits_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  test_support::LoopbackServer server_;
};

struct WeightsDownload : ::testing::Test {
  FileHost host;
  TempDir dir;
  fs::path dest = dir / "models" / "w.gguf";
  fs::path partial = dir / "models" / "w.gguf.partial";
  fs::path validator = dir / "models" / "w.gguf.partial.validator";
  std::vector<ModelProgressPayload> events;
  DownloadSettings settings;

  void SetUp() override {
    host.body = std::string(200'000, '\0');
    // The bytes repeat only every 256 positions, so a part joined at a slightly wrong offset
    // changes both the content and the digest.
    for (std::size_t i = 0; i < host.body.size(); ++i) host.body[i] = static_cast<char>(i * 7 + 3);
    settings.retry_pause = 20ms;
  }
  // The digest is taken from the body as it is at the call, so the body must be set first. The
  // size is left at its default, and tests that depend on it set it themselves.
  ManifestJson manifest(std::vector<std::string> urls) {
    ManifestJson m;
    m.file = "w.gguf";
    m.sha256 = sha256_of(host.body);
    m.urls = std::move(urls);
    return m;
  }
  // Events are appended and not cleared between runs, so a test that calls this twice sees both
  // runs in one list.
  runtime::Result<void> run(const ManifestJson& m, uint64_t min_bytes = 1) {
    return download_weights("Test/Model", m, dest, min_bytes,
                            [this](const ModelProgressPayload& p) { events.push_back(p); }, settings);
  }
};

}  // namespace

TEST_F(WeightsDownload, InstallsVerifiedFileWithSidecarAndReadyEvent) {
  write_file(dest, "old weights");  // replaced at install
  // These must be the body's real first bytes: the resumed file is checked as a whole, and a wrong
  // start would fail the digest.
  write_file(partial, host.body.substr(0, 1000));
  // The validator holds the ETag with its quotes, just as the host sends it.
  write_file(validator, "\"w-1\"");
  ASSERT_TRUE(run(manifest({host.url("ranges")})));
  EXPECT_EQ(read_file(dest), host.body);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_file(dir / "models" / "w.gguf.sha256"), sha256_of(host.body) + "\n200000\n");
  EXPECT_EQ(host.ranges(), std::vector<std::string>{"bytes=1000-"});
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().detail, "downloading");
  // Progress counts the bytes already on disk, so a resumed download starts at 1000 and not at 0.
  EXPECT_EQ(events.front().downloaded, 1000u);
  EXPECT_EQ(events.front().total, 200000u);
  EXPECT_EQ(events.front().model_id, "Test/Model");
  EXPECT_EQ(events.back().detail, "ready");
  EXPECT_EQ(events.back().progress, 1.0);
  EXPECT_EQ(events.back().downloaded, 200000u);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].downloaded, events[i - 1].downloaded);
}

TEST_F(WeightsDownload, ServerIgnoringTheRangeStartsOver) {
  // The filler differs from the body's start, so if the full answer were appended to it or written
  // after it, the comparison below would fail.
  write_file(partial, std::string(1000, 'z'));
  ASSERT_TRUE(run(manifest({host.url("ignore")})));
  EXPECT_EQ(read_file(dest), host.body);
  EXPECT_EQ(events.front().downloaded, 0u);
}

// The expected ranges show the retry rules. A 404 is not retried at the same URL. A 416 to
// "bytes=10-" drops the partial file, so the next two requests carry no range. A body that breaks
// off is resumed from what arrived, for three passes in all.
TEST_F(WeightsDownload, FailuresMoveOnAndTheLastOneIsReported) {
  struct Case {
    std::vector<std::string> modes;
    std::string error;  // with URL placeholders {0}, {1}
    std::vector<std::string> ranges;
    bool installed = false;
  } cases[] = {
      {{"missing", "ranges"}, "", {"", ""}, true},
      {{"missing"}, "download {0}: HTTP 404 Not Found", {""}},
      {{"refuse"}, "range not satisfiable for {0}", {"bytes=10-", "", ""}},
      {{"once"}, "", {"", "bytes=100000-"}, true},
      {{"half"}, "download {0}: ...", {"", "bytes=100000-", "bytes=150000-"}},
  };
  for (const auto& c : cases) {
    // A new host for each case starts with an empty request log and zero counts, which "once" and
    // the range comparison rely on.
    FileHost fresh;
    fresh.body = host.body;
    // Leftovers of the previous case would change this one: a partial file could be resumed, and
    // an installed file would fail the check that nothing was installed.
    fs::remove(dest);
    fs::remove(partial);
    fs::remove(validator);
    if (c.modes[0] == "refuse") {
      // Without bytes on disk there would be no range for the host to refuse.
      write_file(partial, std::string(10, 'z'));
      write_file(validator, "\"w-1\"");
    }
    std::vector<std::string> urls;
    for (const auto& m : c.modes) urls.push_back(fresh.url(m));
    auto got = download_weights("m", manifest(urls), dest, 1, nullptr, settings);
    EXPECT_EQ(fresh.ranges(), c.ranges) << c.modes[0];
    if (c.installed) {
      EXPECT_TRUE(got) << c.modes[0] << ": " << got.error();
      EXPECT_EQ(read_file(dest), host.body) << c.modes[0];
      continue;
    }
    ASSERT_FALSE(got) << c.modes[0];
    std::string want = c.error;
    // The URL is known only once the server has its port, so it is filled in here.
    if (auto at = want.find("{0}"); at != std::string::npos) want.replace(at, 3, urls[0]);
    // A trailing "..." asks for a matching start only, as the rest of the message is the
    // transport's own wording.
    if (want.ends_with("...")) EXPECT_TRUE(got.error().starts_with(want.substr(0, want.size() - 3))) << got.error();
    else EXPECT_EQ(got.error(), want);
    EXPECT_FALSE(fs::exists(dest)) << c.modes[0];
  }
}

TEST_F(WeightsDownload, RejectedFilesAreDeletedWithTheirReason) {
  const std::string url = host.url("ranges");
  auto m = manifest({url});
  // The digest is still right, so the size alone causes the rejection.
  m.bytes = 5;
  auto wrong_size = run(m);
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(wrong_size.error(), "ChecksumMismatch: " + url + " is 200000 bytes, manifest says 5");
  EXPECT_FALSE(fs::exists(partial));

  // Here the manifest's digest matches but the caller's minimum of 300000 is not met, and the
  // error has no "ChecksumMismatch" prefix.
  auto too_small = run(manifest({url}), 300'000);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error(), url + " is 200000 bytes");

  m = manifest({url});
  // The message must repeat the manifest's digest as it was written, in upper case, next to the
  // computed one in lower case.
  m.sha256 = std::string(64, 'A');
  auto bad_digest = run(m);
  ASSERT_FALSE(bad_digest);
  EXPECT_EQ(bad_digest.error(), "ChecksumMismatch: " + url + " checksum " + sha256_of(host.body) +
                                    " does not match " + std::string(64, 'A'));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dest));

  // An upper-case digest in the manifest matches.
  m.sha256 = sha256_of(host.body);
  for (char& ch : m.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(run(m));
}

TEST_F(WeightsDownload, NothingWithoutUrls) {
  auto none = run(manifest({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no download url");
  EXPECT_TRUE(host.ranges().empty());
  EXPECT_FALSE(fs::exists(dest));
}

// A manifest without a digest: the file is taken on its length, and a URL
// that fails takes its partial file with it, so the next one starts over.
TEST_F(WeightsDownload, WithoutADigestTheLengthDecidesAndAFailedUrlLeavesNoPartialFile) {
  auto m = manifest({host.url("half"), host.url("ranges")});
  // A digest of blanks counts as none, which leaves the size set below to decide.
  m.sha256 = " ";
  m.bytes = host.body.size();
  ASSERT_TRUE(run(m));
  EXPECT_EQ(read_file(dest), host.body);
  // The broken host's three passes resume one another; the second host is
  // asked from the first byte.
  EXPECT_EQ(host.ranges(), (std::vector<std::string>{"", "bytes=100000-", "bytes=150000-", ""}));
  // The sidecar gets the computed digest even though the manifest gave none.
  EXPECT_EQ(read_sha256_sidecar(dest, host.body.size()), sha256_of(host.body));

  // Removes the first run's result, so the last check speaks for the second run alone.
  fs::remove(dest);
  m.urls = {host.url("half", "x.gguf")};
  auto failed = run(m);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dest));
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// plain open would hang the test. The run has to return with an error instead.
TEST_F(WeightsDownload, AFifoInThePartialFilesPlaceIsNeverWaitedOn) {
  // mkfifo does not create missing parent folders.
  fs::create_directories(partial.parent_path());
  ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
  auto m = manifest({host.url("ranges")});
  m.sha256 = " ";
  m.bytes = host.body.size();
  EXPECT_FALSE(run(m));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(WeightsDownload, UnreachableHostIsTriedThreeTimes) {
  // A port nobody listens on: take one and close it again.
  int port = 0;
  {
    // The server is destroyed at the end of this block, which frees the port while its number is
    // kept.
    test_support::LoopbackServer gone([](const auto&, auto&) {});
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/w.gguf";
  const auto start = std::chrono::steady_clock::now();
  auto got = run(manifest({url}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("download " + url + ": ")) << got.error();
  // Three attempts have two pauses between them, so with 20 ms each at least 40 ms must pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * settings.retry_pause);
  // Progress is reported only once a host has answered, so failed connections leave no events.
  EXPECT_TRUE(events.empty());
}

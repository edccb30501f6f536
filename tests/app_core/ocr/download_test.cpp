// The model download against real HTTP servers on 127.0.0.1 standing in for
// the two raced endpoints and the release: the race, falling back from
// source to source, the size and digest checks before a file is put in
// place, progress events, and the command through the dispatch.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app_core/lib/dispatch.h"
#include "app_core/ocr/model_download.h"
#include "ocr_fixture.h"
#include "runtime/runtime.h"
#include "shell/headless.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/lock_holder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

using Json = nlohmann::ordered_json;
using test_support::TempDir;
namespace fs = std::filesystem;
using namespace app_core::ocr;

namespace {

// One stand-in host on a free port of 127.0.0.1, speaking TLS with a
// certificate of the test authority, serving `files` under `prefix`; HEAD
// and GET can be delayed, and a file can answer a status or redirect.
struct Host {
  std::string prefix;
  std::map<std::string, std::string> files;
  std::map<std::string, int> statuses;
  std::map<std::string, std::string> redirects;
  std::atomic<int> delay_ms{0};
  std::atomic<bool> hold_gets{false};  // GETs wait while it is set
  std::atomic<int> requests{0};
  test_support::HttpServer server;

  Host(std::string p, const test_support::TestCa& ca)
      : prefix(std::move(p)),
        server([this](const test_support::HttpRequest& req, test_support::HttpConnection& conn) { handle(req, conn); },
               ca.server_tls()) {}
  std::string base() const { return server.url(prefix); }

 private:
  void handle(const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    ++requests;
    if (!conn.wait(std::chrono::milliseconds(delay_ms.load()))) return;
    // Held at most 20 s: a download that should have been refused meanwhile
    // then ends, and the test fails instead of hanging.
    for (int waited = 0; req.method == "GET" && hold_gets.load() && waited < 2000; ++waited)
      if (!conn.wait(std::chrono::milliseconds(10))) return;
    if (req.path.rfind(prefix + "/", 0) != 0) return (void)conn.respond(404, "");
    const std::string name = req.path.substr(prefix.size() + 1);
    if (auto s = statuses.find(name); s != statuses.end()) return (void)conn.respond(s->second, "");
    if (auto r = redirects.find(name); r != redirects.end()) return (void)conn.respond(302, "", {{"Location", r->second}});
    auto f = files.find(name);
    if (f == files.end()) return (void)conn.respond(404, "");
    conn.respond(200, f->second, {{"Content-Type", "application/octet-stream"},
                                  {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"},
                                  {"Set-Cookie", "edge=1; Path=/"}});
  }
};

const test_support::TestCa& trusted_ca() { return test_support::process_test_ca(); }

std::string sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    det_ = std::string(1500, 'd');
    rec_ = std::string(3000, 'r');
    dict_ = std::string(200, 'k');
    ::setenv("VELMORA_OCR_MODEL_SIZES",
             "pp-ocrv5_mobile_det.onnx=1500,pp-ocrv5_mobile_rec.onnx=3000,ppocrv5_dict.txt=200", 1);
    for (Host* h : {&cdn_, &mirror_, &release_})
      h->files = {{"pp-ocrv5_mobile_det.onnx", det_}, {"pp-ocrv5_mobile_rec.onnx", rec_}, {"ppocrv5_dict.txt", dict_}};
    sources_.cdn = cdn_.base();
    sources_.mirror = mirror_.base();
    sources_.release = release_.base();
  }
  void TearDown() override {
    ::unsetenv("VELMORA_OCR_MODEL_SIZES");
    ::unsetenv("VELMORA_OCR_MODEL_CDN");
    ::unsetenv("VELMORA_OCR_MODEL_MIRROR");
    ::unsetenv("VELMORA_OCR_MODEL_RELEASE");
  }
  runtime::Result<void> download() {
    return download_ocr_model_files(dir_ / "models", http_model_transport(), sources_,
                                     [this](const std::string& p) { events_.push_back(Json::parse(p)); });
  }

  TempDir dir_{"velmora-ocr-dl"};
  Host cdn_{"/cdn/ocr-models", trusted_ca()}, mirror_{"/mirror/ocr-models", trusted_ca()},
      release_{"/releases/download/v0.3.0", trusted_ca()};
  OcrModelSources sources_;
  std::string det_, rec_, dict_;
  std::vector<Json> events_;
};

}  // namespace

TEST_F(ModelDownload, RaceOrderFollowsTheFirstSuccessfulProbe) {
  const struct {
    const char* name;
    int cdn_delay, mirror_delay;
    bool cdn_probe_fails, mirror_probe_fails;
    std::vector<std::string> order;  // c, m, r
  } cases[] = {
      {"mirror answers first", 1500, 0, false, false, {"m", "c", "r"}},
      {"cdn fails at once, mirror later", 0, 300, true, false, {"m", "c", "r"}},
      {"both fail", 0, 0, true, true, {"c", "m", "r"}},
      {"cdn first", 0, 800, false, false, {"c", "m", "r"}},
  };
  for (const auto& c : cases) {
    cdn_.delay_ms = c.cdn_delay;
    mirror_.delay_ms = c.mirror_delay;
    cdn_.statuses.clear();
    mirror_.statuses.clear();
    if (c.cdn_probe_fails) cdn_.statuses["pp-ocrv5_mobile_det.onnx"] = 404;
    if (c.mirror_probe_fails) mirror_.statuses["pp-ocrv5_mobile_det.onnx"] = 503;
    const auto order = ocr_cdn_probe(http_model_transport(), sources_, "pp-ocrv5_mobile_det.onnx");
    std::vector<std::string> names;
    for (const auto& base : order) names.push_back(base == sources_.cdn ? "c" : base == sources_.mirror ? "m" : "r");
    EXPECT_EQ(names, c.order) << c.name;
  }
}

TEST_F(ModelDownload, FetchesMissingFilesFromTheFirstSourceThatDeliversThemWhole) {
  // The content-delivery endpoint lacks the recognizer and sends a short
  // dictionary; the mirror is down; the release has everything.
  cdn_.statuses["pp-ocrv5_mobile_rec.onnx"] = 404;
  cdn_.files["ppocrv5_dict.txt"] = std::string(150, 'k');
  mirror_.statuses = {{"pp-ocrv5_mobile_det.onnx", 503}, {"pp-ocrv5_mobile_rec.onnx", 503}, {"ppocrv5_dict.txt", 503}};
  fs::create_directories(dir_ / "models");
  test_support::write_file(dir_ / "models" / "pp-ocrv5_mobile_det.part", "left over");
  ASSERT_TRUE(download());
  EXPECT_EQ(test_support::read_file(dir_ / "models" / "pp-ocrv5_mobile_det.onnx"), det_);
  EXPECT_EQ(test_support::read_file(dir_ / "models" / "pp-ocrv5_mobile_rec.onnx"), rec_);
  EXPECT_EQ(test_support::read_file(dir_ / "models" / "ppocrv5_dict.txt"), dict_);
  EXPECT_EQ(test_support::read_file(dir_ / "models" / ".complete"), "ok");
  for (const char* part : {"pp-ocrv5_mobile_det.part", "pp-ocrv5_mobile_rec.part", "ppocrv5_dict.part"})
    EXPECT_FALSE(fs::exists(dir_ / "models" / part)) << part;
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front()["stage"], "downloading");
  EXPECT_EQ(events_.back().dump(), R"({"stage":"done","progress":1.0,"detail":null})");
  for (std::size_t i = 0; i + 1 < events_.size(); ++i) EXPECT_LE(events_[i]["progress"].get<double>(), 1.0);

  // Everything in place: one "done" and no request at all.
  events_.clear();
  const int before = cdn_.requests + mirror_.requests + release_.requests;
  ASSERT_TRUE(download());
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(cdn_.requests + mirror_.requests + release_.requests, before);
}

TEST_F(ModelDownload, AFileNoSourceDeliversWholeFailsTheDownloadAndKeepsEarlierFiles) {
  for (Host* h : {&cdn_, &mirror_, &release_}) h->files["pp-ocrv5_mobile_rec.onnx"] = std::string(2999, 'r');
  std::optional<test_support::LogCapture> log(std::in_place);
  auto failed = download();
  ASSERT_FALSE(failed);
  // The error says why the last source (the release) failed; each source's
  // failure is a warning of its own.
  EXPECT_EQ(failed.error(),
            "Failed to download pp-ocrv5_mobile_rec.onnx: size mismatch for pp-ocrv5_mobile_rec.onnx from " +
                release_.base());
  for (Host* h : {&cdn_, &mirror_, &release_})
    EXPECT_NE(log->text().find("[OCR] size mismatch for pp-ocrv5_mobile_rec.onnx from " + h->base() + "\n"),
              std::string::npos)
        << log->text();
  log.reset();
  EXPECT_TRUE(fs::exists(dir_ / "models" / "pp-ocrv5_mobile_det.onnx"));
  EXPECT_FALSE(fs::exists(dir_ / "models" / "pp-ocrv5_mobile_rec.onnx"));
  EXPECT_FALSE(fs::exists(dir_ / "models" / "pp-ocrv5_mobile_rec.part"));
  EXPECT_FALSE(fs::exists(dir_ / "models" / ".complete"));

  // A wrong digest is refused the same way; the right one is taken.
  for (Host* h : {&cdn_, &mirror_, &release_}) h->files["pp-ocrv5_mobile_rec.onnx"] = rec_;
  sources_.sha256 = {{"pp-ocrv5_mobile_rec.onnx", sha256("something else")}};
  auto wrong = download();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "Failed to download pp-ocrv5_mobile_rec.onnx: checksum mismatch for pp-ocrv5_mobile_rec.onnx from " +
                release_.base());
  sources_.sha256 = {{"pp-ocrv5_mobile_rec.onnx", sha256(rec_)}};
  EXPECT_TRUE(download());
}

// Two downloads of the model files at once, in two threads of this process
// or from another process: the second is refused while the first runs, and
// the first is not disturbed (before, each emptied the other's partial file
// and the two failed with a size mismatch).
TEST_F(ModelDownload, ASecondDownloadWhileTheFirstRunsIsRefused) {
  for (Host* h : {&cdn_, &mirror_, &release_}) h->hold_gets = true;
  auto first = runtime::spawn_blocking([this] { return download(); });
  const fs::path det_part = dir_ / "models" / "pp-ocrv5_mobile_det.part";
  ASSERT_TRUE(test_support::eventually([&] { return cdn_.requests + mirror_.requests + release_.requests >= 2; }));
  auto second = download_ocr_model_files(dir_ / "models", http_model_transport(), sources_, [](const std::string&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A download of the OCR models is already in progress");
  for (Host* h : {&cdn_, &mirror_, &release_}) h->hold_gets = false;
  auto done = first.wait();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test_support::read_file(dir_ / "models" / "pp-ocrv5_mobile_rec.onnx"), rec_);
  EXPECT_FALSE(fs::exists(det_part));

  // Another process holds a partial file (it is downloading).
  fs::remove(dir_ / "models" / "ppocrv5_dict.txt");
  std::optional<runtime::Result<void>> across;
  {
    test_support::LockHolder holder(dir_ / "models" / "ppocrv5_dict.part");
    ASSERT_TRUE(holder.locked());
    across = download();
  }
  ASSERT_FALSE(*across);
  EXPECT_EQ(across->error(), "A download of the OCR models is already in progress");
  EXPECT_TRUE(download());  // once it is gone
}

TEST_F(ModelDownload, HttpErrorsNameTheStatusAndTheAddress) {
  for (Host* h : {&cdn_, &mirror_, &release_}) h->statuses["ppocrv5_dict.txt"] = 404;
  std::optional<test_support::LogCapture> log(std::in_place);
  auto failed = download();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to download ppocrv5_dict.txt: HTTP 404 Not Found for " + release_.base() + "/ppocrv5_dict.txt");
  for (Host* h : {&cdn_, &mirror_, &release_}) {
    const std::string url = h->base() + "/ppocrv5_dict.txt";
    EXPECT_NE(log->text().find("[OCR] source failed (" + h->base() + "): HTTP 404 Not Found for " + url + "\n"),
              std::string::npos)
        << log->text();
  }
  log.reset();
  sources_.release = "https://127.0.0.1:1/nothing";
  auto refused = download();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to download ppocrv5_dict.txt: request failed: ", 0), 0u) << refused.error();
}

TEST_F(ModelDownload, CommandThroughTheDispatch) {
  ::setenv("VELMORA_OCR_MODEL_CDN", sources_.cdn.c_str(), 1);
  ::setenv("VELMORA_OCR_MODEL_MIRROR", sources_.mirror.c_str(), 1);
  ::setenv("VELMORA_OCR_MODEL_RELEASE", sources_.release.c_str(), 1);
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir_ / "root"));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  auto reply = headless.app().invoke(shell::InvokeMessage::from_wire("download_ocr_models", Json::object()))
                   .wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "no reply");
  EXPECT_TRUE((**reply).value().is_null());
  EXPECT_EQ(test_support::read_file(dir_ / "root" / "data" / "ocr_models" / "ppocrv5_dict.txt"), dict_);
  const auto progress = ocr_test::event_payloads(headless, "ocr-model:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["stage"], "done");
}

TEST_F(ModelDownload, EachFileIsCheckedBySizeAndDigestOverHttpsBeforeItIsPutInPlace) {
  const std::string dict = "ppocrv5_dict.txt";
  const std::string wrong_dict(200, 'x');  // the right size, other bytes
  struct Case {
    std::string name;
    std::string served;       // what every source sends for the dictionary
    std::string digest;       // VELMORA_OCR_MODEL_SHA256 for it; empty: none
    bool plain_http_source;   // the release is named with http://
    bool redirect_to_http;    // every source redirects the dictionary to http://
    std::string error;        // after "Failed to download <file>: "; empty: installed
  } cases[] = {
      {"right size, no digest known", dict_, "", false, false, ""},
      {"wrong size", std::string(199, 'k'), "", false, false, "size mismatch for ppocrv5_dict.txt from {release}"},
      {"right size, wrong configured digest", wrong_dict, sha256(dict_), false, false,
       "checksum mismatch for ppocrv5_dict.txt from {release}"},
      {"right digest written in capitals", dict_, "UPPER", false, false, ""},
      {"a plain http source is never asked", dict_, "", true, false,
       "request failed: {plain}/ppocrv5_dict.txt is not an https address"},
      {"a redirect to http is not followed", dict_, "", false, true, "request failed: "},
      // A body larger than the file: the transfer ends at the size, nothing stays.
      {"more than the file's size", std::string(8 * 1024 * 1024, 'k'), "", false, false,
       "size mismatch for ppocrv5_dict.txt from {release}"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "models");
    std::string digest = c.digest == "UPPER" ? sha256(dict_) : c.digest;
    if (c.digest == "UPPER")
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    sources_.sha256.clear();
    if (!digest.empty()) sources_.sha256 = {{dict, digest}};
    const std::string plain = "http://127.0.0.1:" + std::to_string(release_.server.port()) + "/releases/download/v0.3.0";
    sources_.release = c.plain_http_source ? plain : release_.base();
    for (Host* h : {&cdn_, &mirror_, &release_}) {
      h->files[dict] = c.served;
      h->redirects.clear();
      if (c.redirect_to_http) h->redirects[dict] = plain + "/" + dict;
    }
    // Only the release has the dictionary unless it is the one under test.
    for (Host* h : {&cdn_, &mirror_}) h->statuses[dict] = c.plain_http_source ? 503 : 404;
    const int release_before = release_.requests;

    auto got = download();
    std::string want = c.error;
    if (auto at = want.find("{release}"); at != std::string::npos) want.replace(at, 9, release_.base());
    if (auto at = want.find("{plain}"); at != std::string::npos) want.replace(at, 7, plain);
    if (want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(test_support::read_file(dir_ / "models" / dict), c.served) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // The release, the source under test, is the last one tried: its reason is the error.
    if (want.back() == ' ') {
      EXPECT_EQ(got.error().rfind("Failed to download ppocrv5_dict.txt: " + want, 0), 0u) << c.name << ": " << got.error();
    } else {
      EXPECT_EQ(got.error(), "Failed to download ppocrv5_dict.txt: " + want) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "models" / dict)) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "models" / "ppocrv5_dict.part")) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "models" / ".complete")) << c.name;
    if (c.plain_http_source) {
      EXPECT_EQ(release_.requests, release_before) << c.name;
    }
  }
}

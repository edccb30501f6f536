// Every road that reads or saves a body from another host, against one
// server on 127.0.0.1 that gzips every answer whatever the request asked
// for. A road either takes the bytes as stored (a read, decoded) or fails
// naming the coding; none saves or answers the gzip bytes, and every request
// asks for the identity coding.
#include <gtest/gtest.h>

#include <functional>

#include "app_core/ffmpeg/install.h"
#include "app_core/llm_weights/download.h"
#include "app_core/net/public_reads.h"
#include "app_core/ocr/model_download.h"
#include "app_core/ocr/model_files.h"
#include "app_core/stt/catalogue.h"
#include "app_core/stt/download.h"
#include "app_core/stt/store.h"
#include "shell/headless.h"
#include "support/bytes.h"
#include "support/deflated.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::TempDir;

namespace {

std::string gzip(const std::string& data) { return test_support::deflated(data); }

// What every path holds, as stored: text that compresses well, so the gzip
// bytes are much shorter than the resource.
std::string stored_bytes(const std::string& path) {
  std::string s = "{\"path\":\"" + path + "\",\"rows\":[";
  while (s.size() < 20000) s += "\"row of " + path + "\",";
  return s + "\"end\"]}";
}

constexpr const char* kSttArchive = "sherpa-onnx-whisper-tiny.tar.bz2";

class CodingRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the first client: the routes and the CA are read once per process.
    ca_ = new test_support::TestCa({"feeds.example", "api.bilibili.com"});
    server_ = new HttpServer(
        [](const HttpRequest& req, HttpConnection& c) {
          // Every answer gzipped, ranges and Accept-Encoding ignored.
          c.respond(200, gzip(stored_bytes(req.path)),
                    {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}});
        },
        ca_->server_tls());
    const std::string port = std::to_string(server_->port());
    ::setenv("VELMORA_CONNECT_TO",
             ("feeds.example:443:127.0.0.1:" + port + ",api.bilibili.com:443:127.0.0.1:" + port).c_str(), 1);
    ::setenv("VELMORA_CA_BUNDLE", ca_->ca_pem().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }

  static test_support::TestCa* ca_;
  static HttpServer* server_;
  TempDir dir_;
};

test_support::TestCa* CodingRoads::ca_ = nullptr;
HttpServer* CodingRoads::server_ = nullptr;

// A road's outcome: the text it answered (a read) or the error, and the
// files it left where its result goes.
struct Outcome {
  bool ok = false;
  std::string text;
  std::vector<fs::path> results;  // where a download puts its result: absent after a failure
};

TEST_F(CodingRoads, NoRoadTakesAnEncodedBodyAsTheResource) {
  const std::string base = server_->url("");
  struct Road {
    std::string name;
    std::string stored_path;  // the path whose stored bytes are the right result
    bool read;                // a read answers those bytes; a download fails naming the coding
    std::function<Outcome()> run;
  } roads[] = {
      {"public feed read", "/feed.json", true,
       [] {
         auto r = app_core::net::public_feed_get("https://feeds.example/feed.json");
         return r ? Outcome{true, *r, {}} : Outcome{false, r.error(), {}};
       }},
      {"Bilibili JSON read", "/x/web-interface/nav", true,
       [this] {
         shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir_ / "app"));
         auto r = app_core::net::bilibili_api_get(headless.app(), "https://api.bilibili.com/x/web-interface/nav",
                                                  false);
         return r ? Outcome{true, *r, {}} : Outcome{false, r.error(), {}};
       }},
      {"model weights download", "/weights/w.gguf", false,
       [this, base] {
         const std::string stored = stored_bytes("/weights/w.gguf");
         app_core::llm_weights::ManifestJson manifest{"w.gguf", stored.size(), test_support::sha256_hex(stored),
                                                      {base + "/weights/w.gguf"}};
         app_core::llm_weights::DownloadSettings settings;
         settings.retry_pause = std::chrono::milliseconds(10);
         const fs::path dest = dir_ / "weights" / "w.gguf";
         fs::create_directories(dest.parent_path());
         auto r = app_core::llm_weights::download_weights("m", manifest, dest, 0, {}, settings);
         return Outcome{bool(r), r ? "" : r.error(), {dest}};
       }},
      {"OCR model download", "/ocr/ppocrv5_dict.txt", false,
       [this, base] {
         std::string sizes;
         for (const char* f : {"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"})
           sizes += (sizes.empty() ? "" : ",") + std::string(f) + "=" +
                    std::to_string(stored_bytes(std::string("/ocr/") + f).size());
         ::setenv("VELMORA_OCR_MODEL_SIZES", sizes.c_str(), 1);
         app_core::ocr::OcrModelSources sources;
         sources.cdn = sources.mirror = sources.release = base + "/ocr";
         const fs::path models = dir_ / "models";
         auto r = app_core::ocr::download_ocr_model_files(models, app_core::ocr::http_model_transport(), sources,
                                                          [](const std::string&) {});
         ::unsetenv("VELMORA_OCR_MODEL_SIZES");
         return Outcome{bool(r), r ? "" : r.error(), {models / "ppocrv5_dict.txt"}};
       }},
      {"speech model download", std::string("/stt-models/") + kSttArchive, false,
       [this, base] {
         for (const char* name : {"VELMORA_STT_CDN_URL", "VELMORA_STT_MIRROR_URL", "VELMORA_STT_RELEASES_URL"})
           ::setenv(name, (base + "/stt-models").c_str(), 1);
         const std::string stored = stored_bytes(std::string("/stt-models/") + kSttArchive);
         const app_core::stt::SttModelSpec row{"whisper-tiny", "Whisper Tiny", "~64 MB", "whisper", kSttArchive, "",
                                               stored.size()};
         const app_core::stt::ModelPlaces places{dir_ / "data", {}, dir_ / "home"};
         auto settings = app_core::stt::DownloadSettings::from_environment();
         settings.retry_wait = std::chrono::milliseconds(10);
         auto r = app_core::stt::download_stt_model(places, row, settings, {});
         return Outcome{bool(r), r ? "" : r.error(), {dir_ / "data" / "stt-models" / "whisper-tiny"}};
       }},
      {"FFmpeg installer download", "/build.tar.xz", false,
       [this, base] {
         app_core::ffmpeg::ToolContext ctx;
         ctx.settings.exe_dir = dir_ / "exe";
         ctx.settings.search_path = false;
         ctx.settings.fixed_dirs.clear();
         ctx.app_data_dir = dir_ / "ffmpeg-data";
         ctx.settings.download_url = base + "/build.tar.xz";
         ctx.settings.download_sha256 = test_support::sha256_hex(stored_bytes("/build.tar.xz"));
         ctx.settings.http_total_timeout = std::chrono::seconds(60);
         auto r = app_core::ffmpeg::auto_install_ffmpeg_tools(ctx);
         return Outcome{bool(r), r ? "" : r.error(), {dir_ / "exe" / "ffmpeg", dir_ / "exe" / "ffprobe"}};
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::size_t before = server_->requests().size();
    const Outcome got = road.run();
    ASSERT_GT(server_->requests().size(), before) << "the road asked the server nothing";
    if (road.read) {
      ASSERT_TRUE(got.ok) << got.text;
      EXPECT_EQ(got.text, stored_bytes(road.stored_path));
    } else {
      // A download's bytes must fit the stored file's offsets: refused.
      ASSERT_FALSE(got.ok);
      EXPECT_NE(got.text.find("encoded as gzip"), std::string::npos) << "the error does not name the coding: "
                                                                      << got.text;
      for (const fs::path& p : got.results) EXPECT_FALSE(fs::exists(p)) << p << " left after a failure";
      // Nor a part of it anywhere: at most the empty folders it made.
      for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
        EXPECT_TRUE(e.is_directory()) << e.path() << " left after a failure";
    }
  }
  for (const auto& req : server_->requests())
    EXPECT_EQ(req.header("accept-encoding"), "identity") << req.method << " " << req.path;
}

}  // namespace

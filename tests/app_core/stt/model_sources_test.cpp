// A speech model installed from the shipped sources, as a user who is online
// gets it: the three default hosts are routed to a TLS stand-in on 127.0.0.1
// with VELMORA_CONNECT_TO and trusted through VELMORA_CA_BUNDLE (the network
// client reads both at first use; this binary sets them before any request).
// The archive is held to the catalogue row's size, and to a digest only where
// one is known.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "app_core/stt/complete_marker.h"
#include "app_core/stt/download.h"
#include "archive_util.h"
#include "support/bytes.h"
#include "support/http_server.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

using namespace app_core::stt;
using test_support::sha256_hex;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kArchive = "sherpa-onnx-whisper-tiny.tar.bz2";

}  // namespace

TEST(SttModelSources, TheArchiveIsHeldToTheRowsSizeAndToAKnownDigest) {
  TempDir t;
  ASSERT_TRUE(stt_test::write_archive(t / "a.tar.bz2", {{"top/", "", 'd'},
                                                        {"top/tiny-encoder.onnx", std::string(3000, 'e')},
                                                        {"top/tiny-decoder.onnx", "d"},
                                                        {"top/tiny-tokens.txt", "a 0\n"}}));
  const std::string archive = test_support::read_file(t / "a.tar.bz2");
  const std::string digest = sha256_hex(archive);
  const std::string other_digest = sha256_hex("another archive");

  test_support::TestCa ca({"cdn.velmora.app", "mirror.velmora.app", "github.com"});
  std::mutex m;
  std::vector<std::string> gets;
  test_support::HttpServer server(
      [&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
        const std::string host = req.header("host").value_or("");
        if (req.method == "GET") {
          std::lock_guard lock(m);
          gets.push_back(host.substr(0, host.find(':')) + req.path);
        }
        test_support::serve_bytes(req, conn, archive);
      },
      ca.server_tls());
  const std::string port = std::to_string(server.port());
  ::setenv("VELMORA_CONNECT_TO",
           ("cdn.velmora.app:443:127.0.0.1:" + port + ",mirror.velmora.app:443:127.0.0.1:" + port +
            ",github.com:443:127.0.0.1:" + port)
               .c_str(),
           1);
  ::setenv("VELMORA_CA_BUNDLE", ca.ca_pem().c_str(), 1);
  for (const char* name : {"VELMORA_STT_CDN_URL", "VELMORA_STT_MIRROR_URL", "VELMORA_STT_RELEASES_URL",
                           "VELMORA_STT_MODEL_DIGESTS"})
    ::unsetenv(name);

  // Why every source failed; the error names the last one's reason.
  const std::string all_sources_failed = "ChecksumMismatch: ";
  struct Case {
    const char* name;
    std::uint64_t row_bytes;         // the catalogue row's size
    std::string row_sha256;          // the row's digest
    std::string configured;          // VELMORA_STT_MODEL_DIGESTS
    std::string error;               // why each source failed; empty: installed
  };
  const Case cases[] = {
      {"the row's size and no digest anywhere: accepted", archive.size(), "", "", ""},
      {"a row with neither size nor digest: accepted", 0, "", "", ""},
      {"the row's size and its own digest, written in capitals: accepted", archive.size(), upper(digest), "", ""},
      {"one byte short of the row's size: refused", archive.size() + 1, "", "",
       all_sources_failed + kArchive + " is " + std::to_string(archive.size()) + " bytes, expected " +
           std::to_string(archive.size() + 1)},
      {"the right size with a wrong configured digest: refused", archive.size(), "", "whisper-tiny=" + other_digest,
       all_sources_failed + kArchive + " sha256 " + digest + " does not match " + other_digest},
      {"a configured digest takes the place of the row's", archive.size(), other_digest, "whisper-tiny=" + digest, ""},
      {"a configured size takes the place of the row's", 1, "",
       "whisper-tiny=" + digest + ":" + std::to_string(archive.size()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(m);
      gets.clear();
    }
    if (c.configured.empty()) ::unsetenv("VELMORA_STT_MODEL_DIGESTS");
    else ::setenv("VELMORA_STT_MODEL_DIGESTS", c.configured.c_str(), 1);
    const SttModelSpec row{"whisper-tiny", "Whisper Tiny", "~64 MB", "whisper", kArchive, c.row_sha256, c.row_bytes};
    TempDir home;
    const ModelPlaces places{home / "data", {}, home / "home"};
    auto settings = DownloadSettings::from_environment();
    settings.retry_wait = std::chrono::milliseconds(10);

    auto installed = download_stt_model(places, row, settings, {});
    const fs::path models = home / "data" / "stt-models";
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(*installed, models / "whisper-tiny");
      EXPECT_EQ(test_support::read_file(models / "whisper-tiny" / "tiny-encoder.onnx"), std::string(3000, 'e'));
      EXPECT_TRUE(model_folder_complete(models / "whisper-tiny"));
      std::lock_guard lock(m);
      // One transfer, from a shipped host over HTTPS.
      ASSERT_EQ(gets.size(), 1u);
      EXPECT_TRUE(gets[0] == "cdn.velmora.app/stt-models/" + std::string(kArchive) ||
                  gets[0] == "mirror.velmora.app/stt-models/" + std::string(kArchive))
          << gets[0];
    } else {
      ASSERT_FALSE(installed);
      // The error is why the last source failed.
      EXPECT_EQ(installed.error(), "Failed to download model from all sources: " + c.error);
      EXPECT_FALSE(fs::exists(models / "whisper-tiny" / ".complete"));
      std::lock_guard lock(m);
      // Every source was tried once and each wrong file deleted.
      EXPECT_EQ(gets.size(), 3u);
      EXPECT_NE(std::find(gets.begin(), gets.end(),
                          "github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/" + std::string(kArchive)),
                gets.end());
    }
    EXPECT_FALSE(fs::exists(models / (std::string(kArchive) + ".part")));
    EXPECT_FALSE(fs::exists(models / kArchive));
  }
}

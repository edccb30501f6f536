// The default model's manifest from the maker's hosts (stand-ins on
// 127.0.0.1) and the judgement of its weights file against it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_core/llm_weights/download.h"
#include "app_core/llm_weights/files.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

using namespace app_core::llm_weights;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kManifest =
    R"({"file":"Qwen3.5-4B-Q4_K_M.gguf","bytes":2600000001,"sha256":" )" + std::string(64, 'A') +
    R"( ","urls":["https://files.test/w.gguf"]})";

}  // namespace

TEST(WeightsManifestFetch, FirstHostWithAnAcceptedManifestWinsElseTheBuiltIn) {
  struct Case {
    std::string name;
    int cdn_status;
    std::string cdn_body;
    int mirror_status;
    std::string mirror_body;
    bool fetched;
  } cases[] = {
      {"cdn answers", 200, kManifest, 200, "{}", true},
      {"cdn fails, mirror answers", 500, kManifest, 200, kManifest, true},
      {"cdn's manifest has only plain urls", 200,
       R"({"file":"a.gguf","urls":["http://files.test/w.gguf"]})", 404, "", false},
      {"neither", 503, "", 200, "not json", false},
  };
  for (const auto& c : cases) {
    test_support::LoopbackServer cdn([&](const test_support::HttpRequest& req, test_support::Connection& conn) {
      conn.write(req.target == "/local-models/qwen3.5-4b/manifest.json" ? answer(c.cdn_status, c.cdn_body)
                                                                          : answer(404, ""));
    });
    test_support::LoopbackServer mirror([&](const test_support::HttpRequest&, test_support::Connection& conn) {
      conn.write(answer(c.mirror_status, c.mirror_body));
    });
    ::setenv("VELMORA_LLM_CDN_URL", cdn.url("").c_str(), 1);
    ::setenv("VELMORA_LLM_MIRROR_URL", mirror.url("").c_str(), 1);
    const FetchedManifest got = fetch_weights_manifest();
    EXPECT_EQ(got.fetched, c.fetched) << c.name;
    if (got.fetched) {
      EXPECT_EQ(got.manifest.sha256, std::string(64, 'a')) << c.name;
      EXPECT_EQ(got.manifest.bytes, 2600000001ULL);
      EXPECT_EQ(got.manifest.urls.size(), 4u);  // its own and the three public ones
    } else {
      EXPECT_EQ(got.manifest.sha256, "") << c.name;
      EXPECT_EQ(got.manifest.file, "Qwen3.5-4B-Q4_K_M.gguf");
    }
  }
  ::unsetenv("VELMORA_LLM_CDN_URL");
  ::unsetenv("VELMORA_LLM_MIRROR_URL");
}

TEST(DefaultWeightsStatus, ReadyOnlyAgainstAPublishedDigest) {
  TempDir dir;
  const fs::path file = dir / "Qwen3.5-4B-Q4_K_M.gguf";
  const uint64_t size = kMinDefaultWeightsBytes + 1;
  const std::string digest(64, 'a');
  FetchedManifest fetched{default_weights_manifest(), true};
  fetched.manifest.sha256 = digest;
  fetched.manifest.bytes = size;
  const FetchedManifest built_in{default_weights_manifest(), false};

  auto none = verify_bundled_weights_at(std::nullopt, fetched);
  ASSERT_TRUE(none);
  EXPECT_EQ(records::to_json(*none), R"({"ready":false,"bytes":0,"total":2600000001,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");

  test_support::write_file(file, "");
  fs::resize_file(file, size);  // sparse: takes no room
  ASSERT_TRUE(write_sha256_sidecar(file, digest, size));
  auto ready = verify_bundled_weights_at(file, fetched);
  ASSERT_TRUE(ready);
  EXPECT_EQ(records::to_json(*ready), R"({"ready":true,"bytes":2600000001,"total":2600000001,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");

  // Without the maker's digest nothing vouches for the file.
  auto unverified = verify_bundled_weights_at(file, built_in);
  ASSERT_TRUE(unverified);
  EXPECT_EQ(records::to_json(*unverified), R"({"ready":false,"bytes":0,"total":2600000001,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");

  // Another digest, or another size, is not ready.
  ASSERT_TRUE(write_sha256_sidecar(file, std::string(64, 'b'), size));
  EXPECT_FALSE(verify_bundled_weights_at(file, fetched)->ready);
  fetched.manifest.bytes = size + 1;
  ASSERT_TRUE(write_sha256_sidecar(file, digest, size));
  EXPECT_FALSE(verify_bundled_weights_at(file, fetched)->ready);
}

TEST(DefaultWeightsEnsure, AnUnreachableManifestNamesEachHostAndWhyInTheErrorAndTheLog) {
  // Stand-ins for the maker's two hosts: one that refuses connections, one
  // that stalls past the manifest's time limit, one that answers 500.
  test_support::LoopbackServer stalls([](const test_support::HttpRequest&, test_support::Connection& conn) {
    conn.pause(std::chrono::seconds(5));
  });
  test_support::LoopbackServer fails([](const test_support::HttpRequest&, test_support::Connection& conn) {
    conn.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops");
  });
  std::string refused;
  {
    test_support::LoopbackServer gone([](const test_support::HttpRequest&, test_support::Connection&) {});
    refused = gone.url("");
  }  // nothing listens there any more

  const std::string path = "/local-models/qwen3.5-4b/manifest.json";
  struct Case {
    std::string name, cdn, mirror;
    std::vector<std::string> in_error;  // each host's URL followed by its reason
  } cases[] = {
      {"refused, then 500", refused, fails.url(""),
       {refused + path + ": ", fails.url(path) + ": HTTP 500 Internal Server Error"}},
      {"stalls, then refused", stalls.url(""), refused,
       {stalls.url(path) + ": ", refused + path + ": "}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path log = dir / "test.log";
    logging::reset_logger_for_tests();
    logging::install_file_logger(log.string(), logging::Filter::parse("info"));
    shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir / "home"));
    ::setenv("VELMORA_LLM_CDN_URL", c.cdn.c_str(), 1);
    ::setenv("VELMORA_LLM_MIRROR_URL", c.mirror.c_str(), 1);
    DownloadSettings settings;
    settings.manifest_timeout = std::chrono::milliseconds(400);
    auto got = ensure_default_weights(headless.app(), settings);
    logging::reset_logger_for_tests();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().rfind("the weights manifest could not be fetched (", 0), 0u) << got.error();
    EXPECT_EQ(got.error().find("names no SHA-256"), std::string::npos) << got.error();
    const std::string logged = test_support::read_file(log);
    for (const auto& piece : c.in_error) {
      EXPECT_NE(got.error().find(piece), std::string::npos) << c.name << ": " << piece << " in " << got.error();
      const std::string url = piece.substr(0, piece.find(": "));
      EXPECT_NE(logged.find("[llm] weights manifest from " + url + " failed: "), std::string::npos)
          << c.name << ": " << logged;
    }
  }
  ::unsetenv("VELMORA_LLM_CDN_URL");
  ::unsetenv("VELMORA_LLM_MIRROR_URL");
}

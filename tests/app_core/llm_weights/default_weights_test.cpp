// The default model's manifest from the maker's hosts (stand-ins on
// 127.0.0.1) and the judgement of its weights file against it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app_core/llm_weights/download.h"
#include "app_core/llm_weights/files.h"
#include "shell/headless.h"
#include "support/http_server.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

using namespace app_core::llm_weights;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The https stand-ins' authority, trusted before the first request.
[[maybe_unused]] const test_support::TestCa& kTrustedCa = test_support::process_test_ca();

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
    test_support::HttpServer cdn([&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
      conn.write(req.path == "/local-models/qwen3.5-4b/manifest.json" ? answer(c.cdn_status, c.cdn_body)
                                                                          : answer(404, ""));
    });
    test_support::HttpServer mirror([&](const test_support::HttpRequest&, test_support::HttpConnection& conn) {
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

TEST(DefaultWeightsStatus, AFetchedManifestComparesItsSizeAndDigestTheBuiltInOneTheLength) {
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
  // The built-in manifest: the length alone, and nothing is hashed.
  auto by_length = verify_bundled_weights_at(file, built_in);
  ASSERT_TRUE(by_length);
  EXPECT_EQ(records::to_json(*by_length), R"({"ready":true,"bytes":2600000001,"total":2600000001,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");
  EXPECT_FALSE(fs::exists(dir / "Qwen3.5-4B-Q4_K_M.gguf.sha256"));
  // Even a sidecar with another digest does not count against it.
  ASSERT_TRUE(write_sha256_sidecar(file, std::string(64, 'b'), size));
  EXPECT_TRUE(verify_bundled_weights_at(file, built_in)->ready);

  ASSERT_TRUE(write_sha256_sidecar(file, digest, size));
  auto ready = verify_bundled_weights_at(file, fetched);
  ASSERT_TRUE(ready);
  EXPECT_EQ(records::to_json(*ready), R"({"ready":true,"bytes":2600000001,"total":2600000001,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");

  // Against a fetched manifest another digest, or another size, is not ready.
  ASSERT_TRUE(write_sha256_sidecar(file, std::string(64, 'b'), size));
  EXPECT_FALSE(verify_bundled_weights_at(file, fetched)->ready);
  fetched.manifest.bytes = size + 1;
  ASSERT_TRUE(write_sha256_sidecar(file, digest, size));
  EXPECT_FALSE(verify_bundled_weights_at(file, fetched)->ready);

  // One byte short of the smallest default file is no file at all.
  fs::resize_file(file, kMinDefaultWeightsBytes - 1);
  EXPECT_FALSE(verify_bundled_weights_at(file, built_in)->ready);
}

// The weights must be a regular file where they are looked for: a link,
// even to a file long enough, is no weights, whichever place holds it.
TEST(DefaultWeightsStatus, ALinkInTheWeightsPlaceIsNotReady) {
  const FetchedManifest built_in{default_weights_manifest(), false};
  for (const bool in_resources : {false, true}) {
    SCOPED_TRACE(in_resources ? "shipped with the application" : "in the models folder");
    TempDir dir;
    shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir / "home"));
    const fs::path real = dir / "elsewhere" / "Qwen3.5-4B-Q4_K_M.gguf";
    fs::create_directories(real.parent_path());
    test_support::write_file(real, "");
    fs::resize_file(real, kMinDefaultWeightsBytes);  // sparse: takes no room
    const fs::path link = in_resources
                              ? *headless.app().path().resource_dir() / "bundled-models" / "llm" /
                                    "Qwen3.5-4B-Q4_K_M.gguf"
                              : default_weights_path(*headless.app().path().app_data_dir());
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    auto status = verify_bundled_weights(headless.app(), built_in);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(records::to_json(*status), R"({"ready":false,"bytes":0,"total":0,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");
  }
}

// The maker's hosts out of reach (refusing, stalling, failing): the shipped
// weights are ready by their length, and without weights the download goes
// to the public hosts of the built-in manifest.
TEST(DefaultWeightsEnsure, WithoutTheMakersManifestTheShippedFileIsReadyByItsSize) {
  test_support::HttpServer stalls([](const test_support::HttpRequest&, test_support::HttpConnection& conn) {
    conn.wait(std::chrono::seconds(5));
  });
  test_support::HttpServer fails([](const test_support::HttpRequest&, test_support::HttpConnection& conn) {
    conn.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops");
  });
  std::string refused;
  {
    test_support::HttpServer gone([](const test_support::HttpRequest&, test_support::HttpConnection&) {});
    refused = gone.url("");
  }  // nothing listens there any more
  // The public model hosts: an https stand-in that has no such file.
  std::vector<std::string> asked;
  std::mutex m;
  test_support::HttpServer hub(
      [&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
        {
          std::lock_guard lock(m);
          asked.push_back(req.path);
        }
        conn.write("HTTP/1.1 404 File not found\r\nContent-Length: 0\r\n\r\n");
      },
      test_support::process_test_ca().server_tls());
  for (const char* name : {"VELMORA_HF_HUB_URL", "VELMORA_HF_MIRROR_URL", "VELMORA_MODELSCOPE_URL"})
    ::setenv(name, hub.url("").c_str(), 1);

  const struct {
    std::string name, cdn, mirror;
  } cases[] = {{"refused, then 500", refused, fails.url("")}, {"stalls, then refused", stalls.url(""), refused}};
  for (const auto& c : cases) {
    TempDir dir;
    shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir / "home"));
    ::setenv("VELMORA_LLM_CDN_URL", c.cdn.c_str(), 1);
    ::setenv("VELMORA_LLM_MIRROR_URL", c.mirror.c_str(), 1);
    DownloadSettings settings;
    settings.manifest_timeout = std::chrono::milliseconds(400);
    settings.retry_pause = std::chrono::milliseconds(10);

    // No weights anywhere: the built-in manifest's hosts are asked, in turn.
    asked.clear();
    auto missing = ensure_default_weights(headless.app(), settings);
    ASSERT_FALSE(missing) << c.name;
    EXPECT_EQ(missing.error(), "download " + hub.url("/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf") +
                                   ": HTTP 404 Not Found")
        << c.name;
    EXPECT_EQ(asked.size(), 3u) << c.name;

    // Shipped weights: ready by their length, without hashing or asking.
    const fs::path shipped = dir / "home" / "resources" / "bundled-models" / "llm" / "Qwen3.5-4B-Q4_K_M.gguf";
    test_support::write_file(shipped, "");
    fs::resize_file(shipped, kMinDefaultWeightsBytes);
    asked.clear();
    auto got = ensure_default_weights(headless.app(), settings);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(records::to_json(*got),
              R"({"ready":true,"bytes":2600000000,"total":2600000000,"file":"Qwen3.5-4B-Q4_K_M.gguf"})");
    EXPECT_FALSE(fs::exists(shipped.string() + ".sha256"));
    EXPECT_TRUE(asked.empty());
  }
  for (const char* name : {"VELMORA_LLM_CDN_URL", "VELMORA_LLM_MIRROR_URL", "VELMORA_HF_HUB_URL", "VELMORA_HF_MIRROR_URL",
                           "VELMORA_MODELSCOPE_URL"})
    ::unsetenv(name);
}

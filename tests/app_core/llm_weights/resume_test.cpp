// Continuing a partial weights file: the resume rule's cases against a real
// server on 127.0.0.1. The finished file is the server's, never the part's
// bytes joined to another version's tail, and the part that cannot be
// continued is started over in the same call.
#include <gtest/gtest.h>

#include "app_core/llm_weights/download.h"
#include "support/bytes.h"
#include "support/http_server.h"
#include "support/resume_cases.h"
#include "support/temp_dir.h"

using namespace app_core::llm_weights;
namespace fs = std::filesystem;

TEST(WeightsResume, ResumeCasesGiveExactlyTheServersFile) {
  const std::string old_version = test_support::blob(150000, 1), new_version = test_support::blob(150000, 2);
  for (const auto& c : test_support::resume_cases()) {
    SCOPED_TRACE(c.name);
    const std::string& served = c.changed ? new_version : old_version;
    test_support::HttpServer server([&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
      test_support::serve_bytes(req, conn, served, c.serve);
    });
    test_support::TempDir dir;
    const fs::path dest = dir / "w.gguf", partial = dir / "w.gguf.partial";
    test_support::write_file(partial, old_version.substr(0, 40000));
    if (!c.saved_validator.empty()) test_support::write_file(dir / "w.gguf.partial.validator", c.saved_validator);
    ManifestJson m;
    m.file = "w.gguf";
    m.sha256 = test_support::sha256_hex(served);
    m.urls = {server.url("/w.gguf")};
    DownloadSettings settings;
    settings.retry_pause = std::chrono::milliseconds(10);
    auto got = download_weights("m", m, dest, 1, nullptr, settings);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(test_support::read_file(dest) == served);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().header("range").value_or("(none)"), c.continues ? "bytes=40000-" : "(none)");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(dir / "w.gguf.partial.validator"));
  }
}

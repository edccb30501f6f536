// The installers with their shipped sources, over HTTPS: the hosts are routed
// to a TLS stand-in on 127.0.0.1 with VELMORA_CONNECT_TO and trusted through
// VELMORA_CA_BUNDLE, as the network client reads them at first use (this
// binary sets both before any request).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app_core/yt_dlp/install.h"
#include "fixture.h"
#include "support/http_server.h"
#include "support/test_ca.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;

TEST(DefaultSources, CdnMissingMirrorServesAndTheDigestComesFromTheReleaseList) {
  const std::string program = "#!/bin/sh\necho 2099.02.02\n";
  const std::string sums = sha256_hex("other") + "  yt-dlp_macos\n" + sha256_hex(program) + "  yt-dlp_linux\n";
  test_support::TestCa ca({"cdn.velmora.app", "download.velmora.cn", "github.com"});
  test_support::HttpServer server(
      [&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
        const std::string host = req.header("host").value_or("");
        if (host.rfind("download.velmora.cn", 0) == 0 && req.path == "/libs/yt-dlp_linux") {
          conn.respond(200, program);
        } else if (host.rfind("github.com", 0) == 0 && req.path == "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS") {
          conn.respond(200, sums);
        } else {
          conn.respond(404, "no");
        }
      },
      ca.server_tls());
  const std::string port = std::to_string(server.port());
  ::setenv("VELMORA_CONNECT_TO",
           ("cdn.velmora.app:443:127.0.0.1:" + port + ",download.velmora.cn:443:127.0.0.1:" + port +
            ",github.com:443:127.0.0.1:" + port)
               .c_str(),
           1);
  ::setenv("VELMORA_CA_BUNDLE", ca.ca_pem().c_str(), 1);

  TempDir dir;
  YtdlpContext ctx = test_context(dir / "data");
  EventLog log;
  ctx.emit = log.sink();
  auto path = install_ytdlp_internal(ctx);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(*path), program);
  EXPECT_EQ(log.statuses(kYtdlpInstallEvent),
            (std::vector<std::string>{"downloading: 正在自动下载视频缓存组件...", "downloading: 正在下载... (源 1/3)",
                                      "downloading: 正在下载... (源 2/3)", "completed: 视频缓存组件安装完成"}));
  std::vector<std::string> hosts;
  for (const auto& r : server.requests()) hosts.push_back(r.header("host").value_or("") + r.path);
  EXPECT_EQ(hosts, (std::vector<std::string>{"github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
                                             "cdn.velmora.app/libs/yt-dlp_linux",
                                             "download.velmora.cn/libs/yt-dlp_linux"}));
}

/*
 * Swaps a remote URL or a local path for a link that holds just a fresh token, and files what the
 * token stands for in a shared map. Remote URLs go into the proxy map. Local files are checked
 * first, then go to the loopback server if there is one, else into the `localfile` map. The entry
 * is stored before the link is returned, so a caller can use the link at once.
 */
#include "app_core/media_server/registry.h"

#include <cerrno>

#include <fmt/format.h>

#include "app_core/feature_rules.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/media_server/local_server.h"
#include "app_core/media_server/served_file.h"
#include "app_core/media_server/token.h"
#include "app_core/video_proxy.h"
#include "platform/regular_file.h"
#include "runtime/log.h"

namespace app_core::media_server {
namespace {

constexpr std::string_view kNetworkTarget = "app_core::network";
constexpr std::string_view kLocalFileTarget = "app_core::yt_dlp::lib";
constexpr std::size_t kUrlPreviewBytes = 80;

}  // namespace

std::string register_proxy_url(std::shared_ptr<ProxyUrlMap> map, std::string url) {
  std::string token = new_token();
  // Copied, not moved: `url` is read again for the log line below.
  map->write([&](auto& urls) { urls[token] = url; });
  std::string link = "videoproxy://localhost/" + token;
  // Redacting and cutting the URL is work done just for the log, so it is skipped when Info is
  // off.
  if (logging::enabled(logging::Level::Info, kNetworkTarget)) {
    // Signed query strings stay out of the log.
    logging::info(kNetworkTarget, "[VideoProxy] Registered: {} -> {}", link,
                  cut_at_char_boundary(rules::redact_for_log(url), kUrlPreviewBytes));
  }
  return link;
}

void clear_proxy_urls(std::shared_ptr<ProxyUrlMap> map) {
  map->write([](auto& urls) {
    urls.clear();
    logging::info(kNetworkTarget, "[VideoProxy] Cleared all proxy URLs");
  });
}

runtime::Result<std::string> register_local_file(std::shared_ptr<LocalServerState> server,
                                                 std::shared_ptr<LocalFileMap> files, std::string file_path) {
  // Checked first, so that a missing path gets its own message. The check below refuses
  // non-regular files and folders; another open error does not stop the registration.
  if (!file_ops::path_exists(file_path)) return runtime::Err("File not found: " + file_path);
  // A folder, FIFO, device or socket is refused here rather than with an
  // address that then answers nothing but an error.
  if (const platform::RegularFile file = platform::open_regular_file(file_path); file.not_regular || file.error == EISDIR)
    return runtime::Err(std::string(platform::kNotRegularFileText) + ": " + file_path);
  // Both a null state and a state without a server lead to the fallback below.
  if (server && server->server) {
    std::string url = register_local_server_file(*server->server, file_path);
    logging::info(kLocalFileTarget, "[LocalFile] Registered via HTTP server: {} -> {}", url,
                  logging::quoted(file_path));
    return url;
  }
  logging::warn(kLocalFileTarget, "[LocalFile] HTTP server not available, falling back to custom protocol");
  std::string token = new_token();
  // `registered_file` stores the file's identity along with the path, so a later swap can be told
  // from the file registered here.
  files->write([&](auto& map) { map[token] = registered_file(file_path); });
  std::string url = "localfile://localhost/" + token;
  logging::info(kLocalFileTarget, "[LocalFile] Registered via custom protocol: {} -> {}", url,
                logging::quoted(file_path));
  return url;
}

void clear_local_file_map(std::shared_ptr<LocalFileMap> files) {
  files->write([](auto& map) {
    map.clear();
    logging::info(kLocalFileTarget, "[LocalFile] Cleared all local file mappings");
  });
}

}  // namespace app_core::media_server

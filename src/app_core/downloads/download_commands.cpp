#include "app_core/downloads/download_commands.h"

#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app_core/feature_rules.h"
#include "app_core/ffmpeg/context.h"
#include "app_core/net/file_writer.h"
#include "app_core/net/hls.h"
#include "app_core/net/url.h"
#include "app_core/downloads/hls_download.h"
#include "app_core/media_server/token.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::downloads {

using namespace app_core::net;
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "app_core::network";

}  // namespace

runtime::Result<void> download_m3u8_video(const shell::App& app, const std::string& url, const std::string& given_path) {
  auto target = download_target(given_path);
  if (!target) return runtime::Err(target.error());
  const std::string& file_path = *target;
  auto there = download_already_there(file_path);
  if (!there) return runtime::Err(there.error());
  if (*there) return {};
  return download_hls_with_ffmpeg(ffmpeg::tool_context(app), url, file_path);
}

runtime::Result<void> download_separated_hls_video(const shell::App& app, const std::string& video_url,
                                                   const std::optional<std::string>& audio_url,
                                                   const std::string& given_path) {
  auto target = download_target(given_path);
  if (!target) return runtime::Err(target.error());
  const std::string& file_path = *target;
  auto there = download_already_there(file_path);
  if (!there) return runtime::Err(there.error());
  if (*there) return {};
  if (!are_separate_hls_urls(audio_url, video_url)) {
    std::string chosen = pick_better_hls_url(video_url, audio_url);
    logging::info(kTarget, "Using best quality stream: {}", rules::redact_for_log(chosen));
    return download_hls_with_ffmpeg(ffmpeg::tool_context(app), chosen, file_path);
  }
  // Our playlist names the two addresses as they are: anything but an http
  // or https address (a file: URL, a path) would be a local read. It takes
  // download_m3u8_video's road instead, which refuses it.
  for (const std::string* url : {&video_url, &*audio_url}) {
    auto parsed = Url::parse(*url);
    if (!parsed || !parsed->is_http()) return download_hls_with_ffmpeg(ffmpeg::tool_context(app), *url, file_path);
  }
  logging::info(kTarget, "Detected separated HLS streams, creating combined playlist");
  std::string text = build_combined_hls_playlist(video_url, *audio_url);
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return runtime::Err("Failed to write combined playlist: " + ec.message());
  fs::path playlist = dir / ("velmora_combined_" + media_server::new_token() + ".m3u8");
  auto remove_playlist = [&] {
    std::error_code rm;
    fs::remove(playlist, rm);
    if (rm) logging::warn(kTarget, "Failed to remove temporary playlist file: {}", rm.message());
  };
  // Created exclusively and private: no one else's file is written through.
  int fd = platform::open_regular_file_for_write(playlist, O_CREAT | O_EXCL, 0600).release();
  if (fd < 0) return runtime::Err("Failed to write combined playlist: " + std::string(std::strerror(errno)));
  bool written = write_all(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (!written) {
    remove_playlist();
    return runtime::Err("Failed to write combined playlist: " + std::string(std::strerror(err)));
  }
  std::string path_text = playlist.string();
  if (!text::utf8::is_valid(path_text)) {
    remove_playlist();
    return runtime::Err("Invalid temp file path");
  }
  HlsDownloadOptions options;
  options.local_playlist = true;
  options.expect_audio_and_video = true;
  auto result = download_hls_with_ffmpeg(ffmpeg::tool_context(app), path_text, file_path, options);
  remove_playlist();
  return result;
}

runtime::Result<void> download_file(const shell::App& app, const std::string& url, const std::string& file_path,
                                    const std::optional<HeaderMap>& headers) {
  return download_file_task(app, url, file_path, headers);
}

}  // namespace app_core::downloads

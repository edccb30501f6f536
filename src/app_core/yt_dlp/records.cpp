#include "app_core/yt_dlp/records.h"

#include <mutex>
#include <set>

namespace app_core::yt_dlp {
namespace {

bool codec_present(const std::optional<std::string>& codec) {
  return codec.has_value() && *codec != "none";
}

bool height_within(const VideoFormat& format, std::int32_t limit) {
  return !format.height.has_value() || *format.height <= limit;
}

// The one set behind WATCHED_LOGIN_PLATFORMS; created on first use
// (thread-safe static initialisation) and kept until the process ends.
struct WatchedLoginPlatforms {
  std::mutex mutex;
  std::set<std::string> ids;
};

WatchedLoginPlatforms& watched() {
  static WatchedLoginPlatforms* set = new WatchedLoginPlatforms();  // never destroyed
  return *set;
}

}  // namespace

std::vector<BrowserInfo> supported_browsers(
    const std::function<bool(std::string_view)>& profile_exists) {
  std::vector<BrowserInfo> out;
  for (const auto& browser : SUPPORTED_BROWSERS)
    out.push_back(BrowserInfo{std::string(browser.id), profile_exists(browser.id),
                              std::string(browser.reliability)});
  return out;
}

bool fits_video_format(const VideoFormat& format, std::int32_t limit) {
  return codec_present(format.vcodec) && height_within(format, limit);
}

bool is_audio_only_format(const VideoFormat& format) {
  return codec_present(format.acodec) && !codec_present(format.vcodec);
}

bool fits_combined_format(const VideoFormat& format, std::int32_t limit) {
  return codec_present(format.vcodec) && codec_present(format.acodec) &&
         height_within(format, limit);
}

bool watch_login_platform(const std::string& platform) {
  auto& set = watched();
  std::lock_guard lock(set.mutex);
  return set.ids.insert(platform).second;
}

void unwatch_login_platform(const std::string& platform) {
  auto& set = watched();
  std::lock_guard lock(set.mutex);
  set.ids.erase(platform);
}

bool is_login_platform_watched(const std::string& platform) {
  auto& set = watched();
  std::lock_guard lock(set.mutex);
  return set.ids.count(platform) > 0;
}

}  // namespace app_core::yt_dlp

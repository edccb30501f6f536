// Browsers cookies can be imported from, and the import itself: yt-dlp
// reads the browser's cookie store ("--cookies-from-browser") into a file in
// a private temporary folder; the platform's cookies are kept, checked with
// the site, and only then replace the saved file.
//
// Linux profile locations (yt-dlp's own): Firefox under ~/.mozilla/firefox,
// the Chromium family under ${XDG_CONFIG_HOME:-~/.config} ("google-chrome",
// "chromium", "BraveSoftware/Brave-Browser", "vivaldi", "opera",
// "microsoft-edge"). Safari never exists here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::cookies {

// Something (file or folder) is at the browser's profile location.
bool browser_profile_exists(std::string_view browser);

// ---- commands ----
std::vector<yt_dlp::BrowserInfo> get_supported_browsers();
// BLOCKING: waits for yt-dlp and the site's login check.
runtime::Result<std::string> extract_cookies_from_browser(const shell::App& app, const yt_dlp::YtdlpContext& ctx,
                                                          const std::string& platform,
                                                          const std::optional<std::string>& browser);

}  // namespace app_core::cookies

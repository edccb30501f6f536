#include "app_core/cookies/browsers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app_core/command_utils.h"
#include "app_core/cookies/cookie_files.h"
#include "app_core/cookies/sites.h"
#include "app_core/cookies/validation.h"
#include "app_core/feature_rules.h"
#include "app_core/netscape_cookies.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/command.h"
#include "platform/folders.h"
#include "platform/work_folder.h"
#include "platform/leftovers.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::cookies {
namespace {

struct ProfileLocation {
  std::string_view browser;
  bool under_config;      // ${XDG_CONFIG_HOME:-~/.config}, else the home folder
  std::string_view folder;
};

constexpr ProfileLocation kProfiles[] = {
    {"firefox", false, ".mozilla/firefox"},
    {"edge", true, "microsoft-edge"},
    {"brave", true, "BraveSoftware/Brave-Browser"},
    {"chrome", true, "google-chrome"},
    {"chromium", true, "chromium"},
    {"vivaldi", true, "vivaldi"},
    {"opera", true, "opera"},
};

std::string signed_out_message(std::string_view platform) {
  return "从浏览器获取的 " + std::string(platform) +
         " 登录信息无效或已过期，请在浏览器中重新登录后再试，或使用「在窗口中登录」方式授权。";
}

// A private folder (0700) for yt-dlp's whole cookie jar, outside the
// cookie folder so that the listing of saved platforms never shows it,
// held open: yt-dlp is given the jar's name through our descriptor, so a
// folder renamed away under it changes nothing. It is held (locked) while
// the import runs: a start after a killed import removes the jar it left.
runtime::Result<platform::WorkFolder> private_import_dir() {
  auto made = platform::WorkFolder::in_temporary_folder(platform::kCookieImportMark);
  if (!made) return runtime::Err("Failed to extract cookies: " + made.error());
  return made;
}

// A failed run whose only failure is the test page: exit code 1, every
// "ERROR:" line an extractor's ("ERROR: [generic] ..."), no traceback.
bool only_test_page_failed(const platform::ExitStatus& status, std::string_view report) {
  if (status.signalled() || status.code != 1) return false;
  bool extractor_error = false;
  for (std::string_view rest = report; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = text::utf8::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("Traceback") || line.find("Error: [Errno") != std::string_view::npos) return false;
    if (!line.starts_with("ERROR:")) continue;
    if (!line.starts_with("ERROR: [")) return false;
    extractor_error = true;
  }
  return extractor_error;
}

}  // namespace

bool browser_profile_exists(std::string_view browser) {
  for (const auto& p : kProfiles) {
    if (p.browser != browser) continue;
    auto base = p.under_config ? platform::config_home() : platform::home_dir();
    if (!base) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(*base / std::string(p.folder), ec));
  }
  return false;
}

std::vector<yt_dlp::BrowserInfo> get_supported_browsers() {
  auto infos = yt_dlp::supported_browsers(&browser_profile_exists);
  std::vector<rules::BrowserKey> keys;
  for (const auto& i : infos) keys.push_back({i.id, i.installed, i.reliability});
  std::vector<yt_dlp::BrowserInfo> out;
  for (auto i : rules::order_browsers(keys)) out.push_back(infos[i]);
  return out;
}

runtime::Result<std::string> extract_cookies_from_browser(const shell::App& app, const yt_dlp::YtdlpContext& ctx,
                                                          const std::string& platform,
                                                          const std::optional<std::string>& browser_arg) {
  if (auto ok = check_platform_id(platform); !ok) return runtime::Err(ok.error());
  const std::string browser = browser_arg.value_or("chrome");
  if (browser.empty() || browser.front() == '-') return runtime::Err("Invalid browser: " + browser);
  if (ctx.app_data_dir.empty()) return runtime::Err("Failed to get app data directory");
  auto ytdlp = command_utils::require_ytdlp_exe(ctx.app_data_dir);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  auto dir = get_cookies_dir(app);
  if (!dir) return runtime::Err(dir.error());
  if (auto made = ensure_cookies_dir(*dir); !made) return runtime::Err(made.error());
  const auto rules = platform_rules(platform);
  logging::info(kLogTarget, "Extracting cookies from {} browser for domain {}", browser, rules.cookie_domain);

  // yt-dlp writes elsewhere, never over the saved file: a failed import
  // keeps the sign-in the user already has.
  auto scratch = private_import_dir();
  if (!scratch) return runtime::Err(scratch.error());
  const auto out = scratch->file("cookies.txt");

  platform::SpawnOptions opts;
  opts.search_path = false;
  opts.capture_limit = 1 << 20;
  // One run, never repeated: a second try reads the same store again.
  yt_dlp::YtdlpCommand cmd{*ytdlp, {}};
  cmd.arg("--cookies-from-browser").arg(browser).arg("--cookies").arg(out.string());
  cmd.arg("--skip-download").arg("--ignore-errors").arg("--no-warnings").link(rules.test_page);
  auto argv = cmd.argv();
  if (!argv) return runtime::Err("Failed to extract cookies: " + argv.error());
  auto run = platform::run_captured(*argv, opts, login_timings().import_timeout);
  if (!run) return runtime::Err("Failed to extract cookies: " + run.error());
  std::error_code ec;
  if (run->timed_out) {
    logging::error(kLogTarget, "yt-dlp cookies extraction timed out (test_url={})", rules.test_page);
    return runtime::Err("Failed to extract cookies: yt-dlp did not finish in time");
  }
  if (!run->status.success()) {
    std::string decoded = text::utf8::lossy(run->stderr_text);
    std::string message(text::utf8::trim(platform::with_child_end(run->status, decoded)));
    if (decoded.find("Could not find") != std::string::npos)
      logging::info(kLogTarget, "yt-dlp could not find browser cookies (test_url={}): {}", rules.test_page, message);
    else
      logging::error(kLogTarget, "yt-dlp cookies extraction failed (test_url={}): {}", rules.test_page, message);
    // yt-dlp ends with 1 when it could not read the test page (offline, an
    // extractor that no longer reads the site) and still writes the whole
    // jar: that run did its part. Any other failure (its own error while it
    // wrote the jar: a traceback, a full disk) keeps the saved file.
    if (!std::filesystem::exists(out, ec) || !only_test_page_failed(run->status, decoded))
      return runtime::Err("Failed to extract cookies: " + message);
  }
  if (!std::filesystem::exists(out, ec)) return runtime::Err("Cookies file was not created");
  auto whole = read_cookie_file(out);
  if (!whole) return runtime::Err(whole.error());
  if (auto complete = check_whole_cookie_file(*whole); !complete) {
    logging::error(kLogTarget, "yt-dlp's cookie file for {} is not whole: {}", platform, complete.error());
    return runtime::Err("Failed to extract cookies: the cookie file yt-dlp wrote is not whole: " + complete.error());
  }

  std::string text = platform_cookie_text(platform, *whole);
  std::size_t count = netscape::cookie_lines(text).size();
  logging::info(kLogTarget, "[extract_cookies_from_browser] Wrote {} cookie lines for {} (file size: {} bytes)", count,
                platform, text.size());
  // Every site's import needs a cookie: a header alone signs nobody in.
  if (count == 0)
    return runtime::Err("No valid cookies found for " + platform + ". Please login in your browser first.");
  if (!validate_cookie_text(platform, text)) return runtime::Err(signed_out_message(platform));
  auto saved = write_platform_cookie_text(app, platform, text);
  if (!saved) return runtime::Err(saved.error());
  logging::info(kLogTarget, "Cookies extracted successfully for {}", platform);
  return path_text(*saved);
}

}  // namespace app_core::cookies

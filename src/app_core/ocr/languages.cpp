/*
 * Matches recognition languages by the part of their tag before the first hyphen, and turns
 * requested tags into Windows capability tags and PowerShell text. An install request runs as a
 * job on the blocking pool: its tags are filtered and mapped first, then an empty outcome is
 * answered with the current state and any other with an error. The script builders only return
 * text and start nothing.
 */
#include "app_core/ocr/languages.h"

#include <algorithm>

#include "app_core/ocr/chain.h"
#include "app_core/ocr/windows_ocr.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace app_core::ocr {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale. Tags such as "e" or "e'n-US"
// are dropped by this test in ocr_capability_tags.
bool well_formed_base(std::string_view base) {
  if (base.size() < 2 || base.size() > 8) return false;
  return std::all_of(base.begin(), base.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string capability_tag(std::string_view tag) {
  const auto base = language_base(tag);
  if (base == "zh") {
    // Chinese needs more than the base: "zh-Hant" and "zh-HK" give "zh-TW", while "zh-Hans" and
    // plain "zh" give "zh-CN".
    const bool traditional = tag.find("Hant") != std::string_view::npos || tag.find("TW") != std::string_view::npos ||
                             tag.find("HK") != std::string_view::npos;
    return traditional ? "zh-TW" : "zh-CN";
  }
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"en", "en-US"}, {"ja", "ja-JP"}, {"ko", "ko-KR"}, {"fr", "fr-FR"}, {"de", "de-DE"}, {"es", "es-ES"}};
  for (const auto& [b, cap] : kTable)
    if (base == b) return std::string(cap);
  // A base outside the table is returned bare: "it-IT" becomes "it", which the wildcards in the
  // clause can still match.
  return std::string(base);
}

}  // namespace

// Without a hyphen, find returns npos and the whole tag is the base. The result is a view into the
// caller's text and must not outlive it.
std::string_view language_base(std::string_view tag) { return tag.substr(0, tag.find('-')); }

bool all_languages_installed(const std::vector<std::string>& installed, const std::vector<std::string>& requested) {
  // all_of is true for an empty range, so without this test an empty request would count as
  // installed.
  if (requested.empty() || installed.empty()) return false;
  return std::all_of(requested.begin(), requested.end(), [&](const std::string& want) {
    return std::any_of(installed.begin(), installed.end(),
                       [&](const std::string& have) { return language_base(want) == language_base(have); });
  });
}

std::vector<std::string> ocr_capability_tags(const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (const auto& tag : requested) {
    if (!well_formed_base(language_base(tag))) continue;
    auto cap = capability_tag(tag);
    // Different requests can share a capability: "en-US" and "en-GB" both map to "en-US", which is
    // listed once, at its first place.
    if (std::find(out.begin(), out.end(), cap) == out.end()) out.push_back(std::move(cap));
  }
  return out;
}

std::string ocr_capability_clause(std::string_view capability_tag) {
  std::string quoted;
  for (std::size_t i = 0; i < capability_tag.size(); ++i) {
    // U+0027, and U+2018..U+201B in UTF-8 (E2 80 98..9B).
    if (capability_tag[i] == '\'') {
      // The tag ends up inside a single-quoted PowerShell string, where a doubled quote stands for
      // one literal quote; a lone one would end the string. PowerShell reads the curly forms as
      // quotes too, hence the same doubling below.
      quoted += "''";
      continue;
    }
    if (i + 2 < capability_tag.size() && static_cast<unsigned char>(capability_tag[i]) == 0xE2 &&
        static_cast<unsigned char>(capability_tag[i + 1]) == 0x80 &&
        static_cast<unsigned char>(capability_tag[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(capability_tag[i + 2]) <= 0x9B) {
      const auto ch = capability_tag.substr(i, 3);
      quoted.append(ch).append(ch);
      // Together with the loop's own step this passes all three bytes of the quote.
      i += 2;
      continue;
    }
    quoted += capability_tag[i];
  }
  return "$_.Name -like 'Language.OCR*" + quoted + "*'";
}

std::string ocr_install_script(const std::vector<std::string>& capability_tags) {
  std::string filter;
  for (const auto& tag : capability_tags) {
    if (!filter.empty()) filter += " -or ";
    filter += ocr_capability_clause(tag);
  }
  return "$caps = Get-WindowsCapability -Online | Where-Object { " + filter +
         " } | Where-Object { $_.State -ne 'Installed' }; foreach ($c in $caps) { Add-WindowsCapability -Online "
         "-Name $c.Name }";
}

runtime::Result<OcrLanguageInstallResult> install_ocr_languages_elevated(const std::vector<std::string>& requested) {
  const auto caps = ocr_capability_tags(requested);
  // Empty when nothing was requested or no tag was well formed; with an empty request `installed`
  // comes out false.
  if (caps.empty()) {
    auto available = windows_ocr_languages();
    const bool installed = all_languages_installed(available, requested);
    return OcrLanguageInstallResult{installed, std::move(available), "nothing to install"};
  }
  // The elevated PowerShell run that would add the capabilities has no
  // counterpart here: no script is written and nothing is started.
  return runtime::Err("Failed to launch elevated install: Windows OCR language capabilities cannot be installed on this system");
}

runtime::Result<OcrLanguageInstallResult> install_windows_ocr_languages(std::optional<std::vector<std::string>> languages) {
  // Only an absent list gets the defaults; an empty one is passed on as it is. The list is then
  // moved into the job, which runs on another thread.
  std::vector<std::string> requested = languages ? std::move(*languages) : std::vector<std::string>{"zh-Hans", "en-US"};
  return run_blocking_job<OcrLanguageInstallResult>(
      "Install task failed: ", [requested = std::move(requested)] { return install_ocr_languages_elevated(requested); });
}

runtime::Result<void> open_windows_ocr_settings() {
  return runtime::Err("Failed to open Windows settings: the Windows language settings page does not exist on this system");
}

}  // namespace app_core::ocr

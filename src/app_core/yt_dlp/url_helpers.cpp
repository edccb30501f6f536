/*
 * Recognises links by searching their text, without parsing a URL, and derives cache ids, cookie
 * paths and progress numbers from what it finds. The readers scan from the left with one shared
 * run counter and report a miss as an empty optional. Cookie lookup builds on the site tests and
 * on the same character rule that vets platform ids. No state is kept between calls; the file
 * system and the environment are read afresh when asked.
 */
#include "app_core/yt_dlp/url_helpers.h"

#include "text/percent.h"

#include <cstdlib>
#include <system_error>

#include "text/utf8.h"
#include "text/ascii.h"

namespace app_core::yt_dlp {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_id_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// Length of the run of characters passing `pred` from `at`.
template <class Pred>
std::size_t run_length(std::string_view s, std::size_t at, Pred pred) {
  // Gives 0 when `at` is at or past the end, so callers may pass the position just behind a prefix
  // without a bounds check.
  std::size_t n = 0;
  while (at + n < s.size() && pred(s[at + n])) ++n;
  return n;
}

// 11 YouTube id characters behind "v=" or the short domain and a slash.
std::optional<std::string> youtube_id(std::string_view link) {
  const std::string short_prefix = std::string(kYoutubeShortDomain) + "/";
  for (std::size_t i = 0; i < link.size(); ++i) {
    for (std::string_view prefix : {std::string_view("v="), std::string_view(short_prefix)}) {
      if (link.substr(i, prefix.size()) != prefix) continue;
      const std::size_t start = i + prefix.size();
      // A run shorter than 11 does not end the search, and a longer one is cut to its first 11
      // characters.
      if (run_length(link, start, is_id_char) >= 11) return std::string(link.substr(start, 11));
    }
  }
  return std::nullopt;
}

// "BV" and letters/digits, or "av" and digits, leftmost.
std::optional<std::string> bilibili_id(std::string_view link) {
  // The bound leaves at least one character behind the two-letter prefix. A prefix with no fitting
  // character after it is passed over and the scan goes on.
  for (std::size_t i = 0; i + 2 < link.size(); ++i) {
    if (link.substr(i, 2) == "BV") {
      if (std::size_t n = run_length(link, i + 2, is_alnum)) return std::string(link.substr(i, 2 + n));
    }
    if (link.substr(i, 2) == "av") {
      if (std::size_t n = run_length(link, i + 2, is_digit)) return std::string(link.substr(i, 2 + n));
    }
  }
  return std::nullopt;
}

// The digits of the first "?p=" or "&p=".
std::optional<std::string_view> part_number(std::string_view link) {
  for (std::size_t i = 0; i + 3 < link.size(); ++i) {
    if ((link[i] == '?' || link[i] == '&') && link[i + 1] == 'p' && link[i + 2] == '=') {
      if (std::size_t n = run_length(link, i + 3, is_digit)) return link.substr(i + 3, n);
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_youtube_url(std::string_view link) {
  const std::string lower = text::ascii_lower(link);
  return contains(lower, kYoutubeDomain) || contains(lower, kYoutubeShortDomain);
}

bool is_bilibili_url(std::string_view link) {
  const std::string lower = text::ascii_lower(link);
  return contains(lower, kBilibiliDomain) || contains(lower, kBilibiliShortDomain);
}

bool is_youtube_url_exact(std::string_view link) {
  return contains(link, kYoutubeDomain) || contains(link, kYoutubeShortDomain);
}

std::optional<std::string> extract_video_id(std::string_view link) {
  if (is_youtube_url_exact(link)) {
    if (auto id = youtube_id(link)) return id;
  }
  // Also reached by a YouTube link that gave no id. Short-domain Bilibili links end here with
  // nothing, since only the long domain is tested.
  if (!contains(link, kBilibiliDomain)) return std::nullopt;
  auto id = bilibili_id(link);
  if (!id) return std::nullopt;
  auto part = part_number(link);
  // Part 1 and a missing part share one id, so both name the same cached files; "?p=3" behind BV1x
  // gives "BV1x_p3".
  if (!part || *part == "1") return id;
  return *id + "_p" + std::string(*part);
}

std::optional<std::string_view> parse_percent_progress(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!is_digit(line[i])) continue;
    // A number not followed by "%" is retried from its next digit: "1.2.3%" fails at "1.2", then
    // yields "2.3%".
    std::size_t end = i + run_length(line, i, is_digit);
    if (end < line.size() && line[end] == '.') end += 1 + run_length(line, end + 1, is_digit);
    if (end < line.size() && line[end] == '%') return line.substr(i, end + 1 - i);
  }
  return std::nullopt;
}

std::optional<double> percent_value(std::string_view line) {
  auto text = parse_percent_progress(line);
  if (!text) return std::nullopt;
  // Drops the percent sign and copies, because strtod needs a terminated string and the view has
  // none.
  std::string number(text->substr(0, text->size() - 1));
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  // Both tests are needed: the first catches text where nothing was read, the second a number that
  // stopped before the end.
  if (end == number.c_str() || *end != '\0') return std::nullopt;
  return v;
}

bool is_platform_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && run_length(id, 0, is_id_char) == id.size();
}

std::optional<std::string> platform_of_cookie_file(std::string_view file_name) {
  constexpr std::string_view kExtension = ".txt";
  // The length test comes first so that the subtraction cannot wrap; it also refuses a bare
  // ".txt", which has no id.
  if (file_name.size() <= kExtension.size() || file_name.substr(file_name.size() - kExtension.size()) != kExtension)
    return std::nullopt;
  const std::string_view id = file_name.substr(0, file_name.size() - kExtension.size());
  if (!is_platform_id(id)) return std::nullopt;
  return std::string(id);
}

std::filesystem::path platform_cookie_file(const std::filesystem::path& cookies_dir,
                                           std::string_view platform) {
  std::string name(platform);
  for (char& c : name)
    if (!is_id_char(c)) c = '_';
  return cookies_dir / (name + ".txt");
}

std::optional<std::filesystem::path> existing_cookie_file_for_url(
    const std::filesystem::path& cookies_dir, std::string_view link) {
  std::string_view platform;
  // YouTube is tested first, so a link containing domains of both sites gets the YouTube cookie
  // file.
  if (is_youtube_url(link)) {
    platform = "youtube";
  } else if (is_bilibili_url(link)) {
    platform = "bilibili";
  } else {
    return std::nullopt;
  }
  auto path = platform_cookie_file(cookies_dir, platform);
  std::error_code ec;
  // With the error code passed in, a failed status query does not throw std::filesystem_error.
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) return std::nullopt;
  return path;
}

std::vector<std::string> ytdlp_proxies_from_env() {
  std::vector<std::string> out;
  const char* value = std::getenv(kProxiesEnv);
  // An unset variable and one that is not valid UTF-8 both give an empty list, which
  // proxy_for_attempt treats as no proxy.
  if (!value || !text::utf8::is_valid(value)) return out;
  std::string_view rest(value);
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the count is npos, so substr takes the whole remainder as the last
    // piece.
    std::string_view piece = text::utf8::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> proxy_for_attempt(const std::vector<std::string>& proxies, unsigned attempt) {
  // These guards also protect the next line from a modulo by zero and from unsigned wrap-around.
  // With three proxies, attempts 2, 3 and 4 use items 0, 1 and 2, and attempt 5 starts again at 0.
  if (proxies.empty() || attempt < 2) return std::nullopt;
  return proxies[(attempt - 2) % proxies.size()];
}

std::string mask_proxy(std::string_view proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t authority_end = proxy.find_first_of("/?#", host);
  if (authority_end == std::string_view::npos) authority_end = proxy.size();
  const std::size_t at = proxy.substr(host, authority_end - host).rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  return std::string(proxy.substr(0, host)) + std::string(proxy.substr(host + at + 1));
}

runtime::Result<void> check_media_url(std::string_view link) {
  // Must precede the next check, as front() on an empty view is undefined.
  if (link.empty()) return runtime::Err("Invalid URL: empty");
  if (link.front() == '-') return runtime::Err("Invalid URL: must not start with '-'");
  // Unsigned, so that bytes of 0x80 and above do not turn negative where char is signed and get
  // refused as control characters.
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7f) return runtime::Err("Invalid URL: contains white space or control characters");
  }
  const std::string lower = text::ascii_lower(link.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    return runtime::Err("Invalid URL: only http and https links are supported");
  return {};
}

std::string escape_output_template(std::string_view text) { return text::double_percent_signs(text); }

}  // namespace app_core::yt_dlp

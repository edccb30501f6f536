/*
 * Sorts yt-dlp output by searching it for fixed phrases. The two classifying functions look for
 * fatal signs first and for passing failures second, so a fatal sign wins when both are present.
 * The login-limit and HTTP status tests stand apart from that order and can hold for the same
 * text. Nothing is kept between calls.
 */
#include "app_core/yt_dlp/classify.h"

#include <array>
#include <string>

#include "text/utf8.h"

namespace app_core::yt_dlp {
namespace {

// The array size must equal the number of phrases: a slot left over would be an empty view, which
// `find` meets in every text. A 403 counts as passing here, while 401 and 429 are in `kFatal`.
constexpr std::array<std::string_view, 38> kTransient = {
    "UNEXPECTED_EOF_WHILE_READING", "EOF occurred in violation of protocol", "SSLError",
    "SSLEOFError", "ssl.SSLError", "WRONG_VERSION_NUMBER", "ConnectionError", "ConnectionResetError",
    "ConnectionRefusedError", "ConnectionAbortedError", "RemoteDisconnected", "ProtocolError",
    "MaxRetryError", "NewConnectionError", "Connection reset", "Connection aborted",
    "getaddrinfo failed", "Name or service not known", "Temporary failure in name resolution",
    "Network is unreachable", "No route to host", "Read timed out", "ReadTimeoutError",
    "ConnectTimeoutError", "TimeoutError", "socket.timeout", "timed out", "HTTP Error 403",
    "HTTP Error 408", "HTTP Error 500", "HTTP Error 502", "HTTP Error 503", "HTTP Error 504",
    "HTTP Error 522", "HTTP Error 524", "Unable to download webpage", "Unable to download API page",
    "Got server HTTP error"};

constexpr std::array<std::string_view, 15> kFatal = {
    "page needs to be reloaded", "unable to extract yt initial data", "Sign in to confirm",
    "members-only", "HTTP Error 401", "HTTP Error 429", "Too Many Requests", "Private video",
    "Video unavailable", "This video is unavailable", "is private", "requires payment",
    "supporter-only", "is not available in your country", "geo-restricted"};

// Too general to be fatal on their own: "Sign in" in a title must not stop a download, so these
// count only on an error line. The longer "Sign in to confirm" in `kFatal` counts on any line.
constexpr std::array<std::string_view, 5> kSignInOnErrorLine = {"Sign in", "大会员", "需要登录",
                                                                 "must be logged in", "充电"};

constexpr std::array<std::string_view, 15> kLoginLimited = {
    "premium member", "pass cookies", "cookies are", "authentication", "Sign in", "members-only",
    "Requested format is not available", "are missing", "4K", "1080P 高码率", "大会员",
    "must be logged in", "需要登录", "page needs to be reloaded", "unable to extract yt initial data"};

template <std::size_t N>
bool any_of(std::string_view text, const std::array<std::string_view, N>& table) {
  for (std::string_view p : table)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// The line without leading Unicode white space.
std::string_view skip_leading_space(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t cp = 0;
    // A length of 0 ends the scan, so each further round moves `i` forward by a whole character.
    const std::size_t n = text::utf8::sequence_length(line, i, &cp);
    if (n == 0 || !text::utf8::is_white_space(cp)) break;
    i += n;
  }
  return line.substr(i);
}

}  // namespace

std::string_view to_string(ErrorClass c) {
  switch (c) {
    case ErrorClass::Transient: return "Transient";
    case ErrorClass::AuthOrFatal: return "AuthOrFatal";
    case ErrorClass::Other: return "Other";
  }
  return "Other";
}

bool is_auth_or_fatal_line(std::string_view line) {
  if (any_of(line, kFatal)) return true;
  const std::string_view rest = skip_leading_space(line);
  // `rfind` with position 0 tests the beginning only: "  ERROR: Sign in" passes, "[info] ERROR:
  // Sign in" does not.
  if (rest.rfind("ERROR:", 0) != 0 && rest.rfind("ERROR ", 0) != 0) return false;
  return any_of(line, kSignInOnErrorLine);
}

std::optional<ErrorClass> classify_ytdlp_line(std::string_view line) {
  // The order decides mixed lines: "HTTP Error 403: Private video" is AuthOrFatal although the 403
  // alone would be Transient.
  if (is_auth_or_fatal_line(line)) return ErrorClass::AuthOrFatal;
  if (any_of(line, kTransient)) return ErrorClass::Transient;
  return std::nullopt;
}

// Fatal signs are tested line by line because the sign-in words depend on how their own line
// begins. The first fatal line settles the answer, even after a network failure: "timed
// out\nPrivate video" gives AuthOrFatal. Empty text gives Other.
ErrorClass classify_ytdlp_error(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_auth_or_fatal_line(line)) return ErrorClass::AuthOrFatal;
    // The last line has no line feed. Without this break `npos + 1` would wrap to 0, nothing would
    // be removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return any_of(text, kTransient) ? ErrorClass::Transient : ErrorClass::Other;
}

bool is_login_limited_line(std::string_view line) {
  if (line.rfind("[debug]", 0) == 0) return false;
  return any_of(line, kLoginLimited);
}

bool mentions_http_status(std::string_view text, int code) {
  const std::string digits = std::to_string(code);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Each place where the digits occur is tried until one qualifies, so an unrelated "429" earlier
  // in the text does not hide a real status later.
  for (std::size_t at = text.find(digits); at != std::string_view::npos; at = text.find(digits, at + 1)) {
    const std::size_t end = at + digits.size();
    // A number of its own: no digit, point or other number part touching it.
    if (at > 0 && (is_digit(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == ',')) continue;
    if (end < text.size() && (is_digit(text[end]) || text[end] == '.' || text[end] == ',')) continue;
    // For "HTTP Error 429: Too Many Requests" this leaves "HTTP Error", which is accepted below;
    // for "Downloaded 429 items" it leaves "Downloaded", and the search goes on.
    std::string_view before = text.substr(0, at);
    while (!before.empty() && (before.back() == ' ' || before.back() == ':')) before.remove_suffix(1);
    auto ends_with = [&](std::string_view w) {
      return before.size() >= w.size() && before.substr(before.size() - w.size()) == w;
    };
    if (ends_with("HTTP Error") || ends_with("HTTP") || ends_with("status") || ends_with("Status") ||
        ends_with("status code") || ends_with("HTTP/1.1") || ends_with("HTTP/2"))
      return true;
  }
  return false;
}

}  // namespace app_core::yt_dlp

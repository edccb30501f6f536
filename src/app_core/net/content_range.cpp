#include "app_core/net/content_range.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "text/ascii.h"
#include "text/trim.h"

namespace app_core::net {
namespace {

bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// "bytes" in any letter case and a blank: what follows them, or none.
std::optional<std::string_view> after_unit(std::string_view value) {
  value = text::trim(value);
  if (value.size() < 6 || value[5] != ' ' || !text::ascii_iequals(value.substr(0, 5), "bytes")) return std::nullopt;
  return value.substr(6);
}

// The complete length after the slash: white space around it and one "+"
// in front are allowed.
bool read_total(std::string_view total, std::uint64_t& out) {
  total = text::trim(total);
  if (total.starts_with('+')) total.remove_prefix(1);
  return read_number(total, out);
}

// A Last-Modified this long before the answer's Date is a strong validator.
constexpr std::int64_t kStrongDateSeconds = 60;

// An HTTP-date (the IMF form and the two obsolete ones) as seconds since
// the epoch; none for anything else.
std::optional<std::int64_t> http_date_seconds(std::string_view value) {
  const std::string text(text::trim(value));
  const time_t t = curl_getdate(text.c_str(), nullptr);
  if (t < 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::optional<std::uint64_t> parse_content_range_total(std::string_view value) {
  auto rest = after_unit(value);
  if (!rest) return std::nullopt;
  auto slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  if (!read_total(rest->substr(slash + 1), n)) return std::nullopt;
  return n;
}

// As lenient in the unit, the blanks and the total as the total's reading
// above (a server whose probe gives a total is not refused on its ranges),
// but the range itself must be two ordered numbers within the total.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto rest = after_unit(value);
  if (!rest) return std::nullopt;
  auto slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = text::trim(rest->substr(0, slash));
  std::string_view length = rest->substr(slash + 1);
  ContentRange out;
  if (text::trim(length) != "*") {
    std::uint64_t n = 0;
    if (!read_total(length, n)) return std::nullopt;
    out.complete_length = n;
  }
  if (range == "*") {
    if (!out.complete_length) return std::nullopt;
    return out;
  }
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t first = 0, last = 0;
  if (!read_number(range.substr(0, dash), first) || !read_number(range.substr(dash + 1), last) || last < first)
    return std::nullopt;
  if (out.complete_length && last >= *out.complete_length) return std::nullopt;
  out.range = std::make_pair(first, last);
  return out;
}

std::string validator_of(std::optional<std::string_view> etag, std::optional<std::string_view> last_modified,
                         std::optional<std::string_view> date) {
  if (etag && !text::trim(*etag).empty()) {
    if (etag->starts_with("W/")) return {};
    return std::string(*etag);
  }
  if (!last_modified || !date) return {};
  const auto modified = http_date_seconds(*last_modified);
  const auto sent = http_date_seconds(*date);
  if (!modified || !sent || *sent - *modified < kStrongDateSeconds) return {};
  return std::string(*last_modified);
}

std::string range_validator(const Headers& headers) {
  return validator_of(find_header(headers, "etag"), find_header(headers, "last-modified"), find_header(headers, "date"));
}

std::optional<std::uint64_t> declared_length(const Headers& headers) {
  auto v = find_header(headers, "content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  if (!read_number(*v, n)) return std::nullopt;
  return n;
}

}  // namespace app_core::net

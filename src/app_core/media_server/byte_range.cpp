/*
 * Turns a Range header and a file size into one of three outcomes, and formats the matching
 * Content-Range values. Syntax is judged before size, so a malformed header gives the whole file
 * even when the file is empty.
 */
#include "app_core/media_server/byte_range.h"
#include "text/ascii.h"

#include "app_core/media_server/http_head.h"
#include "text/trim.h"

#include <fmt/format.h>

#include <limits>

namespace app_core::media_server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 1*DIGIT; a value beyond 64 bits saturates at the maximum.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, so nothing wraps. A saturated value stays at the
    // maximum, yet the loop goes on, so a later non-digit still rejects the text.
    value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
  }
  return value;
}

}  // namespace

RangeRequest parse_range_header(std::optional<std::string_view> header, std::uint64_t size) {
  const RangeRequest whole{};
  if (!header) return whole;
  std::string_view text = text::trim(*header, text::kBlankAndTab);
  auto eq = text.find('=');
  if (eq == std::string_view::npos ||
      !text::ascii_iequals(text::trim(text.substr(0, eq), text::kBlankAndTab), "bytes"))
    return whole;
  std::string_view spec = text::trim(text.substr(eq + 1), text::kBlankAndTab);
  // One range only: a list is served whole rather than as multipart.
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view left = spec.substr(0, dash), right = spec.substr(dash + 1);
  const RangeRequest unsatisfiable{RangeRequest::Kind::Unsatisfiable, {}};

  if (left.empty()) {  // suffix: the last N bytes
    auto n = digits(right);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsatisfiable;
    // With 1000 bytes, "-500" gives 500-999; with 200 bytes the count is cut to 200 and gives
    // 0-199.
    std::uint64_t count = *n < size ? *n : size;
    return {RangeRequest::Kind::Partial, {size - count, size - 1}};
  }
  auto first = digits(left);
  if (!first) return whole;
  // An open end such as "900-" keeps the maximum and is cut below: 900-999 of 1000 bytes.
  std::uint64_t last = kMax;
  if (!right.empty()) {
    auto l = digits(right);
    if (!l || *l < *first) return whole;  // not a valid range: ignored
    last = *l;
  }
  // This also catches size 0, since no first byte is below it; without it, size - 1 on the next
  // line would wrap.
  if (*first >= size) return unsatisfiable;
  return {RangeRequest::Kind::Partial, {*first, last < size - 1 ? last : size - 1}};
}

std::string content_range(const ByteRange& range, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.first, range.last, size);
}

std::string unsatisfied_content_range(std::uint64_t size) { return fmt::format("bytes */{}", size); }

}  // namespace app_core::media_server

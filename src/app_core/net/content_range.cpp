#include "app_core/net/content_range.h"

#include <charconv>

namespace app_core::net {
namespace {

bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() < 6 || value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash);
  std::string_view length = value.substr(slash + 1);
  ContentRange out;
  if (length != "*") {
    std::uint64_t n = 0;
    if (!read_number(length, n)) return std::nullopt;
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

std::string range_validator(const Headers& headers) {
  if (auto etag = find_header(headers, "etag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) return *etag;
  if (auto lm = find_header(headers, "last-modified"); lm && !lm->empty()) return *lm;
  return {};
}

std::optional<std::uint64_t> declared_length(const Headers& headers) {
  auto v = find_header(headers, "content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  if (!read_number(*v, n)) return std::nullopt;
  return n;
}

}  // namespace app_core::net

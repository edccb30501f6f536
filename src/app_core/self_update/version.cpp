/*
 * Parses version texts strictly and orders the results. parse_version peels off the "v", then the
 * build metadata, then the pre-release part, and reads what remains as one to three numbers; any
 * malformed piece yields nullopt. compare_versions relies on that strictness, so a Version filled
 * in by other means must keep the same identifier rules.
 */
#include "app_core/self_update/version.h"

#include <charconv>

namespace app_core::self_update {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<unsigned long long> number(std::string_view s) {
  // Leading zeros are refused, so "0" passes and "01" does not; a value too large for the type
  // fails in from_chars below.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Cut before the search for "-", since build metadata may hold hyphens: "1.0.0+a-b" has no
  // pre-release part.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (build.empty()) return std::nullopt;
    while (!build.empty()) {
      auto dot = build.find('.');
      if (!identifier_ok(build.substr(0, dot))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      build.remove_prefix(dot + 1);
      if (build.empty()) return std::nullopt;
    }
  }
  std::string_view core = text, pre;
  bool has_pre = false;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    has_pre = true;
  }
  Version v;
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  int count = 0;
  while (true) {
    if (count == 3) return std::nullopt;
    auto dot = core.find('.');
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (has_pre) {
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      // An empty id also catches a trailing or doubled dot, as in "beta." or "beta..1".
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release without pre-release identifiers follows any pre-release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // With no leading zeros, the longer number is the larger: "10" follows "9". Comparing text
      // avoids overflow, as parsing sets no length limit here.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers come first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the shorter list comes first: "beta" before "beta.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace app_core::self_update

#include "app_core/net/cookies.h"

#include <cctype>
#include <vector>

namespace app_core::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool domain_matches(std::string_view cookie_domain, const std::string& host) {
  while (!cookie_domain.empty() && cookie_domain.front() == '.') cookie_domain.remove_prefix(1);
  if (cookie_domain.empty()) return false;
  std::string d = lower(cookie_domain);
  if (d == host) return true;
  return host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
         host[host.size() - d.size() - 1] == '.';
}

}  // namespace

std::filesystem::path cookies_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  return (data ? *data : std::filesystem::path()) / "cookies";
}

std::filesystem::path platform_cookie_file(const std::filesystem::path& folder, std::string_view platform) {
  return folder / (std::string(platform) + ".txt");
}

std::string cookie_header_for_domain(std::string_view text, std::string_view host_in) {
  std::string host = lower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = line;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    if (trimmed.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    std::size_t f = 0;
    for (;;) {
      auto tab = line.find('\t', f);
      fields.push_back(line.substr(f, tab == std::string_view::npos ? std::string_view::npos : tab - f));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
    if (fields.size() < 7 || fields[5].empty() || fields[6].empty()) continue;
    if (!domain_matches(fields[0], host)) continue;
    if (!out.empty()) out += "; ";
    out += std::string(fields[5]) + "=" + std::string(fields[6]);
  }
  return out;
}

}  // namespace app_core::net

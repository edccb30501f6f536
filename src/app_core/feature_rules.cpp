#include "app_core/feature_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "text/lines.h"
#include "text/link_redaction.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace app_core::rules {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view without_leading_dot(std::optional<std::string_view> domain) {
  if (!domain) return {};
  return !domain->empty() && domain->front() == '.' ? domain->substr(1) : *domain;
}

}  // namespace

std::string percent_decode_component(std::string_view text) {
  return text::percent_decode(text, text::PlusIs::Space);
}

std::filesystem::path cache_dir_or_temp(const runtime::Result<std::filesystem::path>& cache_dir) {
  if (cache_dir) return *cache_dir;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

runtime::Result<std::string> video_file_stem(const std::filesystem::path& video) {
  auto name = video.filename();
  if (name.empty() || name == "." || name == "..") return runtime::Err(std::string(kNoVideoFilename));
  return name.stem().string();
}

std::vector<std::size_t> order_cookies(const std::vector<CookieKey>& cookies) {
  std::vector<std::size_t> order(cookies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = cookies[a];
    const auto& y = cookies[b];
    if (x.name != y.name) return x.name < y.name;
    return without_leading_dot(x.domain) < without_leading_dot(y.domain);
  });
  std::vector<std::size_t> kept;
  for (auto i : order) {
    if (!kept.empty()) {
      const auto& last = cookies[kept.back()];
      const auto& c = cookies[i];
      bool same_domain = last.domain.has_value() == c.domain.has_value() &&
                         (!c.domain || without_leading_dot(last.domain) == without_leading_dot(c.domain));
      if (last.name == c.name && same_domain) continue;
    }
    kept.push_back(i);
  }
  return kept;
}

std::vector<std::size_t> order_browsers(const std::vector<BrowserKey>& browsers) {
  auto reliability_rank = [](std::string_view r) { return r == "high" ? 0 : r == "medium" ? 1 : 2; };
  auto id_rank = [](std::string_view id) {
    auto begin = std::begin(kBrowserOrder), end = std::end(kBrowserOrder);
    return static_cast<std::size_t>(std::find(begin, end, id) - begin);
  };
  std::vector<std::size_t> order(browsers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = browsers[a];
    const auto& y = browsers[b];
    if (x.installed != y.installed) return x.installed;
    if (reliability_rank(x.reliability) != reliability_rank(y.reliability))
      return reliability_rank(x.reliability) < reliability_rank(y.reliability);
    return id_rank(x.id) < id_rank(y.id);
  });
  return order;
}

std::vector<std::string> batch_download_paths(std::vector<BatchOutcome> outcomes) {
  std::stable_sort(outcomes.begin(), outcomes.end(),
                   [](const BatchOutcome& a, const BatchOutcome& b) { return a.position < b.position; });
  std::vector<std::string> paths;
  for (auto& o : outcomes)
    if (o.outcome) paths.push_back(std::move(*o.outcome));
  return paths;
}

std::vector<std::string> preferred_subtitle_languages(const std::optional<std::string>& languages) {
  std::string_view text = languages ? std::string_view(*languages) : kDefaultSubtitleLanguages;
  std::vector<std::string> out;
  for (auto field : text::split_fields(text, ',')) out.emplace_back(text::utf8::trim(field));
  return out;
}

std::optional<std::int32_t> speaker_for_segment(float start, float end,
                                                const std::vector<SpeakerSegment>& speakers) {
  std::vector<std::pair<std::int32_t, float>> sums;  // in the order speakers first count
  for (const auto& s : speakers) {
    float overlap = std::min(end, s.end) - std::max(start, s.start);
    if (!(overlap > 0)) continue;
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& p) { return p.first == s.speaker; });
    if (it == sums.end())
      sums.emplace_back(s.speaker, overlap);
    else
      it->second += overlap;
  }
  std::optional<std::pair<std::int32_t, float>> best;
  for (const auto& p : sums) {
    if (!best || p.second > best->second || (p.second == best->second && p.first < best->first)) best = p;
  }
  if (!best) return std::nullopt;
  return best->first;
}

std::vector<std::string> weights_download_candidates(const std::vector<std::string>& builtin_bases,
                                                     std::string_view sha256,
                                                     const std::vector<std::string>& source_urls) {
  std::vector<std::string> out;
  for (const auto& base : builtin_bases) out.push_back(base + "/" + std::string(sha256) + ".gguf");
  out.insert(out.end(), source_urls.begin(), source_urls.end());
  return out;
}

std::string replace_ass_style_fonts(std::string_view ass_text, std::string_view font) {
  std::string out;
  out.reserve(ass_text.size());
  std::size_t start = 0;
  for (;;) {
    auto nl = ass_text.find('\n', start);
    auto line = ass_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view head = line;
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
    bool style = lower_ascii(head.substr(0, 6)) == "style:";
    std::vector<std::string_view> fields;
    if (style) {
      std::size_t f = 0;
      for (;;) {
        auto comma = line.find(',', f);
        fields.push_back(line.substr(f, comma == std::string_view::npos ? std::string_view::npos : comma - f));
        if (comma == std::string_view::npos) break;
        f = comma + 1;
      }
    }
    bool keep = !style || fields.size() < 3;
    if (!keep) {
      auto current = text::utf8::trim(fields[1]);
      keep = std::find(std::begin(kKeptAssFonts), std::end(kKeptAssFonts), current) != std::end(kKeptAssFonts);
    }
    if (keep) {
      out += line;
    } else {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += i == 1 ? font : fields[i];
      }
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::map<std::string, std::string> parse_callback_query(std::string_view query) {
  std::map<std::string, std::string> table;
  for (auto field : text::split_fields(query, '&')) {
    auto eq = field.find('=');
    if (eq != std::string_view::npos)
      table[percent_decode_component(field.substr(0, eq))] = percent_decode_component(field.substr(eq + 1));
  }
  return table;
}

std::string redact_for_log(std::string_view link) { return text::redact_link(link); }

}  // namespace app_core::rules

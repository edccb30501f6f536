/*
 * Pure helpers around the recognition records: they fill in subtitle settings, compare texts,
 * convert regions between fractions and pixels, match language tags, check model files and format
 * log text. They share no state and can be called in any order; the one outside thing touched is
 * the file system, for a model file's size. Odd numbers such as NaN or negative fractions are
 * settled in to_pixels, on which the crop rule builds.
 */
#include "app_core/ocr/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace app_core::ocr {
namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence counts as
// one character of its own (its value offset past the Unicode range so that
// it never equals a real character).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9. Lead bytes 80 to C1 and F5 to FF match no
    // branch and leave len at 0, which marks them invalid.
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    }
    bool valid = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms and surrogates, so a character has just one accepted encoding.
    if (valid && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) valid = false;
    if (!valid) {
      // Only one byte is consumed, so the rest is examined afresh: a cut-off E4 B8 yields two
      // entries, 0x1100E4 and 0x1100B8.
      out.push_back(static_cast<char32_t>(0x110000 + b0));
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// A fraction times a pixel count, cut toward zero; negative and NaN give 0.
std::uint64_t to_pixels(double fraction, std::uint32_t size) {
  const double v = fraction * static_cast<double>(size);
  // Written as a negation so that NaN, which fails every comparison, lands here too.
  if (!(v > 0)) return 0;
  // Capped before the cast, because converting a double beyond the integer's range is undefined.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint64_t>(v);
}

// Shortest text that reads back as `v`, with ".0" added to integral values
// ("1.0", "0.1", "1e20", "NaN", "inf").
std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // fmt writes 1e+20, and the plus sign is removed to give 1e20. The test below looks for "e" as
  // well, so an exponent gets no ".0".
  if (const auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// "zh-Hans" gives "zh"; a tag without a hyphen is returned whole, since substr accepts npos as its
// length.
std::string_view primary_subtag(std::string_view tag) {
  return tag.substr(0, tag.find('-'));
}

}  // namespace

bool ocr_model_file_needs_download(const std::filesystem::path& models_dir,
                                   const OcrModelFile& entry) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(models_dir / std::string(entry.name), ec);
  // The error_code overload reports a missing file here instead of throwing. Beyond that only the
  // size is compared, not the contents.
  if (ec) return true;
  return size != entry.size;
}

std::string ocr_model_progress_detail(std::uint64_t received, std::uint64_t total) {
  constexpr double kMiB = 1048576.0;
  return fmt::format("{:.1f} / {:.1f} MB", static_cast<double>(received) / kMiB,
                     static_cast<double>(total) / kMiB);
}

// Numbers that are present are taken as given, without a range test.
SubtitleOcrSettings resolve_subtitle_ocr_config(const SubtitleOcrConfig& config) {
  SubtitleOcrSettings s;
  if (config.sample_interval) s.sample_interval = *config.sample_interval;
  if (config.languages && !config.languages->empty()) s.languages = *config.languages;
  s.region = config.region;
  if (config.diff_threshold) s.diff_threshold = *config.diff_threshold;
  if (config.merge_threshold) s.merge_threshold = *config.merge_threshold;
  return s;
}

// Compares position by position, not by edit distance: "abcd" and "abXd" give 3/4, but "hello" and
// "ahello" only 1/6, because one inserted letter shifts the rest.
double subtitle_text_similarity(std::string_view a, std::string_view b) {
  const auto ca = code_points(a);
  const auto cb = code_points(b);
  if (ca.empty() && cb.empty()) return 1.0;
  if (ca.empty() || cb.empty()) return 0.0;
  const std::size_t shorter = std::min(ca.size(), cb.size());
  std::size_t same = 0;
  for (std::size_t i = 0; i < shorter; ++i)
    if (ca[i] == cb[i]) ++same;
  return static_cast<double>(same) / static_cast<double>(std::max(ca.size(), cb.size()));
}

PixelRect ocr_region_crop(const OcrRegion& region, std::uint32_t image_width,
                          std::uint32_t image_height) {
  // Also keeps `size - 1` below from wrapping around.
  if (image_width == 0 || image_height == 0) return PixelRect{};
  auto axis = [](double start, double length, std::uint32_t size, std::uint32_t& out_start,
                 std::uint32_t& out_length) {
    // On a 1920-pixel axis, start 0.9 and length 0.5 give 1728 and 960, and the length is cut to
    // the 192 pixels left. A negative start moves to 0 without shortening the length. As `first`
    // is at most size - 1, at least one pixel remains.
    const std::uint64_t first = std::min<std::uint64_t>(to_pixels(start, size), size - 1);
    std::uint64_t extent = std::max<std::uint64_t>(to_pixels(length, size), 1);
    extent = std::min<std::uint64_t>(extent, size - first);
    out_start = static_cast<std::uint32_t>(first);
    out_length = static_cast<std::uint32_t>(extent);
  };
  PixelRect rect;
  axis(region.x, region.width, image_width, rect.x, rect.width);
  axis(region.y, region.height, image_height, rect.y, rect.height);
  return rect;
}

// With region x 0.1 and width 0.8, a block at 0.5 of width 0.25 moves to 0.5 * 0.8 + 0.1 = 0.5 and
// becomes 0.2 wide.
OcrTextBlock ocr_block_from_crop(OcrTextBlock block, const OcrRegion& region) {
  block.x = block.x * region.width + region.x;
  block.y = block.y * region.height + region.y;
  block.width = block.width * region.width;
  block.height = block.height * region.height;
  return block;
}

// A block may stick out of the region by up to half its size and still count.
bool ocr_region_contains_centre(const OcrRegion& region, const OcrTextBlock& block) {
  const double cx = block.x + block.width / 2.0;
  const double cy = block.y + block.height / 2.0;
  return cx >= region.x && cx <= region.x + region.width && cy >= region.y &&
         cy <= region.y + region.height;
}

bool ocr_languages_covered(const std::vector<std::string>& requested,
                           const std::vector<std::string>& engine_tags) {
  // all_of is true for an empty list, so this case needs its own answer.
  if (requested.empty()) return false;
  return std::all_of(requested.begin(), requested.end(), [&](const std::string& want) {
    return std::any_of(engine_tags.begin(), engine_tags.end(), [&](const std::string& have) {
      // "zh-Hans" is covered by "zh-CN", as script and country are ignored; the comparison is
      // case-sensitive.
      return primary_subtag(want) == primary_subtag(have);
    });
  });
}

std::string ocr_region_debug(const std::optional<OcrRegion>& region) {
  if (!region) return "None";
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("Some(OcrRegion {{ x: {}, y: {}, width: {}, height: {} }})",
                     debug_float(region->x), debug_float(region->y),
                     debug_float(region->width), debug_float(region->height));
}

}  // namespace app_core::ocr

/*
 * Derives a capsule window's label, title, page address and position from its configuration. The
 * functions keep no state and touch no window, so equal input gives equal output. The label and
 * the address both go through the same short id, which keeps the window and its page in agreement
 * about the capsule.
 */
#include "app_core/recording/records.h"

#include <algorithm>

namespace app_core::recording {

std::string capsule_short_id(std::string_view capsule_id) {
  if (capsule_id.starts_with(kCapsuleLabelPrefix)) capsule_id.remove_prefix(kCapsuleLabelPrefix.size());
  return std::string(capsule_id);
}

// Stripping before adding keeps the prefix from doubling: "7" and "capsule-7" both give
// "capsule-7".
std::string capsule_window_label(std::string_view capsule_id) {
  return std::string(kCapsuleLabelPrefix) + capsule_short_id(capsule_id);
}

std::string capsule_window_title(const CapsuleWindowConfig& config) {
  return "Capsule - " + config.app_name;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and its shift would index outside
    // the hex table. As unsigned, the bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string capsule_page_address(const CapsuleWindowConfig& config) {
  std::string address = "rizod-ivodura/recording.html?mode=capsule";
  auto add = [&](std::string_view name, std::string_view value) {
    address += '&';
    address += name;
    address += '=';
    address += percent_encode_component(value);
  };
  add("id", capsule_short_id(config.capsule_id));
  add("appName", config.app_name);
  add("appColor", config.app_color);
  // The limit applies to the icon's raw size, before encoding makes it longer. A larger icon is
  // left out and the address stays valid.
  if (config.app_icon && config.app_icon->size() <= kMaxAppIconBytes) add("appIcon", *config.app_icon);
  if (config.content_id) add("contentId", *config.content_id);
  if (config.file_url) add("fileUrl", *config.file_url);
  return address;
}

CapsulePlacement place_capsule(const CapsuleWindowConfig& config, double monitor_width,
                               double monitor_height) {
  CapsulePlacement place;
  // std::max keeps the minimum for a NaN size as well.
  place.width = std::max(kMinCapsuleWidth, config.width);
  place.height = std::max(kMinCapsuleHeight, config.height);
  // An x of 0, outside the monitor or NaN falls back to the right edge with a 40 margin: width 340
  // on a 1920 monitor gives 1540. A monitor too narrow for that gives 0.
  place.left = (config.x > 0 && config.x < monitor_width)
                   ? config.x
                   : std::max(monitor_width - place.width - 40, 0.0);
  // The fallback stacks capsules downwards from 80 with gaps of 10: index 2 at height 90 gives 80
  // + 2 * 100 = 280. The lower limit on a 1080 monitor is 950, so index 9 lands there instead of
  // at 980.
  place.top = (config.y > 0 && config.y < monitor_height)
                  ? config.y
                  : std::min(80 + static_cast<double>(config.index) * (place.height + 10),
                             monitor_height - place.height - 40);
  return place;
}

}  // namespace app_core::recording

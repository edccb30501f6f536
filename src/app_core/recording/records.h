// The capsule window's configuration (argument `config` of
// `create_capsule_window`, snake_case, read only) and the pure rules that turn
// it into a window label, a page address and a place on the monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"

namespace app_core::recording {

struct CapsuleWindowConfig {
  std::string capsule_id;               // one leading "capsule-" is dropped
  std::string app_name;
  std::string app_color;
  std::optional<std::string> app_icon;  // passed only up to kMaxAppIconBytes
  double x = 0.0;                       // used when 0 < x < monitor width
  double y = 0.0;                       // used when 0 < y < monitor height
  double width = 0.0;                   // at least kMinCapsuleWidth
  double height = 0.0;                  // at least kMinCapsuleHeight
  uint32_t index = 0;                   // place in the stack (fallback top edge)
  std::optional<std::string> content_id;
  std::optional<std::string> file_url;
};
// `app_icon` may go missing from a short array like the trailing keys do, so
// a three-element array fails at `x` (position 4).
VELM_RECORD(CapsuleWindowConfig, field(&CapsuleWindowConfig::capsule_id, "capsule_id"),
            field(&CapsuleWindowConfig::app_name, "app_name"),
            field(&CapsuleWindowConfig::app_color, "app_color"),
            field(&CapsuleWindowConfig::app_icon, "app_icon").with_default(),
            field(&CapsuleWindowConfig::x, "x"), field(&CapsuleWindowConfig::y, "y"),
            field(&CapsuleWindowConfig::width, "width"),
            field(&CapsuleWindowConfig::height, "height"),
            field(&CapsuleWindowConfig::index, "index").with_default(),
            field(&CapsuleWindowConfig::content_id, "content_id").with_default(),
            field(&CapsuleWindowConfig::file_url, "file_url").with_default());

inline constexpr std::string_view kCapsuleLabelPrefix = "capsule-";
inline constexpr std::size_t kMaxAppIconBytes = 9999;
inline constexpr double kMinCapsuleWidth = 340;
inline constexpr double kMinCapsuleHeight = 90;

// The id without one leading "capsule-" (the page's `id` parameter).
std::string capsule_short_id(std::string_view capsule_id);
// "capsule-" followed by the short id.
std::string capsule_window_label(std::string_view capsule_id);
// "Capsule - " followed by the app name.
std::string capsule_window_title(const CapsuleWindowConfig& config);

// Strict percent-encoding of a query value: ASCII letters, digits and
// "-._~" stay, every other byte becomes "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);
// "rizod-ivodura/recording.html?mode=capsule&id=…&appName=…&appColor=…"
// then appIcon (when short enough), contentId and fileUrl when present.
std::string capsule_page_address(const CapsuleWindowConfig& config);

struct CapsulePlacement {
  double left = 0.0;
  double top = 0.0;
  double width = 0.0;
  double height = 0.0;
};
// Place on a monitor of the given logical size (physical size / scale).
CapsulePlacement place_capsule(const CapsuleWindowConfig& config, double monitor_width,
                               double monitor_height);

}  // namespace app_core::recording

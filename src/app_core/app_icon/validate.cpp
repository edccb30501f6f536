/*
 * Checks an icon's id and bytes before other code acts on them; nothing is decoded, so a picture
 * that passes can still fail to decode later.
 */
#include <fmt/format.h>

#include "app_core/app_icon/app_icon.h"
#include "runtime/log.h"

namespace app_core::app_icon {

namespace {

constexpr std::size_t kMaxIdBytes = 48;
constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kIcoSignature[] = {0x00, 0x00, 0x01, 0x00};

template <std::size_t N>
bool begins_with(std::span<const std::uint8_t> bytes, const std::uint8_t (&magic)[N]) {
  // The length test comes first, so a span shorter than the signature is never read past its end.
  return bytes.size() >= N && std::equal(magic, magic + N, bytes.begin());
}

}  // namespace

runtime::Result<void> validate_app_icon_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxIdBytes;
  // An empty or overlong id skips the loop, and the first bad byte ends it.
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    const char c = id[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  }
  if (!ok) return runtime::Err("invalid app icon id: " + logging::quoted(id));
  return {};
}

runtime::Result<AppIconKind> validate_app_icon_bytes(std::span<const std::uint8_t> bytes) {
  // Size goes first, so an oversized file gets this error whatever its content.
  if (bytes.size() > kMaxAppIconBytes) return runtime::Err(fmt::format("app icon too large: {} bytes", bytes.size()));
  if (begins_with(bytes, kPngSignature)) return AppIconKind::Png;
  if (begins_with(bytes, kIcoSignature)) return AppIconKind::Ico;
  return runtime::Err("app icon must be a PNG or ICO file");
}

}  // namespace app_core::app_icon

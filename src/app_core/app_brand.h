// Build brands: one code base ships under several products, chosen by the
// application identifier ("co.velmora.desktop"). These functions turn the
// identifier into the brand's texts (name, tray title, the deep-link scheme
// that sign-in landing pages send the browser back to). All are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_core::app_config {

enum class AppBrand { VelmLocal, Marbleops, Kovix, Quintex, Velmora };

inline constexpr std::string_view kLocalIdentifier = "co.velmora.local";
inline constexpr std::string_view kLocalTagline = " — 本机处理，不上传";

// First test that holds: equals the local identifier, contains "marbleops",
// "kovix", "quintex", "quint"; anything else is Velmora. Case-sensitive.
AppBrand app_brand(std::string_view identifier);

std::string app_brand_name(std::string_view identifier);
// The title the tray shows.
std::string app_brand_title(std::string_view identifier);
// "velmora-desktop://", "marbleo://", ...; the local identifier is not tested
// here, so it shares "velmora-desktop://".
std::string app_brand_deep_link_scheme(std::string_view identifier);
// "Velm Local" for an absent or empty product name or the local identifier,
// else the product name.
std::string app_display_name(std::string_view identifier, const std::optional<std::string>& product_name);
// The display name followed by the local tagline.
std::string app_local_title(std::string_view identifier, const std::optional<std::string>& product_name);

}  // namespace app_core::app_config

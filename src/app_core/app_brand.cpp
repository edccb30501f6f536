/*
 * Maps an application identifier to a brand and the brand to its texts, held in one table. Name
 * and title go through app_brand, which compares with the local identifier before the substring
 * tests, while the deep-link scheme goes straight to those tests. The display name and local title
 * use the caller's product name instead of the table.
 */
#include "app_core/app_brand.h"

namespace app_core::app_config {
namespace {

struct BrandTexts {
  std::string_view name;
  std::string_view title;
  std::string_view scheme;
};

// Velmora leaves the switch by break, so it and a value outside the enum share the last return.
BrandTexts texts(AppBrand brand) {
  switch (brand) {
    case AppBrand::VelmLocal: return {"Velm Local", "Velm Local — 本机处理，不上传", "velmora-desktop://"};
    case AppBrand::Marbleops: return {"Marbleops", "Marbleops - AI 任务管理助手", "marbleo://"};
    case AppBrand::Kovix: return {"Kovix", "Kovix - 随手记下的思维树", "kovix://"};
    case AppBrand::Quintex: return {"Quintex", "Quintex - 自动成片工坊", "quintex://"};
    case AppBrand::Velmora: break;
  }
  return {"Velmora", "Velmora - AI 影音笔记伙伴", "velmora-desktop://"};
}

// The order decides when an identifier holds two names: "co.kovix.marbleops" gives Marbleops.
AppBrand product_brand(std::string_view id) {
  if (id.find("marbleops") != std::string_view::npos) return AppBrand::Marbleops;
  if (id.find("kovix") != std::string_view::npos) return AppBrand::Kovix;
  // "quintex" contains "quint": one test covers both.
  if (id.find("quint") != std::string_view::npos) return AppBrand::Quintex;
  return AppBrand::Velmora;
}

}  // namespace

AppBrand app_brand(std::string_view identifier) {
  if (identifier == kLocalIdentifier) return AppBrand::VelmLocal;
  return product_brand(identifier);
}

std::string app_brand_name(std::string_view identifier) { return std::string(texts(app_brand(identifier)).name); }

std::string app_brand_title(std::string_view identifier) { return std::string(texts(app_brand(identifier)).title); }

std::string app_brand_deep_link_scheme(std::string_view identifier) {
  return std::string(texts(product_brand(identifier)).scheme);
}

std::string app_display_name(std::string_view identifier, const std::optional<std::string>& product_name) {
  if (!product_name || product_name->empty() || identifier == kLocalIdentifier) return "Velm Local";
  return *product_name;
}

// With the product name "Kovix" and another identifier than the local one, this gives "Kovix —
// 本机处理，不上传".
std::string app_local_title(std::string_view identifier, const std::optional<std::string>& product_name) {
  return app_display_name(identifier, product_name) + std::string(kLocalTagline);
}

}  // namespace app_core::app_config

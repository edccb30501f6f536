/*
 * Checks how an application identifier selects the brand name, window title and link scheme, and
 * how a configured name combines with it. An identifier without a match falls back to the first
 * brand.
 */
#include <gtest/gtest.h>

#include "app_core/app_brand.h"

namespace {

using namespace app_core::app_config;

TEST(Brands, IdentifierChoosesNameTitleAndScheme) {
  struct Case {
    const char* identifier;
    const char* name;
    const char* title;
    const char* scheme;
  };
  // Matching needs the exact identifier: a changed letter case or an added ".extra" gives the
  // default. Two identifiers may share one brand, and the local one has its own name and title but
  // the default scheme.
  const Case cases[] = {
      {"co.velmora.desktop", "Velmora", "Velmora - AI 影音笔记伙伴", "velmora-desktop://"},
      {"co.velmora.local", "Velm Local", "Velm Local — 本机处理，不上传", "velmora-desktop://"},
      {"co.marbleops.kovix", "Marbleops", "Marbleops - AI 任务管理助手", "marbleo://"},
      {"co.kovix.quint", "Kovix", "Kovix - 随手记下的思维树", "kovix://"},
      {"co.quintex.app", "Quintex", "Quintex - 自动成片工坊", "quintex://"},
      {"co.quinta.app", "Quintex", "Quintex - 自动成片工坊", "quintex://"},
      {"co.Kovix.app", "Velmora", "Velmora - AI 影音笔记伙伴", "velmora-desktop://"},
      {"co.velmora.local.extra", "Velmora", "Velmora - AI 影音笔记伙伴", "velmora-desktop://"},
      {"", "Velmora", "Velmora - AI 影音笔记伙伴", "velmora-desktop://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_brand_name(c.identifier), c.name) << c.identifier;
    EXPECT_EQ(app_brand_title(c.identifier), c.title) << c.identifier;
    EXPECT_EQ(app_brand_deep_link_scheme(c.identifier), c.scheme) << c.identifier;
  }
}

TEST(Brands, DisplayNameAndLocalTitle) {
  // A configured name is used only if it is not empty and the identifier is not the local one.
  EXPECT_EQ(app_display_name("co.velmora.desktop", "Velmora"), "Velmora");
  EXPECT_EQ(app_display_name("co.velmora.desktop", ""), "Velm Local");
  EXPECT_EQ(app_display_name("co.velmora.desktop", std::nullopt), "Velm Local");
  EXPECT_EQ(app_display_name("co.velmora.local", "Velmora"), "Velm Local");
  // The local title is the display name followed by a fixed ending, so it obeys the same rule:
  // "Other" is ignored under the local identifier.
  EXPECT_EQ(app_local_title("co.velmora.desktop", "Velmora"), "Velmora — 本机处理，不上传");
  EXPECT_EQ(app_local_title("co.velmora.desktop", ""), "Velm Local — 本机处理，不上传");
  EXPECT_EQ(app_local_title("co.velmora.local", "Other"), "Velm Local — 本机处理，不上传");
}

}  // namespace

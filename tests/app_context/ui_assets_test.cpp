// The table linked into the executable: by default the placeholder page.
#include "app_context/ui_assets.h"

#include <gtest/gtest.h>

TEST(UiAssets, LinkedTableServesTheMainPage) {
  app_context::EmbeddedAssets assets = app_context::embedded_web_assets();
  ASSERT_GE(assets.size(), 1u);
  auto page = app_context::resolve_page_request(assets, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->bytes.find("<html"), std::string::npos);
  // Every entry decodes.
  std::size_t entries = 0;
  assets.for_each([&](std::string_view key, std::string_view) {
    ++entries;
    EXPECT_TRUE(assets.get(key)) << key;
  });
  EXPECT_EQ(entries, assets.size());
}

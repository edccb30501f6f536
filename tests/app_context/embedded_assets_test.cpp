/*
 * Builds asset images in memory and reads them back, both by exact key and through page requests,
 * which decode the path and fall back to other keys. from_image accepts or refuses the raw bytes,
 * find_compressed returns the stored stream, and get also decompresses it. A key can thus be
 * present and still give no content when its stream is broken. Random data comes from fixed seeds,
 * so repeated runs see the same input.
 */
#include "app_context/embedded_assets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "app_context/asset_image.h"
#include "image_fixture.h"

using app_context::EmbeddedAssets;
using app_context::resolve_page_request;
using app_context_test::make_image;
using embed_assets::AssetFile;

namespace {

// Keys of one length: a lookup of an absent key of that length always lands
// on a slot holding another key of the same length.
std::vector<AssetFile> same_length_files(int n) {
  std::vector<AssetFile> files;
  for (int i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "/chunks/%05d.js", i * 2);  // even numbers only
    files.push_back({key, "content of " + std::string(key)});
  }
  return files;
}

}  // namespace

TEST(EmbeddedAssets, FindsEveryKeyAndNoAbsentKeyOfTheSameLength) {
  auto img = make_image(same_length_files(2000), 1);
  ASSERT_EQ(img.assets.size(), 2000u);
  EXPECT_EQ(img.assets.displacement_count(), 400u);  // five keys per displacement pair
  for (int i = 0; i < 2000; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "/chunks/%05d.js", i * 2);
    auto got = img.assets.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, "content of " + std::string(key));
    // The odd number lies between two stored ones: same length but not in the table, so the lookup
    // has to compare the key itself to refuse it.
    std::snprintf(key, sizeof key, "/chunks/%05d.js", i * 2 + 1);
    EXPECT_FALSE(img.assets.find_compressed(key)) << key;
  }
  // Every slot holds a distinct key.
  std::set<std::string> seen;
  img.assets.for_each([&](std::string_view k, std::string_view) { seen.emplace(k); });
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(EmbeddedAssets, KeysAreExactBytes) {
  auto img = make_image({{"/index.html", "<p>home</p>"}, {"/a b/ü.json", "{}"}});
  EXPECT_TRUE(img.assets.get("/index.html"));
  EXPECT_TRUE(img.assets.get("/a b/ü.json"));
  // Lookup by key does no percent-decoding, case folding or slash handling; decoding belongs to
  // resolve_page_request.
  for (const char* absent : {"index.html", "/INDEX.HTML", "/index.html/", "/index.htm",
                             "/index.html ", "//index.html", "/a%20b/ü.json"})
    EXPECT_FALSE(img.assets.get(absent)) << absent;
  // The length 12 takes in the zero byte after the 11 characters, so this key differs from the
  // stored one.
  EXPECT_FALSE(img.assets.get(std::string("/index.html\0", 12)));
  EXPECT_FALSE(img.assets.get(std::string(100000, 'a')));
}

// A table with no image behind it must still be usable: each query here gives an empty answer.
TEST(EmbeddedAssets, EmptyTableAnswersNothing) {
  EmbeddedAssets empty;
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_FALSE(resolve_page_request(empty, "/"));
  EXPECT_TRUE(empty.global_csp_hashes().empty());
  EXPECT_TRUE(empty.page_csp_hashes("/index.html").empty());
}

TEST(EmbeddedAssets, EmptyAndLargeFilesRoundTrip) {
  std::string big(3 << 20, '\0');
  std::mt19937 rng(7);
  // The literal has 14 characters before its terminating zero, so rng() % 14 picks index 0 to 13
  // and cannot reach that zero.
  for (auto& c : big) c = static_cast<char>("abcdefgh{}();\n"[rng() % 14]);
  auto img = make_image({{"/empty.txt", ""}, {"/big.js", big}});
  // An empty file is present with empty content, which must stay distinct from an absent key.
  ASSERT_TRUE(img.assets.get("/empty.txt"));
  EXPECT_EQ(*img.assets.get("/empty.txt"), "");
  EXPECT_EQ(*img.assets.get("/big.js"), big);
}

// Files whose names and streams end at different points of an 8-byte word:
// the image holds every one whole, in whatever order the table puts them.
TEST(EmbeddedAssets, FilesOfVariedSizesAllReadBack) {
  {
    auto img = make_image({{"/index.html", "<html>" + std::string(300, 'i') + "</html>"},
                           {"/sub/two.html", "<p>" + std::string(421, 't') + "</p>"}});
    ASSERT_EQ(img.assets.size(), 2u);
    EXPECT_EQ(img.assets.get("/index.html").value_or("(absent)"), "<html>" + std::string(300, 'i') + "</html>");
    EXPECT_EQ(img.assets.get("/sub/two.html").value_or("(absent)"), "<p>" + std::string(421, 't') + "</p>");
  }
  std::mt19937 rng(11);
  std::vector<AssetFile> files;
  for (int i = 0; i < 60; ++i) {
    // 1 to 13 letters, the number and ".js" give names of 6 to 19 bytes; "/a0.js" would be the
    // shortest form. The number keeps the names distinct.
    std::string key = "/" + std::string(1 + rng() % 13, static_cast<char>('a' + i % 26)) + std::to_string(i) + ".js";
    std::string bytes(rng() % 3000, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());  // hardly compresses: stream sizes vary
    files.push_back({key, bytes});
  }
  auto img = make_image(files, 1);
  ASSERT_EQ(img.assets.size(), files.size());
  for (const auto& f : files) {
    auto got = img.assets.get(f.key);
    ASSERT_TRUE(got) << f.key;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing kilobytes of binary data.
    EXPECT_TRUE(*got == f.bytes) << f.key;
  }
}

TEST(EmbeddedAssets, BrokenStreamAnswersNothingAndThePageFallsBack) {
  std::vector<AssetFile> files = {{"/index.html", "main"}, {"/broken.html", "x"}};
  // Ready-made streams are packed as they are, which lets damaged ones into an image: text that is
  // no stream, a good stream with bytes after it, and one cut after 10 bytes.
  auto built = embed_assets::build_image_from_compressed(
      {{"/index.html", embed_assets::brotli_compress("main", 5)},
       {"/broken.html", "not brotli at all"},
       {"/trailing.html", embed_assets::brotli_compress("ok", 5) + "junk"},
       {"/truncated.html", embed_assets::brotli_compress(std::string(5000, 'q'), 0).substr(0, 10)}},
      1);
  ASSERT_TRUE(built);
  auto assets = EmbeddedAssets::from_image(built->data(), built->size());
  ASSERT_TRUE(assets);
  for (const char* k : {"/broken.html", "/trailing.html", "/truncated.html"}) {
    EXPECT_TRUE(assets->find_compressed(k)) << k;
    EXPECT_FALSE(assets->get(k)) << k;
  }
  // The key exists but its content cannot be decompressed, so the request goes on to the main page
  // instead of failing.
  auto page = resolve_page_request(*assets, "/broken.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
}

TEST(EmbeddedAssets, RejectsDamagedImages) {
  auto img = make_image({{"/index.html", "x"}, {"/b", "y"}});
  const std::string good = *img.bytes;
  auto load = [](const std::string& bytes) {
    return EmbeddedAssets::from_image(bytes.data(), bytes.size());
  };
  EXPECT_TRUE(load(good));
  EXPECT_FALSE(load(good.substr(0, 10)));
  EXPECT_FALSE(load(good.substr(0, good.size() - 8)));  // size no longer matches
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_FALSE(load(bad_magic));
  // Entry offsets that point past the end are not followed.
  std::string bad_entry = good;
  app_context::AssetImageHeader h;
  std::memcpy(&h, bad_entry.data(), sizeof h);
  for (uint64_t i = 0; i < h.entry_count; ++i) {
    // This is 2^64 - 4. Adding a length of 4 or more wraps round to a small number, so a bounds
    // check on the plain sum would let it pass.
    uint64_t huge = ~uint64_t{0} - 3;
    std::memcpy(bad_entry.data() + h.entries_offset + i * 32 + 16, &huge, 8);
  }
  auto damaged = load(bad_entry);
  // Damaged entry offsets do not stop the image from loading; they show up at lookup, where each
  // key gives no content.
  ASSERT_TRUE(damaged);
  EXPECT_FALSE(damaged->get("/index.html"));
  EXPECT_FALSE(damaged->get("/b"));
  std::string bad_disps = good;
  // A count of 2^40 cannot fit in this image and, unlike the entry offsets above, is refused at
  // load.
  uint64_t many = 1ull << 40;
  std::memcpy(bad_disps.data() + offsetof(app_context::AssetImageHeader, disp_count), &many, 8);
  EXPECT_FALSE(load(bad_disps));
}

// Query and fragment are dropped and the path is percent-decoded. Besides the path itself, the
// forms with ".html" and "/index.html" count, so "/docs/" reaches "/docs/index.html". A path that
// matches nothing, is malformed or is far too long gets the main page.
TEST(PageProtocol, ResolvesWithTheFallbacks) {
  auto img = make_image({{"/index.html", "main"},
                         {"/user/login.html", "login"},
                         {"/docs/index.html", "docs"},
                         {"/video/[id].html", "video"},
                         {"/app.js", "js"},
                         {"/a b.txt", "space"}});
  struct Case {
    std::string request;
    std::string key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/user/login", "/user/login.html"},
      {"/user/login/", "/user/login.html"},
      {"/user/login.html", "/user/login.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/video/%5Bid%5D", "/video/[id].html"},
      {"/video/%5bid%5d.html", "/video/[id].html"},
      {"/app.js?v=3#top", "/app.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/missing/page", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/app.js%00", "/index.html"},
      {"/%zz", "/index.html"},
      {"/%", "/index.html"},
      {"//", "/index.html"},
      {"/" + std::string(70000, 'x'), "/index.html"},
  };
  for (const auto& c : cases) {
    auto got = resolve_page_request(img.assets, c.request);
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(got->key, c.key) << c.request;
  }
}

TEST(PageProtocol, NothingWithoutAMainPage) {
  auto img = make_image({{"/app.js", "js"}});
  EXPECT_FALSE(resolve_page_request(img.assets, "/nothing"));
  // Only the fallback is gone; a request that names a stored key is still answered.
  ASSERT_TRUE(resolve_page_request(img.assets, "/app.js"));
}

TEST(EmbeddedAssets, ConcurrentLookups) {
  auto img = make_image(same_length_files(500), 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes every fourth number, so thread 1 asks for 1, 5, 9 and so on, and the four
      // together cover 0 to 999 once. Threads 0 and 2 look up stored keys while 1 and 3 look up
      // absent ones.
      for (int i = t; i < 1000; i += 4) {
        char key[32];
        std::snprintf(key, sizeof key, "/chunks/%05d.js", i);
        bool present = i % 2 == 0 && i < 1000;
        if (static_cast<bool>(img.assets.get(key)) != present) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

/*
 * Pins down small decision rules by giving literal input and comparing the result with literal
 * output. No state or fixture is shared, so the tests may run in any order. The two ordering
 * functions return positions in the caller's list instead of sorted copies, which is why expected
 * values are index lists or ids looked up through them. The last two tests belong together: one
 * covers whole links as they appear in a log, the other which key names alone cause masking.
 */
#include <gtest/gtest.h>

#include "app_core/feature_rules.h"
#include "text/utf8.h"

namespace {

using namespace app_core::rules;

TEST(FeatureRules, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(text::utf8::trim("  a b \t\n"), "a b");
  // The ideographic, no-break and em spaces take two or three bytes each in UTF-8, so a trim that
  // looked at single bytes would leave them in place.
  EXPECT_EQ(text::utf8::trim("\u3000\u00a0x\u2003"), "x");
  EXPECT_EQ(text::utf8::trim("\u3000"), "");
  EXPECT_EQ(text::utf8::trim("思源"), "思源");  // multi-byte text that is not white space stays
}

TEST(FeatureRules, FoldersAndStems) {
  // A known cache folder passes through unchanged. An error gives some non-empty path instead of
  // being handed on, so callers have no failure to handle.
  EXPECT_EQ(cache_dir_or_temp(std::filesystem::path("/c")), "/c");
  EXPECT_FALSE(cache_dir_or_temp(runtime::Err("no cache")).empty());
  // Only the last extension comes off, so a dot inside the title survives.
  EXPECT_EQ(*video_file_stem("/v/talk.final.mp4"), "talk.final");
  // None of these paths ends in a usable file name: empty, the parent folder, or a trailing slash.
  // They share one error text.
  for (const char* bad : {"", "/v/..", "..", "/v/"}) {
    auto stem = video_file_stem(bad);
    ASSERT_FALSE(stem) << bad;
    EXPECT_EQ(stem.error(), "Failed to get video filename");
  }
}

TEST(FeatureRules, CookiesSortedAndThinned) {
  // Positions matter here. Entry 5 equals entry 3, yet it stays because entry 4, with an empty
  // domain instead of none, was kept in between.
  std::vector<CookieKey> cookies = {
      {"ab", std::string_view("x.com")}, {"a", std::string_view(".x.com")}, {"a", std::string_view("x.com")},
      {"b", std::nullopt},               {"b", std::string_view("")},       {"b", std::nullopt},
  };
  // a (.x.com) stays and a (x.com) is its duplicate; ab; a cookie without a
  // domain equals only another one without, compared with the last kept.
  EXPECT_EQ(order_cookies(cookies), (std::vector<std::size_t>{1, 0, 3, 4, 5}));
  // Here the equal pair is adjacent, so entry 1 goes. Entry 2 has a domain and therefore differs
  // from entry 0.
  std::vector<CookieKey> twins = {{"s", std::nullopt}, {"s", std::nullopt}, {"s", std::string_view("d")}};
  EXPECT_EQ(order_cookies(twins), (std::vector<std::size_t>{0, 2}));
}

TEST(FeatureRules, BrowsersOrdered) {
  // The flag outranks the level: arc is "low" but comes first. Levels follow from high to low.
  // Inside a level the order is neither that of the input nor alphabetical: opera, brave, vivaldi
  // come out as brave, vivaldi, opera.
  std::vector<BrowserKey> browsers = {
      {"safari", false, "low"}, {"chrome", false, "low"},   {"opera", false, "medium"}, {"edge", false, "low"},
      {"brave", false, "medium"}, {"firefox", false, "high"}, {"vivaldi", false, "medium"},
      {"chromium", false, "low"}, {"arc", true, "low"},
  };
  std::vector<std::string> ids;
  for (auto i : order_browsers(browsers)) ids.emplace_back(browsers[i].id);
  EXPECT_EQ(ids, (std::vector<std::string>{"arc", "firefox", "brave", "vivaldi", "opera", "edge", "chrome",
                                           "chromium", "safari"}));
}

TEST(FeatureRules, BatchResultsInInputOrder) {
  // Results are added in reverse to stand for downloads that finish out of order. The number in
  // each outcome puts them back, and a failed one leaves no gap or placeholder.
  std::vector<BatchOutcome> outcomes;
  outcomes.push_back({2, std::string("/c.mp4")});
  outcomes.push_back({1, runtime::Err("403")});
  outcomes.push_back({0, std::string("/a.mp4")});
  EXPECT_EQ(batch_download_paths(outcomes), (std::vector<std::string>{"/a.mp4", "/c.mp4"}));
  std::vector<BatchOutcome> failed;
  failed.push_back({0, runtime::Err("x")});
  EXPECT_TRUE(batch_download_paths(failed).empty());
}

TEST(FeatureRules, SubtitleLanguages) {
  using V = std::vector<std::string>;
  // Without a setting the built-in list applies. With one, each piece is trimmed, and an empty
  // piece between two commas is kept.
  EXPECT_EQ(preferred_subtitle_languages(std::nullopt), (V{"zh", "zh-Hans", "zh-CN", "zh-TW", "en"}));
  EXPECT_EQ(preferred_subtitle_languages(" en , ja "), (V{"en", "ja"}));
  EXPECT_EQ(preferred_subtitle_languages("en,,ja"), (V{"en", "", "ja"}));
}

TEST(FeatureRules, SpeakerOfSegment) {
  // Overlap with the segment decides. Speaker 2 covers 0 to 4 and speaker 1 covers 6 to 10, four
  // units each, so the lower number wins.
  EXPECT_EQ(speaker_for_segment(0, 10, {{0, 4, 2}, {6, 10, 1}}), 1);  // tie: lowest number
  // Turns of one speaker add up: speaker 0 has 3 + 3 = 6 against 5 for speaker 1, although the
  // single longest turn is speaker 1's.
  EXPECT_EQ(speaker_for_segment(0, 10, {{0, 3, 0}, {3, 8, 1}, {7, 10, 0}}), 0);
  EXPECT_EQ(speaker_for_segment(0, 10, {{0, 3, 0}, {4, 7, 0}, {2, 7, 1}}), 0);
  EXPECT_EQ(speaker_for_segment(0, 10, {{10, 12, 3}}), std::nullopt);  // only touches
  EXPECT_EQ(speaker_for_segment(0, 10, {}), std::nullopt);
}

TEST(FeatureRules, WeightsCandidates) {
  // The mirrors come first, in the order given, with the hash and ".gguf" appended. The full
  // source links follow untouched, so 2 + 3 gives five candidates.
  auto c = weights_download_candidates({"https://a/local-models/gguf", "https://b/local-models/gguf"}, "ab12",
                                       {"https://s1/x.gguf", "https://s2/x.gguf", "https://s3/x.gguf"});
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], "https://a/local-models/gguf/ab12.gguf");
  EXPECT_EQ(c[1], "https://b/local-models/gguf/ab12.gguf");
  EXPECT_EQ(c[4], "https://s3/x.gguf");
}

TEST(FeatureRules, AssStyleFonts) {
  // Only the font of the first Style line changes. The rest must come back byte for byte,
  // including the \r\n and the Dialogue line, whose second field is also Arial.
  const std::string in =
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,20\r\n"
      "  STYLE: Top, Roboto ,18\nstyle: Two,Arial\nDialogue: 0,Arial,x\nStyle: CJK,思源黑体 JP,20";
  const std::string out =
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,F,20\r\n"
      "  STYLE: Top, Roboto ,18\nstyle: Two,Arial\nDialogue: 0,Arial,x\nStyle: CJK,思源黑体 JP,20";
  EXPECT_EQ(replace_ass_style_fonts(in, "F"), out);
}

TEST(FeatureRules, DropMarked) {
  // A true mark removes the item at the same position, and the remaining items keep their order.
  EXPECT_EQ(drop_marked(std::vector<int>{1, 2, 3, 4}, {false, true, false, true}), (std::vector<int>{1, 3}));
}

TEST(FeatureRules, CallbackQueryDecoded) {
  // A repeated key takes its last value, and only the first "=" splits. A "+" means a space while
  // "%2B" yields a real plus, so pluses must be replaced before escapes are decoded. A broken
  // escape stays as written.
  auto q = parse_callback_query("code=abc&code=def&a=b=c&flag&state=x%2By%3D&msg=hello+world&bad=%zz");
  EXPECT_EQ(q["code"], "def");
  EXPECT_EQ(q["a"], "b=c");
  // Asked with count, because operator[] would insert the missing key.
  EXPECT_EQ(q.count("flag"), 0u);
  EXPECT_EQ(q["state"], "x+y=");
  EXPECT_EQ(q["msg"], "hello world");
  EXPECT_EQ(q["bad"], "%zz");
  EXPECT_EQ(parse_callback_query("error=access_denied&error_description=User%20said%20no")["error_description"],
            "User said no");
}

TEST(FeatureRules, LinksRedactedForLogs) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A signature in the query masks the other values too, even a harmless itag or id. A plain
  // secret such as ticket masks just its own value, so x=1 stays readable. The fragment is treated
  // like the query, and a key without a value is left alone.
  const Case cases[] = {
      {"velmora-desktop://oauth/callback?code=abc&state=s1", "velmora-desktop://oauth/callback?code=[redacted]&state=[redacted]"},
      {"velm://x?ticket=T1#access_token=A&x=1", "velm://x?ticket=[redacted]#access_token=[redacted]&x=1"},
      {"https://cdn/v.mp4?itag=18&expire=9&sig=ABC", "https://cdn/v.mp4?itag=[redacted]&expire=[redacted]&sig=[redacted]"},
      {"https://b.s3/o?X-Amz-Credential=K&X-Amz-Signature=S&id=3",
       "https://b.s3/o?X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]&id=[redacted]"},
      {"https://site/watch?v=abc&t=10", "https://site/watch?v=abc&t=10"},
      {"velm://summarize?x=1", "velm://summarize?x=1"},
      {"no query at all", "no query at all"},
      {"https://a/?api_key=K&Token=T&flag", "https://a/?api_key=[redacted]&Token=[redacted]&flag"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_for_log(c.in), c.out) << c.in;
}

TEST(FeatureRules, SecretQueryKeysByName) {
  // Each key alone in a query, so that the signed-query rule stays out of it.
  const char* masked[] = {"access_key", "appkey", "api-key", "x-api-key", "auth_key", "accesskey", "AccessKeyId",
                          "csrf", "csrf_token", "_xsrf", "SESSDATA", "bili_jct", "client_secret", "refresh_token",
                          "Token", "key", "auth", "password", "sessionid", "Cookie", "code", "state", "app.key"};
  // The value is the same each time, so only the key's name can cause the masking. Upper and lower
  // case make no difference.
  for (const char* key : masked)
    EXPECT_EQ(redact_for_log(std::string("https://a/p?") + key + "=v1"), std::string("https://a/p?") + key + "=[redacted]")
        << key;
  // Containing a secret word is not enough: "monkey" holds "key", "codec" holds "code" and
  // "state_of_play" begins with "state", yet their values stay readable.
  const char* readable[] = {"keyword", "keys", "monkey", "design", "signal", "v", "t", "page", "lang", "id",
                            "mid", "state_of_play", "passage", "codec"};
  for (const char* key : readable)
    EXPECT_EQ(redact_for_log(std::string("https://a/p?") + key + "=v1"), std::string("https://a/p?") + key + "=v1")
        << key;
}

}  // namespace

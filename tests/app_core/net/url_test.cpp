// URL parsing by the WHATWG rules we rely on, and the URL tests that decide
// what a command may fetch.
#include <gtest/gtest.h>

#include "app_core/net/charset.h"
#include "app_core/net/client.h"
#include "app_core/net/content_range.h"
#include "app_core/net/policies.h"
#include "app_core/net/url.h"

using namespace app_core::net;

namespace {

TEST(Url, ParsesAndNormalises) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"HTTPS://Example.COM:443/a?b#c", "https://example.com/a?b#c"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://[::1]:81/", "http://[::1]:81/"},
      {"https://example.com./", "https://example.com./"},
      {"  https://example.com/a\tb\n ", "https://example.com/ab"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://u:p@example.com/", "https://u:p@example.com/"},
      {"http://[fe80::1%25eth0]/", ""},
      {"http://1.2.3.999/", ""},
      {"http://example.com:99999/", ""},
      {"no scheme", ""},
      {"/relative", ""},
      {"https://exa mple.com/", ""},
      {"https://example.com/" + std::string(kMaxUrlLength, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(u) << c.in.substr(0, 60) << " -> " << (u ? u->serialize() : "");
    } else {
      if (!u) { ADD_FAILURE() << "refused: " << c.in; continue; }
      EXPECT_EQ(u->serialize(), c.out) << c.in;
    }
  }
}

TEST(Url, PartsAndForLog) {
  auto u = Url::parse("https://user:secret@Host.example:8443/p/a?X-Amz-Signature=abc#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host(), "host.example");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->username(), "user");
  EXPECT_EQ(u->password(), "secret");
  EXPECT_EQ(u->path(), "/p/a");
  EXPECT_EQ(u->query(), "X-Amz-Signature=abc");
  EXPECT_EQ(u->fragment(), "frag");
  std::string logged = u->for_log();
  EXPECT_EQ(logged.find("secret"), std::string::npos);
  EXPECT_EQ(logged.find("Signature"), std::string::npos);
  EXPECT_EQ(u->without_credentials_and_fragment(), "https://host.example:8443/p/a?X-Amz-Signature=abc");
  EXPECT_EQ(Url::parse("https://a.example/x?")->query(), "");
  EXPECT_FALSE(Url::parse("https://a.example/x")->query());
}

TEST(Url, ResolvesReferences) {
  auto base = Url::parse("https://a.example/dir/page?q=1#f");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, out;
  } cases[] = {
      {"/login?x=1", "https://a.example/login?x=1"},
      {"next", "https://a.example/dir/next"},
      {"../up", "https://a.example/up"},
      {"//b.example/p", "https://b.example/p"},
      {"?only", "https://a.example/dir/page?only"},
      {"https://c.example:443/", "https://c.example/"},
      {"http://d.example/", "http://d.example/"},
  };
  for (const auto& c : cases) {
    auto r = Url::resolve(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->serialize(), c.out) << c.ref;
  }
}

TEST(Url, FormPairs) {
  auto pairs = parse_form_pairs("a=1&&b=x+y&c&d=%2Fp%3Fq%3D1&e=%zz");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "/p?q=1");
  EXPECT_EQ(pairs[4].second, "%zz");
  EXPECT_EQ(serialize_form_pairs({{"k", "a b+c/é"}, {"x", ""}}), "k=a+b%2Bc%2F%C3%A9&x=");
}

// Only the headers named harmless keep their values in a log line; a
// site's own header carries a token under any name.
TEST(Headers, LogLinesKeepValuesOfHarmlessHeadersOnly) {
  for (const char* name : {"Authorization", "cookie", "Proxy-Authorization", "X-Api-Key", "X-Auth-Token",
                           "X-Amz-Security-Token", "Session-Id", "X-Signature", "X-Csrf", "X-Amz-Credential",
                           "X-Extra", "Sec-Fetch-Site", "X-Forwarded-For"})
    EXPECT_EQ(header_value_for_log(name, "V4lue"), "<redacted>") << name;
  for (const char* name : {"Accept", "user-agent", "Range", "Content-Type", "Accept-Language", "If-Range"})
    EXPECT_EQ(header_value_for_log(name, "V4lue"), "V4lue") << name;
  EXPECT_EQ(header_value_for_log("Referer", "https://h/p?access_token=T&q=1"), "https://h/p?access_token=[redacted]&q=1");
  EXPECT_EQ(header_value_for_log("Origin", "https://h"), "https://h");
}

TEST(GlobalIp, Table) {
  struct Case {
    const char* ip;
    bool global;
  } cases[] = {
      {"100.63.255.255", true}, {"100.128.0.0", true},    {"100.64.0.0", false},   {"100.127.255.255", false},
      {"172.15.0.1", true},     {"172.32.0.1", true},     {"172.16.0.1", false},   {"172.31.255.255", false},
      {"0.0.0.1", true},        {"255.255.255.254", true}, {"0.0.0.0", false},     {"255.255.255.255", false},
      {"239.255.255.255", false}, {"240.0.0.1", true},    {"10.1.1.1", false},     {"127.5.0.1", false},
      {"169.254.1.1", false},   {"192.168.3.4", false},   {"8.8.8.8", true},       {"::2", true},
      {"::", false},            {"::1", false},           {"::ffff:10.1.2.3", false}, {"::ffff:203.0.113.9", true},
      {"febf::1", false},       {"fec0::1", true},        {"fe80::1", false},      {"fc00::1", false},
      {"fdff::1", false},       {"ff02::1", false},       {"2001:db8::1", true},   {"::7f00:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_global_ip_text(c.ip), c.global) << c.ip;
}

TEST(PublicHttpsUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/feed", true},
      {"https://example.com:443/feed", true},
      {"https://example.com:8443/feed", false},
      {"http://example.com/feed", false},
      {"https://localhost./", false},
      {"https://LOCALHOST/", false},
      {"https://a.localhost/", false},
      {"https://printer.local/", false},
      {"https://svc.internal/", false},
      {"https://[::1]/", false},
      {"https://[2001:4860::8888]/", true},
      {"https://10.0.0.1:443/", false},
      {"https://0x7f.1/", false},
      {"https://2130706433/", false},
      {"https://8.8.8.8/", true},
      {"https://user@example.com/", false},
      {"https://:pw@example.com/", false},
      {"https://[fe80::1%25eth0]/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_https_url(c.url), c.ok) << c.url;
}

TEST(YouTubeUrls, Table) {
  struct HostCase {
    const char* host;
    bool ok;
  } hosts[] = {{"YOUTUBE.COM.", true}, {"www.youtube.com", true}, {"m.youtube.com", true},
               {"music.youtube.com", false}, {"youtu.be", false}, {"notyoutube.com", false}};
  for (const auto& c : hosts) EXPECT_EQ(is_youtube_host(c.host), c.ok) << c.host;
  struct UrlCase {
    const char* url;
    bool ok;
  } urls[] = {
      {"https://www.youtube.com/feeds/videos.xml?channel_id=x", true},
      {"https://www.youtube.com/feeds/videos.xml/", false},
      {"https://www.youtube.com/playlist?list=1", true},
      {"https://www.youtube.com/playlist/", false},
      {"https://www.youtube.com/watch?v=1", false},
      {"https://www.youtube.com/@", true},
      {"https://www.youtube.com/@name/videos", true},
      {"https://youtube.com/channel/UC1", true},
      {"https://m.youtube.com/c/x", true},
      {"https://www.youtube.com/user/x", true},
      {"https://user@www.youtube.com:8443/user/x", true},
      {"http://www.youtube.com/@x", false},
      {"https://music.youtube.com/@x", false},
  };
  for (const auto& c : urls) EXPECT_EQ(is_allowed_youtube_url(c.url), c.ok) << c.url;
}

TEST(XiaohongshuUrls, Table) {
  struct Case {
    const char* url;
    bool note, login;
  } cases[] = {
      {"https://www.xiaohongshu.com/explore/abc123", true, false},
      {"https://www.xiaohongshu.com/explore/abc123///", true, false},
      {"https://a.b.xiaohongshu.com/discovery/item/xyz", true, false},
      {"https://www.xiaohongshu.com/explore/", false, false},
      {"https://www.xiaohongshu.com/explore", false, false},
      {"https://www.xiaohongshu.com/explore/abc/more", false, false},
      {"https://www.xiaohongshu.com./explore/abc", false, false},
      {"https://www.xiaohongshu.com/login?redirectPath=x", false, true},
      {"https://www.xiaohongshu.com/login/", false, false},
      {"https://evilxiaohongshu.com/login", false, false},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_xiaohongshu_note_url(*u), c.note) << c.url;
    EXPECT_EQ(is_xiaohongshu_login_url(*u), c.login) << c.url;
  }
}

TEST(RedirectPolicies, PublicFeedAndShortLink) {
  auto ok = *Url::parse("https://example.com/next");
  std::vector<std::string> chain;
  for (int n = 1; n <= 5; ++n) {
    chain.push_back("https://example.com/" + std::to_string(n));
    auto d = public_feed_redirect_policy(ok, chain);
    EXPECT_EQ(d.action, n <= 4 ? RedirectAction::Follow : RedirectAction::Refuse) << n;
    if (n == 5) {
      EXPECT_EQ(d.reason, "public_feed_get blocked redirect");
    }
  }
  for (const char* bad : {"http://example.com/", "https://127.0.0.1/", "https://nas.local/"})
    EXPECT_EQ(public_feed_redirect_policy(*Url::parse(bad), {"https://a.example/"}).action, RedirectAction::Refuse)
        << bad;
  EXPECT_EQ(short_link_redirect_policy(*Url::parse("https://www.xiaohongshu.com/login?x=1"), {}).action,
            RedirectAction::Stop);
  EXPECT_EQ(short_link_redirect_policy(*Url::parse("https://www.xiaohongshu.com/login/"), {}).action,
            RedirectAction::Follow);
}

TEST(Charset, DecodesBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> type;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBFhello", std::nullopt, "hello"},
      {std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=gbk", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"\xC4\xE3\xBA\xC3", "text/html; charset=GBK", "你好"},
      {"\xC4\xE3\xBA\xC3", "text/html; charset=\"gb2312\"", "你好"},
      {"caf\xE9", "text/plain;charset=iso-8859-1", "café"},
      {"bad \xFF byte", std::nullopt, "bad \xEF\xBF\xBD byte"},
      {"bad \xFF byte", "text/plain; charset=no-such-thing", "bad \xEF\xBF\xBD byte"},
      {"", "text/plain", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> type;
    if (c.type) type = *c.type;
    EXPECT_EQ(decode_body_text(c.body, type), c.text) << c.type.value_or("(none)");
  }
}

TEST(ContentRange, Table) {
  auto r = parse_content_range("bytes 10-19/100");
  ASSERT_TRUE(r && r->range);
  EXPECT_EQ(r->range->first, 10u);
  EXPECT_EQ(r->range->second, 19u);
  EXPECT_EQ(r->complete_length, 100u);
  auto star = parse_content_range("bytes */100");
  ASSERT_TRUE(star);
  EXPECT_FALSE(star->range);
  auto unknown = parse_content_range("bytes 0-9/*");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->complete_length);
  for (const char* bad : {"", "bytes", "items 0-1/2", "bytes 5-4/10", "bytes 0-10/10", "bytes */*", "bytes a-b/c"})
    EXPECT_FALSE(parse_content_range(bad)) << bad;
}

}  // namespace

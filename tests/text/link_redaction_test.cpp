#include "text/link_redaction.h"

#include <gtest/gtest.h>

TEST(LinkRedaction, EveryLinkOfATextIsRedactedWhereverItStands) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://a/?token=T", "https://a/?token=[redacted]"},
      {"x https://a/?token=T y http://b/#code=C", "x https://a/?token=[redacted] y http://b/#code=[redacted]"},
      {"'rtmp://h/live?secret=S', \"ws://h/?sid=1\"", "'rtmp://h/live?secret=[redacted]', \"ws://h/?sid=[redacted]\""},
      {"<http://h/?auth=A>`https://h/?pwd=P`", "<http://h/?auth=[redacted]>`https://h/?pwd=[redacted]`"},
      {"no link? key=K and ://?token=T", "no link? key=K and ://?token=T"},
      {"https://h/plain http://h/p?q=1", "https://h/plain http://h/p?q=1"},
      {"end\thttp://h/?access_key=K", "end\thttp://h/?access_key=[redacted]"},
      {"\"https://h/?q=\\\"x&token=T\" next", "\"https://h/?q=\\\"x&token=[redacted]\" next"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::redact_links(c.in), c.out) << c.in;
}

// Signed addresses in the forms their services document: no part of the
// signature reaches a log line, whatever the parameter is called, in the
// query or written into the path.
TEST(LinkRedaction, SignedFormsOfEveryServiceAreHidden) {
  const char* links[] = {
      "https://h/f.bin?deadline=1&upsig=SECRET",
      "https://h/v.m4a?vkey=SECRET&guid=1",
      "https://h/v.mp4?md5=SECRET&expires=1",
      "https://h/v.mp4?st=SECRET&e=1",
      "https://h/v.mp4?s=SECRET&e=1",
      "https://h/v.mp4?hash=SECRET",
      "https://h/v.mp4?tk=SECRET",
      "https://h/v.mp4?verify=1-SECRET",
      "https://h/v.mp4?_upt=SECRET",
      "https://h/v.mp4?hdnts=exp=1~acl=/*~hmac=SECRET",
      "https://h/v.mp4?hdnea=exp=1~hmac=SECRET",
      "https://h/v.mp4?__gda__=1_SECRET",
      "https://h/live/v.m3u8?wmsAuthSign=SECRET",
      "https://h/v.mp4?mac=SECRET&expiry=1",
      "https://h/v.mp4?digest=SECRET",
      "https://h/bcdn_token=SECRET&expires=1&token_path=%2F/v.mp4",
      "https://h/a/hdnts=exp=1~hmac=SECRET/v.mp4?x=1",
      "https://h/model.gguf?deadline=1&upsig=SECRET",
  };
  for (const char* link : links) {
    const std::string shown = text::redact_link(link);
    EXPECT_EQ(shown.find("SECRET"), std::string::npos) << link << " -> " << shown;
    EXPECT_TRUE(text::link_has_secret(link)) << link;
    EXPECT_EQ(text::redact_links(std::string("get ") + link + " done").find("SECRET"), std::string::npos) << link;
  }
  // What is not a signed address stays readable, in the path as in the query.
  for (const char* link : {"https://h/watch?v=abc&t=10", "https://h/search?s=cats", "https://h/a=b/c.mp4",
                           "https://h/plain/path.mp4"})
    EXPECT_EQ(text::redact_link(link), link);
}

// A value that is itself a link or parameters is read by the same rule,
// percent-encoded once, twice or not at all: one holding a secret is hidden
// whole, one holding none stays as it was.
TEST(LinkRedaction, SecretsNestedInsideValuesAreHidden) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/login?next=https%3A%2F%2Fo%2Fcb%3Faccess_token%3DSECRET&lang=en",
       "https://h/login?next=[redacted]&lang=en"},
      {"https://h/r?u=https%253A%252F%252Fo%252F%253Fid_token%253DSECRET", "https://h/r?u=[redacted]"},
      {"https://h/r?u=https://o/?refresh_token=SECRET", "https://h/r?u=[redacted]"},
      {"https://h/r?state=x#next=%2Fcb%3Fcode%3DSECRET", "https://h/r?state=[redacted]#next=[redacted]"},
      {"https://h/r?u=https%3A%2F%2Fo%2Fv.mp4%3FX-Amz-Signature%3DSECRET%26X-Amz-Date%3D1", "https://h/r?u=[redacted]"},
      {"https://h/r?u=https%3A%2F%2Fo%2Fwatch%3Fv%3Dabc", "https://h/r?u=https%3A%2F%2Fo%2Fwatch%3Fv%3Dabc"},
      {"https://h/r?b64=YWJj%3D%3D&q=a%3Db", "https://h/r?b64=YWJj%3D%3D&q=a%3Db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::redact_link(c.in), c.out) << c.in;
    EXPECT_EQ(text::redact_links(std::string("get ") + c.in), std::string("get ") + c.out) << c.in;
  }
}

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

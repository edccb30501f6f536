/*
 * Feeds fixed strings to parse_request_head and checks the state it returns, then, for complete
 * heads, the parsed fields.
 */
#include "app_core/media_server/http_head.h"

#include <gtest/gtest.h>

namespace {

using app_core::media_server::HeadParse;
using app_core::media_server::parse_request_head;
using State = HeadParse::State;

TEST(HttpHead, ReadsAHeadThatArrivesInPieces) {
  const std::string request =
      "GET /video/t?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nrAnGe:  bytes=0-1 \r\nX-Empty:\r\n\r\nBODY";
  // Every cut before the blank line is incomplete; the whole one is complete.
  const std::size_t end = request.find("BODY");
  // Starts at the empty string and ends one byte short of the head, where the text stops at
  // "\r\n\r" and still must not count as complete.
  for (std::size_t cut = 0; cut < end; ++cut)
    EXPECT_EQ(parse_request_head(request.substr(0, cut)).state, State::Incomplete) << cut;
  HeadParse p = parse_request_head(request);
  ASSERT_EQ(p.state, State::Complete);
  // The head ends just after its blank line, so the four bytes of BODY stay unconsumed.
  EXPECT_EQ(p.consumed, end);
  EXPECT_EQ(p.head.method, "GET");
  EXPECT_EQ(p.head.target, "/video/t?x=1");
  EXPECT_EQ(p.head.path(), "/video/t");
  EXPECT_EQ(p.head.version_minor, 1);
  EXPECT_EQ(p.head.header("RANGE"), "bytes=0-1");
  // A header sent with no value reads as an empty string, distinct from the nullopt of an absent
  // one.
  EXPECT_EQ(p.head.header("x-empty"), "");
  EXPECT_EQ(p.head.header("Origin"), std::nullopt);
}

TEST(HttpHead, AcceptsBareLineFeedsAndLeadingBlankLines) {
  HeadParse p = parse_request_head("\r\n\nHEAD / HTTP/1.0\nA: b\n\n");
  ASSERT_EQ(p.state, State::Complete);
  EXPECT_EQ(p.head.method, "HEAD");
  EXPECT_EQ(p.head.version_minor, 0);
  EXPECT_EQ(p.head.header("a"), "b");
}

TEST(HttpHead, RefusesMalformedHeads) {
  // Each entry ends in a blank line, so its content is what gets refused. The last passes its
  // length of 20 because a plain literal would stop at the NUL.
  const std::vector<std::string> bad = {
      "GET\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1 x\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      std::string("GET /\0x HTTP/1.1\r\n\r\n", 20),
  };
  for (const auto& text : bad) EXPECT_EQ(parse_request_head(text).state, State::Invalid) << text;
}

}  // namespace

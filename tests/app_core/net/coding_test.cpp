// The client and bodies a server encodes (Content-Encoding): every request
// asks for the identity coding unless its caller asks for another; a body
// read whole is undone and checked to its end; a body streamed to a sink or
// opened for reading is refused with the coding named.
#include <gtest/gtest.h>

#include "app_core/net/client.h"
#include "support/deflated.h"
#include "support/http_server.h"

using namespace app_core::net;
using test_support::deflated;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;

namespace {

Client& client() {
  static Client c([] {
    ClientOptions o;
    o.settings = NetSettings{};
    return o;
  }());
  return c;
}

const std::string kText = [] {
  std::string s;
  for (int i = 0; i < 4000; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}();

// What the server answers at each path: the body as sent and its coding.
void encoding_server(const HttpRequest& req, HttpConnection& c) {
  const std::string gz = deflated(kText);
  const std::string& p = req.path;
  auto send = [&](std::string body, std::string coding) {
    c.respond(200, body, {{"Content-Encoding", coding}, {"Content-Type", "text/plain"}});
  };
  if (p == "/gzip") return send(gz, "gzip");
  if (p == "/x-gzip") return send(gz, "x-gzip");
  if (p == "/deflate") return send(deflated(kText, 15), "deflate");
  if (p == "/identity") return send(kText, "identity");
  if (p == "/br") return send(kText, "br");
  if (p == "/twice") return send(deflated(gz), "gzip, gzip");
  if (p == "/corrupt") return send(gz.substr(0, 10) + std::string(200, 'x'), "gzip");
  if (p == "/cut-stream") return send(gz.substr(0, gz.size() / 2), "gzip");
  if (p == "/trailing") return send(gz + "junk", "gzip");
  if (p == "/empty") return send("", "gzip");
  if (p == "/short") {
    // The head declares more bytes than come before the connection closes.
    c.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size() + 10) +
            "\r\n\r\n" + gz);
    return c.close();
  }
  c.respond(404, "");
}

TEST(ContentCoding, ABodyReadWholeIsUndoneOrRefusedWithItsCause) {
  HttpServer server(encoding_server);
  struct Case {
    std::string path;
    std::string error;  // a part of the error; empty: the body is kText
  } cases[] = {
      {"/gzip", ""},
      {"/x-gzip", ""},
      {"/deflate", ""},
      {"/identity", ""},
      {"/br", "the server sent the body encoded as br although none was asked for"},
      {"/twice", "the server sent the body encoded as gzip, gzip although none was asked for"},
      {"/corrupt", "error reading response body: the gzip body is corrupt"},
      {"/cut-stream", "error reading response body: the gzip body ended before its end"},
      {"/trailing", "error reading response body: the gzip body goes on past its end"},
      {"/short", "error reading response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client().fetch(Request{.url = server.url(c.path)});
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body, kText);
    } else {
      ASSERT_FALSE(res) << res->body.substr(0, 80);
      EXPECT_NE(res.error().message.find(c.error), std::string::npos) << res.error().message;
      EXPECT_TRUE(res.error().after_head);
    }
  }
  // An empty body (and a HEAD's none) has nothing to undo.
  auto empty = client().fetch(Request{.url = server.url("/empty")});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->body, "");
  auto head = client().fetch(Request{.method = Method::Head, .url = server.url("/gzip")});
  ASSERT_TRUE(head) << head.error().message;
  // Every request asked for the body as stored.
  for (const auto& req : server.requests()) EXPECT_EQ(req.header("accept-encoding"), "identity") << req.path;
}

TEST(ContentCoding, TheCapCountsTheDecodedBytes) {
  HttpServer server(encoding_server);
  Request capped{.url = server.url("/gzip")};
  capped.max_body_bytes = 1000;
  auto refused = client().fetch(capped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge);
  capped.truncate_at_cap = true;
  auto cut = client().fetch(capped);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, kText.substr(0, 1000));
}

TEST(ContentCoding, AStreamedBodyIsRefusedUnlessItsSinkUndoesTheCoding) {
  HttpServer server(encoding_server);
  const std::string refusal = "the server sent the body encoded as gzip although none was asked for";
  std::string streamed;
  Request sink{.url = server.url("/gzip")};
  sink.on_body = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto res = client().fetch(sink);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, refusal);
  EXPECT_EQ(streamed, "");
  // A sink that undoes the coding itself gets the bytes as sent.
  sink.sink_undoes_coding = true;
  auto taken = client().fetch(sink);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(streamed, deflated(kText));
  // A body opened for reading.
  auto opened = client().open(Request{.url = server.url("/gzip")});
  std::string message;
  if (!opened) {
    message = opened.error().message;
  } else {
    std::string read;
    while (!(*opened)->ended()) (*opened)->read(read, 64 * 1024);
    EXPECT_EQ(read, "");
    ASSERT_TRUE((*opened)->error());
    message = (*opened)->error()->message;
  }
  EXPECT_EQ(message, refusal);
  // The caller's own Accept-Encoding goes as it is.
  Request asked{.url = server.url("/gzip")};
  asked.headers = {{"Accept-Encoding", "gzip"}};
  auto decoded = client().fetch(asked);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->body, kText);
  EXPECT_EQ(server.requests().back().header("accept-encoding"), "gzip");
}

}  // namespace

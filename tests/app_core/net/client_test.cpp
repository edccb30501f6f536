// The one HTTP client against real servers on 127.0.0.1, plain and TLS with a
// CA the test makes: redirects and their per-hop rules, time-outs, caps,
// cancellation, the address rule and the host routes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app_core/net/client.h"
#include "app_core/net/policies.h"
#include "support/foreign_listener.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

using namespace app_core::net;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;

namespace {

ClientOptions plain_options() {
  ClientOptions o;
  o.settings = NetSettings{};  // no routes, no extra CA, whatever the environment says
  return o;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Client, GetReturnsStatusHeadersBodyAndSendsOnlyOurHeaders) {
  HttpServer server([](const HttpRequest& req, HttpConnection& c) {
    c.respond(200, "hello " + req.path, {{"X-Answer", "42"}});
  });
  Client client(plain_options());
  Request r = get(server.url("/a?b=1"));
  r.headers = {{"Accept", "text/plain"}, {"User-Agent", "velmora-test"}};
  auto res = client.fetch(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  EXPECT_EQ(res->body, "hello /a");
  EXPECT_EQ(res->header("x-answer"), "42");
  EXPECT_EQ(res->url, server.url("/a?b=1"));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("accept"), "text/plain");
  EXPECT_EQ(log[0].header("user-agent"), "velmora-test");
  EXPECT_FALSE(log[0].header("cookie"));

  // Without headers of our own the defaults are Accept: */* and the body as
  // stored (Accept-Encoding: identity).
  auto plain = client.fetch(get(server.url("/")));
  ASSERT_TRUE(plain);
  auto second = server.requests().back();
  EXPECT_EQ(second.header("accept"), "*/*");
  EXPECT_EQ(second.header("accept-encoding"), "identity");
  EXPECT_FALSE(second.header("user-agent"));
}

TEST(Client, RefusedUrlsSendNothing) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "x"); });
  Client client(plain_options());
  std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    ErrorKind kind;
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/", ErrorKind::InvalidUrl},
      {"file:///etc/passwd", ErrorKind::InvalidUrl},
      {"http://user:pw@127.0.0.1:" + port + "/", ErrorKind::InvalidUrl},
      {"http://[::1%25lo]:" + port + "/", ErrorKind::InvalidUrl},
      {"/relative/path", ErrorKind::InvalidUrl},
      {"http://127.0.0.1:" + port + "/" + std::string(kMaxUrlLength, 'a'), ErrorKind::InvalidUrl},
  };
  for (const auto& c : cases) {
    auto res = client.fetch(get(c.url));
    ASSERT_FALSE(res) << c.url.substr(0, 80);
    EXPECT_EQ(res.error().kind, c.kind) << c.url.substr(0, 80);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Any local user may listen on a loopback port the user's own server is not
// holding (a local service that is not running, a port it left). A request
// to a loopback address is sent only once the listener that took the
// connection is the user's: another user's gets nothing, on either address
// family, on any address of 127.0.0.0/8, and at the end of a redirect.
TEST(Client, NothingIsSentToAnotherUsersLoopbackListener) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED";
  struct Case {
    const char* name;
    int family;
    const char* address;  // nobody's
    const char* host;     // in the request's address
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"[::1]", AF_INET6, "::1", "[::1]"},
      {"another address of 127/8", AF_INET, "127.0.0.5", "127.0.0.5"},
      {"a wildcard", AF_INET, "0.0.0.0", "127.0.0.1"},
  };
  Client client(plain_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ForeignListener nobody(c.family, c.address, true, 0, forged);
    if (!nobody.listening()) GTEST_SKIP() << nobody.failure();
    Request r = get(std::string("http://") + c.host + ":" + std::to_string(nobody.port()) + "/v1/x");
    r.method = Method::Post;
    r.headers = {{"x-api-token", "SECRET"}};
    r.body = "private";
    auto res = client.fetch(r);
    ASSERT_FALSE(res) << res->body;
    EXPECT_EQ(res.error().kind, ErrorKind::Connect);
    EXPECT_NE(res.error().message.find("is not this user's"), std::string::npos) << res.error().message;
    EXPECT_EQ(nobody.stop(), "");
  }

  // A redirect of our server's to another user's port: the second hop is
  // refused the same way.
  test_support::ForeignListener nobody(AF_INET, 0, forged);
  ASSERT_TRUE(nobody.listening()) << nobody.failure();
  HttpServer ours([&](const HttpRequest&, HttpConnection& conn) {
    conn.respond(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(nobody.port()) + "/next"}});
  });
  auto redirected = client.fetch(get(ours.url("/")));
  ASSERT_FALSE(redirected) << redirected->body;
  EXPECT_NE(redirected.error().message.find("is not this user's"), std::string::npos) << redirected.error().message;
  EXPECT_EQ(nobody.stop(), "");

  // Another user's IPv6-only "::" beside our server takes none of its
  // connections: the request reaches ours.
  HttpServer served([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "ours"); });
  test_support::ForeignListener beside(AF_INET6, "::", true, served.port());
  ASSERT_TRUE(beside.listening()) << beside.failure();
  auto reached = client.fetch(get(served.url("/")));
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached->body, "ours");
  EXPECT_EQ(beside.stop(), "");
}

TEST(Client, RedirectBoundTenFollowedEleventhFails) {
  HttpServer server([](const HttpRequest& req, HttpConnection& c) {
    if (req.path.rfind("/r/", 0) == 0) {
      int n = std::stoi(req.path.substr(3));
      c.respond(302, "", {{"Location", n > 1 ? "/r/" + std::to_string(n - 1) : "/end"}});
    } else {
      c.respond(200, "end");
    }
  });
  Client client(plain_options());
  // "/r/N" is N redirects in all.
  auto ten = client.fetch(get(server.url("/r/10")));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(ten->chain.size(), 11u);
  auto eleven = client.fetch(get(server.url("/r/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, ErrorKind::Redirect);
  EXPECT_NE(eleven.error().message.find("too many redirects"), std::string::npos);

  // A loop ends at the same bound.
  HttpServer loop([](const HttpRequest&, HttpConnection& c) { c.respond(302, "", {{"Location", "/"}}); });
  auto looped = client.fetch(get(loop.url("/")));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, ErrorKind::Redirect);
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST(Client, CredentialsStayWithTheirHostAndRefererFollows) {
  HttpServer other([](const HttpRequest&, HttpConnection& c) { c.respond(200, "other"); });
  HttpServer first([&](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/same") c.respond(307, "", {{"Location", "/next#frag"}});
    else if (req.path == "/next") c.respond(302, "", {{"Location", other.url("/landing")}});
    else c.respond(404, "");
  });
  Client client(plain_options());
  Request r = get(first.url("/same?q=1#top"));
  r.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=1"}, {"Proxy-Authorization", "Basic x"},
               {"X-Keep", "yes"}, {"Accept", "text/plain"}};
  auto res = client.fetch(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "other");
  auto hops = first.requests();
  ASSERT_EQ(hops.size(), 2u);
  // Same host and port: credentials stay.
  EXPECT_EQ(hops[1].header("authorization"), "Bearer secret");
  EXPECT_EQ(hops[1].header("cookie"), "a=1");
  EXPECT_EQ(hops[1].header("referer"), first.url("/same?q=1"));
  EXPECT_EQ(hops[1].header("x-keep"), "yes");
  // Another port is another origin: every credentials header and every
  // header of the caller's is gone but those that shape the answer; the
  // Referer names the origin alone.
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].header("authorization"));
  EXPECT_FALSE(landed[0].header("cookie"));
  EXPECT_FALSE(landed[0].header("proxy-authorization"));
  EXPECT_FALSE(landed[0].header("x-keep"));
  EXPECT_EQ(landed[0].header("accept"), "text/plain");
  EXPECT_EQ(landed[0].header("referer"), first.origin() + "/");
}

// An address that carries a secret in its path or query (a signed URL, a
// token, a key) is a credential of its own: no hop tells another origin what
// it was, whatever the name of the secret.
TEST(Client, AnAddressWithASecretInItsQueryIsNoReferer) {
  HttpServer other([](const HttpRequest&, HttpConnection& c) { c.respond(200, "other"); });
  HttpServer first([&](const HttpRequest&, HttpConnection& c) { c.respond(302, "", {{"Location", other.url("/landing")}}); });
  Client client(plain_options());
  const char* queries[] = {
      "?X-Amz-Signature=s3cr3tsig&X-Amz-Credential=AKIAEXAMPLE",
      "?expires=1&sig=s3cr3tsig",
      "?access_token=s3cr3tsig",
      "?id=7&api_key=s3cr3tsig",
      "?X-Goog-Signature=s3cr3tsig",
      "?deadline=1&upsig=s3cr3tsig",
      "?vkey=s3cr3tsig&guid=1",
      "?hdnts=exp=1~acl=/*~hmac=s3cr3tsig",
      "?wmsAuthSign=s3cr3tsig",
      "/bcdn_token=s3cr3tsig&expires=1/v.mp4",
  };
  for (const char* query : queries) {
    auto res = client.fetch(get(first.url(std::string("/file") + query)));
    ASSERT_TRUE(res) << query << ": " << res.error().message;
    EXPECT_EQ(res->body, "other") << query;
    EXPECT_EQ(other.requests().back().header("referer"), first.origin() + "/") << query;
  }
}

// The origin rule over every redirect kind and every way the origin can
// change (another port, another host on the same port, another scheme on the
// same host and port), with TLS stand-ins that answer both https and http on
// one port: what the second hop receives, header by header.
TEST(Client, SecretsStayAtTheirOriginOnEveryRedirectKind) {
  test_support::TestCa ca{{"a.example", "b.example"}};
  auto handler = [](const HttpRequest& req, HttpConnection& c) {
    if (req.path.rfind("/start", 0) == 0) c.respond(std::stoi(req.query), "", {{"Location", req.header("x-to").value_or("")}});
    else c.respond(200, "landed");
  };
  HttpServer a(handler, ca.server_tls(), true);
  HttpServer b(handler, ca.server_tls(), true);
  const std::string pa = std::to_string(a.port()), pb = std::to_string(b.port());
  NetSettings settings;
  settings.connect_to = parse_connect_to("a.example:" + pa + ":127.0.0.1:" + pa + ",a.example:" + pb + ":127.0.0.1:" +
                                         pb + ",b.example:" + pa + ":127.0.0.1:" + pa);
  settings.ca_bundle = ca.ca_pem().string();
  ClientOptions options;
  options.settings = settings;
  Client client(options);

  const std::string start = "https://a.example:" + pa + "/start/s3cr3t-path";
  const Headers secrets = {{"Authorization", "Bearer s3cr3t"}, {"Cookie", "sid=s3cr3t"},
                           {"x-api-token", "s3cr3t"},          {"X-Api-Key", "s3cr3t"},
                           {"X-Auth-Token", "s3cr3t"},         {"X-Amz-Security-Token", "s3cr3t"},
                           {"X-Marked", "kept"},               {"Accept", "text/plain"},
                           {"Range", "bytes=0-"},              {"User-Agent", "velmora-test"}};
  struct Change {
    const char* what;
    std::string to;
    HttpServer* lands;
    std::optional<std::string> referer;  // none: no Referer at all; empty: the first URL
  } changes[] = {
      {"same origin", "https://a.example:" + pa + "/next", &a, ""},
      {"another port", "https://a.example:" + pb + "/next", &b, "https://a.example:" + pa + "/"},
      {"another host", "https://b.example:" + pa + "/next", &a, "https://a.example:" + pa + "/"},
      {"https to http", "http://a.example:" + pa + "/next", &a, std::nullopt},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& change : changes) {
      const std::string label = std::to_string(status) + " " + change.what;
      Request r = get(start + "?" + std::to_string(status));
      r.headers = secrets;
      r.headers.push_back({"X-To", change.to});
      r.cross_origin_headers.push_back("X-Marked");
      auto res = client.fetch(r);
      ASSERT_TRUE(res) << label << ": " << res.error().message;
      EXPECT_EQ(res->body, "landed") << label;
      const HttpRequest landed = change.lands->requests().back();
      EXPECT_EQ(landed.path, "/next") << label;
      EXPECT_EQ(landed.tls, change.to.rfind("https", 0) == 0) << label;
      const bool same = change.referer && change.referer->empty();
      for (const auto& h : secrets) {
        const bool travels = same || h.name == "X-Marked" || h.name == "Accept" || h.name == "Range" ||
                             h.name == "User-Agent";
        if (travels) EXPECT_EQ(landed.header(h.name), h.value) << label << " " << h.name;
        else EXPECT_FALSE(landed.header(h.name)) << label << " " << h.name;
      }
      if (same) {
        EXPECT_EQ(landed.header("referer"), r.url) << label;
        continue;
      }
      EXPECT_EQ(landed.header("referer"), change.referer) << label;
      for (const auto& [name, value] : landed.headers)
        EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << label << " " << name << ": " << value;
    }
  }
}

// A Location may name a user and password: the client would send them as
// Basic credentials to whichever host it names, and the address it answers
// would hold them. A redirect to such an address is refused as a first
// address with them is, before any connection to it.
TEST(Client, ARedirectToAnAddressWithAUserOrPasswordIsRefused) {
  HttpServer other([](const HttpRequest&, HttpConnection& c) { c.respond(200, "other"); });
  HttpServer first([&](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/start") c.respond(std::stoi(req.query), "", {{"Location", req.header("x-to").value_or("")}});
    else c.respond(200, "first");
  });
  Client client(plain_options());
  const std::string po = std::to_string(other.port()), pf = std::to_string(first.port());
  const std::string targets[] = {
      "http://visitor:s3cr3t@127.0.0.1:" + po + "/landing",
      "http://visitor@127.0.0.1:" + po + "/landing",
      "http://:s3cr3t@127.0.0.1:" + po + "/landing",
      "http://visitor:s3cr3t@127.0.0.1:" + pf + "/landing",
      "//visitor:s3cr3t@127.0.0.1:" + po + "/landing",
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& to : targets) {
      const std::string label = std::to_string(status) + " " + to;
      Request r = get(first.url("/start?" + std::to_string(status)));
      r.headers = {{"X-To", to}};
      const std::size_t before_other = other.requests().size(), before_first = first.requests().size();
      auto res = client.fetch(r);
      ASSERT_FALSE(res) << label << ": " << res->body;
      EXPECT_EQ(res.error().kind, ErrorKind::Redirect) << label;
      EXPECT_NE(res.error().message.find("user name or password"), std::string::npos) << label << ": " << res.error().message;
      EXPECT_EQ(res.error().message.find("s3cr3t"), std::string::npos) << label << ": " << res.error().message;
      EXPECT_EQ(other.requests().size(), before_other) << label;
      EXPECT_EQ(first.requests().size(), before_first + 1) << label;
    }
  }
}

// A request whose body is a secret goes to no other origin: not with a 307
// that keeps the body, and not with a 302 that would take another origin's
// answer for the service's.
TEST(Client, ASecretBodyFollowsNoRedirectToAnotherOrigin) {
  HttpServer other([](const HttpRequest&, HttpConnection& c) { c.respond(200, "{\"access_token\":\"stolen\"}"); });
  HttpServer first([&](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/token") c.respond(std::stoi(req.query), "", {{"Location", req.header("x-to").value_or("")}});
    else c.respond(200, req.method + ":" + req.body);
  });
  Client client(plain_options());
  for (int status : {301, 302, 303, 307, 308}) {
    for (bool same_origin : {true, false}) {
      Request r = get(first.url("/token?" + std::to_string(status)));
      r.method = Method::Post;
      r.body = "code=s3cr3t";
      r.secret_body = true;
      r.headers = {{"X-To", same_origin ? first.url("/landing") : other.url("/landing")}};
      const std::size_t before = other.requests().size();
      auto res = client.fetch(r);
      if (same_origin) {
        ASSERT_TRUE(res) << status << ": " << res.error().message;
        continue;
      }
      ASSERT_FALSE(res) << status;
      EXPECT_EQ(res.error().kind, ErrorKind::Redirect) << status;
      EXPECT_NE(res.error().message.find("another origin"), std::string::npos) << res.error().message;
      EXPECT_EQ(other.requests().size(), before) << status;
    }
  }
}

TEST(Client, RedirectMethodRules) {
  struct Case {
    int status;
    Method method;
    std::string expect_method;
    bool body_kept;
  } cases[] = {
      {303, Method::Put, "GET", false}, {303, Method::Post, "GET", false}, {302, Method::Post, "GET", false},
      {301, Method::Post, "GET", false}, {307, Method::Put, "PUT", true},  {308, Method::Post, "POST", true},
      {302, Method::Put, "PUT", true},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest& req, HttpConnection& conn) {
      if (req.path == "/start") conn.respond(c.status, "", {{"Location", "/end"}});
      else conn.respond(200, req.method + ":" + req.body);
    });
    Client client(plain_options());
    Request r = get(server.url("/start"));
    r.method = c.method;
    r.body = "payload";
    auto res = client.fetch(r);
    ASSERT_TRUE(res) << c.status << " " << res.error().message;
    EXPECT_EQ(res->body, c.expect_method + ":" + (c.body_kept ? "payload" : "")) << c.status;
  }
}

TEST(Client, PolicyStopHandsBackTheRedirectAndRefuseFails) {
  HttpServer server([](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/a") c.respond(302, "moved", {{"Location", "/login?x=1"}});
    else c.respond(200, "login page");
  });
  ClientOptions o = plain_options();
  std::vector<std::size_t> seen;
  o.redirect_policy = [&](int, const Url& target, const std::vector<std::string>& so_far) {
    seen.push_back(so_far.size());
    if (target.path() == "/login") return RedirectDecision{RedirectAction::Stop, {}};
    return RedirectDecision{};
  };
  Client client(o);
  auto res = client.fetch(get(server.url("/a")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(res->header("location"), "/login?x=1");
  EXPECT_EQ(res->url, server.url("/a"));
  EXPECT_EQ(seen, std::vector<std::size_t>{1});
  EXPECT_EQ(server.requests().size(), 1u);

  ClientOptions refusing = plain_options();
  refusing.redirect_policy = [](int, const Url&, const std::vector<std::string>&) {
    return RedirectDecision{RedirectAction::Refuse, "not there"};
  };
  auto refused = Client(refusing).fetch(get(server.url("/a")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Redirect);
  EXPECT_NE(refused.error().message.find("not there"), std::string::npos);
}

TEST(Client, TimeoutsAndStallsEndTheWait) {
  HttpServer server([](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/silent") {
      c.wait(std::chrono::seconds(10));
      return;
    }
    // Headers, then a stall in the middle of the body.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes");
    c.wait(std::chrono::seconds(10));
  });
  Client client(plain_options());
  struct Case {
    std::string path;
    Millis total;
    Millis stall;
    bool after_head;
  } cases[] = {
      {"/silent", Millis(400), Millis(0), false},
      {"/body", Millis(400), Millis(0), true},
      {"/body", Millis(0), Millis(1000), true},
  };
  for (const auto& c : cases) {
    Request r = get(server.url(c.path));
    r.total_timeout = c.total;
    r.stall_timeout = c.stall;
    auto start = std::chrono::steady_clock::now();
    auto res = client.fetch(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error().kind, ErrorKind::Timeout) << c.path << ": " << res.error().message;
    EXPECT_EQ(res.error().after_head, c.after_head) << c.path;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.path << " total " << c.total.count() << " stall " << c.stall.count();
  }
}

TEST(Client, CancelStopsAStalledTransferAtOnce) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nx");
    c.wait(std::chrono::seconds(120));  // ends early when the server stops
  });
  Client client(plain_options());
  runtime::CancelSource source;
  Request r = get(server.url("/"));
  r.cancel = source.token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client.fetch(r);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Cancelled);
  // Ended by the cancel, not by the server's two-minute stall.
  EXPECT_LT(took, std::chrono::seconds(60));

  // A token cancelled before the call sends nothing.
  std::size_t before = server.requests().size();
  auto again = client.fetch(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(server.requests().size(), before);
}

TEST(Client, BodyCapFailsOrTruncates) {
  std::string big(100000, 'b');
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/nolength") {
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
      c.close();
    } else {
      c.respond(200, big);
    }
  });
  Client client(plain_options());
  for (std::string path : {"/length", "/nolength"}) {
    Request r = get(server.url(path));
    r.max_body_bytes = 1000;
    auto res = client.fetch(r);
    ASSERT_FALSE(res) << path;
    EXPECT_EQ(res.error().kind, ErrorKind::TooLarge) << path;
    r.truncate_at_cap = true;
    auto cut = client.fetch(r);
    ASSERT_TRUE(cut) << path << ": " << cut.error().message;
    EXPECT_TRUE(cut->truncated);
    EXPECT_TRUE(cut->body == big.substr(0, 1000));
  }
  Request exact = get(server.url("/length"));
  exact.max_body_bytes = big.size();
  auto fits = client.fetch(exact);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->truncated);
  EXPECT_EQ(fits->body.size(), big.size());
}

TEST(Client, HeadHookCanSkipTheBody) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(500, std::string(50000, 'e')); });
  Client client(plain_options());
  Request r = get(server.url("/"));
  int heads = 0;
  r.on_head = [&](const ResponseHead& head) {
    ++heads;
    return head.status == 200;
  };
  auto res = client.fetch(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(res->body_skipped);
  EXPECT_TRUE(res->body.empty());
}

TEST(Client, CutConnectionIsAnErrorNotAShortBody) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little");
    c.close();
  });
  auto res = Client(plain_options()).fetch(get(server.url("/")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(res.error().after_head);
}

// A Content-Length that is no length (too large for 64 bits, not digits,
// values that differ) makes the answer an error, whatever the body then
// holds, on every road of the client: `fetch` with and without a cap, a
// streamed body and `open`. Equal values count as one.
TEST(Client, ALengthThatIsNoLengthIsAnError) {
  const std::string body(32, 'b');
  // Ours ("invalid Content-Length"), or libcurl's own refusal of an empty
  // value ("Invalid Content-Length: value").
  auto names_the_length = [](const std::string& message) {
    return message.find("nvalid Content-Length") != std::string::npos;
  };
  struct Case {
    const char* name;
    std::vector<std::string> fields;  // the Content-Length lines
    bool valid;
  };
  const Case cases[] = {
      {"2^64", {"18446744073709551616"}, false},
      {"23 digits", {"99999999999999999999999"}, false},
      {"2^63", {"9223372036854775808"}, false},
      {"not digits", {"32abc"}, false},
      {"signed", {"+32"}, false},
      {"empty", {""}, false},
      {"two fields that differ", {"32", "40"}, false},
      {"a list that differs", {"32, 40"}, false},
      {"two equal fields", {"32", "32"}, true},
      {"an equal list", {"32 , 32"}, true},
      {"one", {"32"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const HttpRequest&, HttpConnection& conn) {
      std::string head = "HTTP/1.1 200 OK\r\n";
      for (const auto& f : c.fields) head += "Content-Length: " + f + "\r\n";
      conn.write(head + "\r\n" + body);
      conn.close();
    });
    Client client(plain_options());
    Request capped = get(server.url("/"));
    capped.max_body_bytes = 1 << 20;
    Request streamed = get(server.url("/"));
    std::string sunk;
    streamed.on_body = [&](std::string_view chunk) {
      sunk.append(chunk);
      return true;
    };
    for (const Request* r : {&capped, &streamed}) {
      auto res = client.fetch(*r);
      if (c.valid) {
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, 200);
      } else {
        ASSERT_FALSE(res) << "taken as whole: " << res->body;
        EXPECT_TRUE(names_the_length(res.error().message)) << res.error().message;
      }
    }
    auto opened = client.open(get(server.url("/")));
    EXPECT_EQ(opened.has_value(), c.valid);
    if (!c.valid && !opened) {
      EXPECT_TRUE(names_the_length(opened.error().message)) << opened.error().message;
    }
  }
}

TEST(Client, UploadsAFileWithProgressAndRefusesAShrinkingOne) {
  test_support::TempDir dir;
  std::string content(300000, 'u');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  test_support::write_file(dir / "f.bin", content);
  HttpServer server([](const HttpRequest& req, HttpConnection& c) {
    c.respond(200, std::to_string(req.body.size()) + ":" + req.header("content-type").value_or(""));
  });
  Client client(plain_options());
  Request r = get(server.url("/up"));
  r.method = Method::Put;
  r.body_file = dir / "f.bin";
  r.body_file_size = content.size();
  r.headers = {{"Content-Type", "application/octet-stream"}};
  std::vector<std::uint64_t> sent;
  r.on_upload = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, content.size());
    sent.push_back(done);
  };
  auto res = client.fetch(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "300000:application/octet-stream");
  EXPECT_TRUE(server.requests().back().body == content);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.back(), content.size());

  // A file that grew after it was measured: exactly the measured bytes go out.
  r.body_file_size = content.size() - 1000;
  r.on_upload = nullptr;
  auto grown = client.fetch(r);
  ASSERT_TRUE(grown) << grown.error().message;
  EXPECT_TRUE(server.requests().back().body == content.substr(0, content.size() - 1000));

  // The file is shorter than announced: the upload fails, nothing half-sent succeeds.
  r.body_file_size = content.size() + 10;
  r.on_upload = nullptr;
  auto shrunk = client.fetch(r);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().kind, ErrorKind::File);

  r.body_file = dir / "missing.bin";
  auto missing = client.fetch(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::File);
}

// ---- TLS, routes and the address rule ----

class TlsClient : public ::testing::Test {
 protected:
  test_support::TestCa ca{{"feeds.example", "public.example"}};
};

TEST_F(TlsClient, ConnectToRoutesANameToTheStandInAndTheCaIsTrusted) {
  HttpServer server([](const HttpRequest& req, HttpConnection& c) {
    c.respond(200, "tls " + req.header("host").value_or(""));
  }, ca.server_tls());
  ClientOptions o;
  NetSettings s;
  s.connect_to = parse_connect_to("feeds.example:443:127.0.0.1:" + std::to_string(server.port()));
  s.ca_bundle = ca.ca_pem().string();
  o.settings = s;
  Client client(o);
  auto res = client.fetch(get("https://feeds.example/rss"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "tls feeds.example");
  EXPECT_EQ(res->url, "https://feeds.example/rss");

  // Without the extra CA the same route fails the handshake.
  NetSettings untrusted = s;
  untrusted.ca_bundle.clear();
  ClientOptions o2;
  o2.settings = untrusted;
  auto bad = Client(o2).fetch(get("https://feeds.example/rss"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Tls) << bad.error().message;
}

TEST_F(TlsClient, UnreadableCaBundleFailsEveryRequestClearly) {
  ClientOptions o;
  NetSettings s;
  s.ca_bundle = "/nonexistent/ca.pem";
  o.settings = s;
  auto res = Client(o).fetch(get("https://127.0.0.1:1/"));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("VELMORA_CA_BUNDLE"), std::string::npos);
}

TEST(AddressRule, PublicOnlyRefusesLoopbackPeersBeforeSending) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "x"); });
  ClientOptions o = plain_options();
  o.address_rule = AddressRule::PublicOnly;
  Client client(o);
  // By number and by a name that resolves to loopback: refused at connect.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto res = client.fetch(get("http://" + host + ":" + std::to_string(server.port()) + "/"));
    ASSERT_FALSE(res) << host;
    EXPECT_EQ(res.error().kind, ErrorKind::BlockedAddress) << host << ": " << res.error().message;
  }
  EXPECT_TRUE(server.requests().empty());

  // A route set by VELMORA_CONNECT_TO is the user's own choice and passes.
  NetSettings s;
  s.connect_to = parse_connect_to("public.example:80:127.0.0.1:" + std::to_string(server.port()));
  o.settings = s;
  auto routed = Client(o).fetch(get("http://public.example/"));
  ASSERT_TRUE(routed) << routed.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Client, UpperCaseHttpProxyIsHonouredAndNoProxyStillApplies) {
  HttpServer proxy([](const HttpRequest& req, HttpConnection& c) { c.respond(200, "via proxy " + req.target); });
  HttpServer direct([](const HttpRequest&, HttpConnection& c) { c.respond(200, "direct"); });
  using test_support::ScopedEnv;
  ScopedEnv no_http_proxy("http_proxy", std::nullopt), no_all_proxy("all_proxy", std::nullopt),
      no_upper_all_proxy("ALL_PROXY", std::nullopt), no_lower_no_proxy("no_proxy", std::nullopt);
  ScopedEnv http_proxy("HTTP_PROXY", proxy.url("")), no_proxy("NO_PROXY", "127.0.0.1");
  Client client(plain_options());

  auto proxied = client.fetch(get("http://velmora-proxy-test.invalid/p?q=1"));
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy http://velmora-proxy-test.invalid/p?q=1");

  auto skipped = client.fetch(get(direct.url("/d")));
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->body, "direct");
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Client, ManyConcurrentRequestsShareOneClient) {
  HttpServer server([](const HttpRequest& req, HttpConnection& c) { c.respond(200, req.path); });
  Client client(plain_options());
  std::vector<runtime::OneShot<tl::expected<Response, Error>>> pending;
  for (int i = 0; i < 32; ++i) pending.push_back(client.fetch_async(get(server.url("/n" + std::to_string(i)))));
  for (int i = 0; i < 32; ++i) {
    auto res = pending[i].wait();
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "/n" + std::to_string(i));
  }
  // Sequential requests reuse their connection.
  std::size_t before = server.connections();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.fetch(get(server.url("/seq"))));
  EXPECT_LE(server.connections() - before, 1u);
}

// A body read by its caller: whole and in order across pieces, after the
// client's redirects; a wait between reads is no stall; a body read to its
// end gives its connection back, a dropped one closes it; a body cut short
// ends with the client's error; a refused header never connects.
TEST(Client, OpenedBodyIsReadPieceByPieceOnTheCallersThread) {
  std::string blob(3u << 20, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    if (req.path == "/hop") return (void)c.respond(302, "", {{"Location", "/blob"}});
    test_support::ServeOptions o;
    if (req.path == "/cut") o.cut_after = 1u << 20;
    test_support::serve_bytes(req, c, blob, o);
  });
  ClientOptions options = plain_options();
  options.stall_timeout = std::chrono::milliseconds(500);
  Client client(options);

  auto opened = client.open(get(server.url("/hop")));
  ASSERT_TRUE(opened) << opened.error().message;
  BodyStream& stream = **opened;
  EXPECT_EQ(stream.head().status, 200);
  EXPECT_EQ(stream.head().url, server.url("/blob"));
  EXPECT_EQ(find_header(stream.head().headers, "content-length"), std::to_string(blob.size()));
  std::string body;
  std::size_t largest = 0;
  for (int read = 0; !stream.ended(); ++read) {
    std::size_t before = body.size();
    stream.read(body, 100000);
    largest = std::max(largest, body.size() - before);
    if (read == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a paused reader
  }
  EXPECT_FALSE(stream.error()) << stream.error()->message;
  EXPECT_TRUE(body == blob) << body.size();
  EXPECT_LE(largest, 100000u + (256u << 10));
  opened->reset();

  // Read to its end: the next request reuses the connection. Dropped with
  // body left: the connection goes with it.
  std::size_t before = server.connections();
  ASSERT_TRUE(client.fetch(get(server.url("/again"))));
  EXPECT_EQ(server.connections(), before);
  {
    auto dropped = client.open(get(server.url("/blob")));
    ASSERT_TRUE(dropped);
    std::string piece;
    (*dropped)->read(piece, 1000);
    EXPECT_FALSE((*dropped)->ended());
  }
  before = server.connections();
  ASSERT_TRUE(client.fetch(get(server.url("/again"))));
  EXPECT_EQ(server.connections(), before + 1);

  auto cut = client.open(get(server.url("/cut")));
  ASSERT_TRUE(cut);
  std::string partial;
  while (!(*cut)->ended()) (*cut)->read(partial, 1u << 18);
  ASSERT_TRUE((*cut)->error());
  EXPECT_TRUE((*cut)->error()->after_head);
  EXPECT_LT(partial.size(), blob.size());

  std::size_t requests = server.requests().size();
  Request bad = get(server.url("/blob"));
  bad.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  auto refused = client.open(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidHeader);
  EXPECT_EQ(refused.error().message, "builder error: invalid HTTP header value for X-Bad");
  EXPECT_EQ(server.requests().size(), requests);
}

TEST(ConnectTo, ParsesCurlForms) {
  std::vector<std::string> problems;
  auto routes = parse_connect_to(
      "feeds.example:443:127.0.0.1:8443, ::127.0.0.1:, [::1]:80:[::1]:8080,bad-entry,api.x:99999:h:1", &problems);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].host, "feeds.example");
  EXPECT_EQ(routes[0].port, 443);
  EXPECT_EQ(routes[0].to_host, "127.0.0.1");
  EXPECT_EQ(routes[0].to_port, 8443);
  EXPECT_EQ(routes[1].host, "");
  EXPECT_EQ(routes[1].port, 0);
  EXPECT_EQ(routes[2].host, "[::1]");
  EXPECT_EQ(problems.size(), 2u);
  NetSettings s;
  s.connect_to = routes;
  EXPECT_EQ(s.route_for("FEEDS.example", 443), &s.connect_to[0]);
  EXPECT_EQ(s.route_for("other", 1), &s.connect_to[1]);  // the catch-all
}

}  // namespace

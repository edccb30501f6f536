// The addresses and bodies the cloud flows build from configured and typed
// text: the tRPC base, procedure URLs, JSON bodies, origins and cut texts.
#include <gtest/gtest.h>

#include "app_core/cli_mode/cloud_flows.h"
#include "app_core/cli_mode/manifest_fetch.h"
#include "app_core/cli_mode/upload_target.h"
#include "support/service_standin.h"

using namespace app_core::cli_mode;

namespace {

TEST(CloudAddresses, TrpcBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://svc.test/api", "https://svc.test/api/trpc"},
      {"https://svc.test/api///", "https://svc.test/api/trpc"},
      {"https://svc.test/trpc/", "https://svc.test/trpc"},
      {"https://svc.test", "https://svc.test/api/trpc"},
      {"https://svc.test/API", "https://svc.test/API/api/trpc"},
      {"", "/api/trpc"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(trpc_base_url(base), want) << base;
}

TEST(CloudAddresses, QueryValuesAndProcedureUrls) {
  // Braces, quotes, colons, commas and the slash are all escaped, while letters and the dot stay
  // as they are.
  EXPECT_EQ(encode_query_value(R"({"json":{"fileName":"x.mp3","contentType":"audio/mpeg"}})"),
            "%7B%22json%22%3A%7B%22fileName%22%3A%22x.mp3%22%2C%22contentType%22%3A%22audio%2Fmpeg%22%7D%7D");
  // A space must become %20, not a plus sign, and the slash in a value is escaped too. A pair with
  // empty name and value is not dropped: it still yields "&=".
  const std::vector<std::pair<std::string, std::string>> args = {{"limit", "10"}, {"q", "a b/c"}, {"", ""}};
  struct Case {
    const char* base;
    const char* path;
    bool query;
    const char* want;
  };
  // A base ending in /api, once or repeated, ends up with a single /api before the path, and other
  // path parts such as /x stay. With query false the arguments leave no trace in the address.
  const Case cases[] = {
      {"https://svc.test/", "/demo/list", true, "https://svc.test/api/demo/list?limit=10&q=a%20b%2Fc&="},
      {"https://svc.test/api/api/", "/demo/list", false, "https://svc.test/api/demo/list"},
      {"https://svc.test/x/api", "/d?v=1", true, "https://svc.test/x/api/d?v=1?limit=10&q=a%20b%2Fc&="},
  };
  for (const Case& c : cases) EXPECT_EQ(procedure_url(c.base, c.path, args, c.query), c.want) << c.base;
  // Without arguments no bare "?" is added, even when a query is asked for.
  EXPECT_EQ(procedure_url("https://svc.test", "/p", {}, true), "https://svc.test/api/p");
}

TEST(CloudAddresses, JsonBodies) {
  // A value that parses as JSON as a whole goes in as that JSON, anything else as a string. So " 5
  // " becomes the number 5, "1 2" stays text because of what follows the 1, and quotes around 10
  // keep it a string. Names keep their first position, but a repeated one takes its last value:
  // a=1, b=null, a=2 gives a:2 before b.
  const std::pair<std::vector<std::pair<std::string, std::string>>, const char*> cases[] = {
      {{{"limit", "10"}, {"tags", "[1,2]"}, {"name", "x"}, {"flag", "true"}},
       R"({"limit":10,"tags":[1,2],"name":"x","flag":true})"},
      {{{"a", "1"}, {"b", "null"}, {"a", "2"}}, R"({"a":2,"b":null})"},
      {{{"s", "\"10\""}, {"o", "{oops"}, {"n", " 5 "}, {"u", "\u00e9"}}, R"({"s":"10","o":"{oops","n":5,"u":"é"})"},
      {{{"two", "1 2"}, {"empty", ""}}, R"({"two":"1 2","empty":""})"},
      {{}, "{}"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(args_to_json_body(args), want);
}

TEST(CloudAddresses, OriginsDecideWhereCredentialsGo) {
  // Scheme and host are lowercased and the port is always written out, so spellings of one origin
  // compare equal as text. The user part ends at the last "@", which makes svc.test the host, not
  // evil.test. A missing or non-http(s) scheme gives an empty origin.
  const std::pair<const char*, const char*> cases[] = {
      {"https://Svc.Test/api", "https://svc.test:443"},
      {"https://svc.test:443/x", "https://svc.test:443"},
      {"HTTP://127.0.0.1:8080/api?x#y", "http://127.0.0.1:8080"},
      {"http://user@evil.test@svc.test/api", "http://svc.test:80"},
      {"http://[::1]/api", "http://[::1]:80"},
      {"http://[::1]:9/api", "http://[::1]:9"},
      {"ftp://svc.test/", ""},
      {"svc.test/api", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_origin(url), want) << url;
  // The first host is a mere prefix of the second, so only a comparison of the whole origin tells
  // them apart.
  EXPECT_NE(url_origin("https://svc.test/api"), url_origin("https://svc.test.evil/api"));
  EXPECT_NE(url_origin("https://svc.test/api"), url_origin("http://svc.test/api"));
}

TEST(CloudAddresses, HeadsNeverSplitACharacter) {
  const std::string e = "\u00e9";            // 2 bytes
  const std::string euro = "\u20ac";         // 3 bytes
  const std::string emoji = "\U0001F600";    // 4 bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit counts bytes, and a cut inside a character moves back to its start. "a" with two é
  // is 5 bytes: limit 2 falls inside the first é and leaves "a", limit 3 fits it exactly.
  const Case cases[] = {
      {"abc", 100, "abc"},
      {"a" + e + e, 2, "a"},
      {"a" + e + e, 3, "a" + e},
      {euro + euro, 5, euro},
      {emoji, 3, ""},
      {"xy" + emoji, 6, "xy" + emoji},
      {std::string(150, 'z'), 100, std::string(100, 'z')},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_head(c.text, c.limit), c.want) << c.limit;
}

// Every answer of the upload-address request a service may give, each
// judged by its error text (or the two addresses).
TEST(CloudAddresses, UploadAddressAnswers) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string want;  // "ok U F", or the error (a prefix when it ends in ": ")
  };
  const std::string payload = R"({"uploadUrl":"U","fileUrl":"F","filePath":"P"})";
  // The status is judged before the body, and an error member before the result: "error null"
  // fails although its result is complete. An empty filePath passes, a number does not.
  const Case cases[] = {
      {"nested", 200, R"({"result":{"data":{"json":)" + payload + "}}}", "ok U F"},
      {"flat", 200, R"({"result":{"data":)" + payload + "}}", "ok U F"},
      {"extra members", 200, R"({"result":{"data":{"uploadUrl":"U","x":1,"fileUrl":"F","filePath":""}}})", "ok U F"},
      {"refused", 401, "who?", "Failed to request upload URL (HTTP 401 Unauthorized): who?"},
      {"unknown status", 599, "", "Failed to request upload URL (HTTP 599 <unknown status code>): "},
      {"empty body", 200, "", "Failed to parse upload URL response: "},
      {"error null", 200, R"({"error":null,"result":{"data":)" + payload + "}}", "tRPC error: null"},
      {"error object", 200, R"({"error":{"code":-32600,"m":"é"}})", R"(tRPC error: {"code":-32600,"m":"é"})"},
      {"no result", 200, R"({"data":{}})", R"(Unexpected tRPC response: {"data":{}})"},
      {"not an object", 200, "[1]", "Unexpected tRPC response: [1]"},
      {"data not an object", 200, R"({"result":{"data":7}})", "Missing uploadUrl in tRPC response"},
      {"json member null", 200, R"({"result":{"data":{"json":null}}})", "Missing uploadUrl in tRPC response"},
      {"upload url a number", 200, R"({"result":{"data":{"uploadUrl":1,"fileUrl":"F","filePath":"P"}}})",
       "Missing uploadUrl in tRPC response"},
      {"no file url", 200, R"({"result":{"data":{"uploadUrl":"U","filePath":"P"}}})",
       "Missing fileUrl in tRPC response"},
      {"file path a number", 200, R"({"result":{"data":{"uploadUrl":"U","fileUrl":"F","filePath":3}}})",
       "Missing filePath in tRPC response"},
  };
  test_support::ServiceStandIn service;
  CliConfig config = build_cli_config();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = "/case" + std::to_string(n++) + "/api";
    service.add({.method = "GET", .path = base + "/trpc/file.getUploadUrl", .status = c.status, .body = c.body});
    config.base_url = service.url(base);
    auto target = request_upload_url(config, "a b.mp3", "audio/mpeg");
    if (c.want.starts_with("ok ")) {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ("ok " + target->upload_url + " " + target->file_url, c.want);
    } else if (c.want.ends_with(": ")) {
      // Only the start is compared, since parser wording may follow it.
      ASSERT_FALSE(target);
      EXPECT_TRUE(target.error().starts_with(c.want)) << target.error();
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), c.want);
    }
  }
  for (const auto& entry : service.log())
    EXPECT_EQ(entry["query"], "input=%7B%22json%22%3A%7B%22fileName%22%3A%22a%20b.mp3%22%2C%22contentType%22%3A%22audio%2Fmpeg%22%7D%7D");
}

}  // namespace

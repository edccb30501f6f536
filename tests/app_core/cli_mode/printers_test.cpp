// What the user sees of the service's answers: each case is a real answer
// of the stand-in service, fetched with the run's client and printed.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sstream>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/printers.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"

using namespace app_core::cli_mode;
using test_support::HeaderList;
using test_support::ScriptedAnswer;
using test_support::ServiceStandIn;

namespace {

// The buffer holds four characters for each started group of three bytes, plus one for the NUL
// that EVP_EncodeBlock writes after the text. Four bytes give 4 * 2 + 1 = 9. Without the extra
// byte the encoder would write past the requested size.
std::string base64_standard(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts the spare byte off. For four input bytes
  // n is 8 and the string shrinks from 9 to 8; empty input gives 0 and an empty string.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Turns standard base64 into the URL-safe alphabet by swapping symbols one for one, so the length
// changes only when the padding is dropped. The empty() check keeps back() from being called on an
// empty string.
std::string url_safe(std::string text, bool keep_padding) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!keep_padding) while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Arguments are pasted into the JSON unescaped, so a quote or backslash in them would break the
// document. The amount is sent as a JSON string, which lets the cases try "+7" and numbers too big
// for an integer type. "extra" is a field the notice doesn't print; the cases expecting a full
// notice also show that it is tolerated.
std::string payload(const std::string& amount, const std::string& currency, const std::string& goods = "月度会员") {
  return R"({"out_trade_no":"T-1","amount":")" + amount + R"(","currency":")" + currency +
         R"(","resource_id":"R-9","pay_before":"2026-12-31 23:59","seller_name":"Velmora","goods_name":")" + goods +
         R"(","extra":true})";
}

// The expected text for a payload() with the same goods; the order number, seller, resource and
// expiry are written out in both functions and must be changed together. It opens with two
// newlines, while the 402 error texts in the table open with one.
std::string notice(const std::string& shop, const std::string& amount_line, const std::string& goods = "月度会员") {
  return "\n\n"
         "[HTTP/402 Payment Required]\n"
         "── 此次调用需要支付 ────────────────────────\n"
         "  金额:     " + amount_line + "\n"
         "  商品:     " + goods + "\n"
         "  卖家:     Velmora\n"
         "  订单号:   T-1\n"
         "  资源 ID:  R-9\n"
         "  过期时间: 2026-12-31 23:59\n"
         "────────────────────────────────────────────\n"
         "\n"
         "付款方式:\n"
         "  1) 安装支付宝 AI 钱包 skill 让 Agent 自动支付:\n"
         "     npx -y @alipay/agent-payment@latest install\n"
         "  2) 或在 Web 端按需付费: " + shop + "\n";
}

struct Case {
  const char* label;
  int status;
  HeaderList headers;
  std::string body;
  // Passed on to print_summary_response. When true, a successful answer is expected as the whole
  // document, indented by two spaces with its keys in the order received ("z" before "a"), instead
  // of the summary text alone.
  bool json;
  int code;
  std::string out;
  std::string err;  // "{shop}" and "{site}" stand for the service's pages
};

// Puts the real pages in place of the markers, so the table needn't repeat them. Text without
// markers comes back unchanged.
std::string fill(std::string text, const std::string& site) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{shop}", site + "/shop?onDemand=true"},
                            {"{site}", site}}) {
    // Each search starts again from the beginning, so a replacement value must not contain its own
    // key, or the loop would never end.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST(ServiceAnswers, PrintedAndExitCode) {
  const HeaderList json_type = {{"Content-Type", "application/json"}};
  // A value with both "+" and "/" in standard base64 ("?>" and "??" do it).
  const std::string odd_goods = "a?>b??c";
  const std::string odd = payload("990", "CNY", odd_goods);
  ASSERT_NE(base64_standard(odd).find('+'), std::string::npos);
  ASSERT_NE(base64_standard(odd).find('/'), std::string::npos);
  std::string odd_unpadded = base64_standard(odd);
  while (odd_unpadded.back() == '=') odd_unpadded.pop_back();
  // The payload is 166 bytes, giving 224 characters ending in "==". Stripped, 222 remain and 222 %
  // 4 is 2. A length divisible by three would have no padding to lose, and the unpadded case would
  // then test nothing.
  ASSERT_NE(odd_unpadded.size() % 4, 0u);
  const std::string p1234 = payload("1234", "CNY");
  auto pay = [](std::string value) { return HeaderList{{"Payment-Needed", std::move(value)}}; };
  // Has every field of payload() that the notice prints except goods_name, so a document that is
  // valid JSON must still be reported as a parse failure.
  const std::string missing_field = R"({"out_trade_no":"T","amount":"1","currency":"CNY","resource_id":"R",)"
                                    R"("pay_before":"x","seller_name":"s"})";

  // CNY amounts count hundredths: "1234" prints as ¥12.34 and "5" as ¥0.05. Another currency, or a
  // number that doesn't fit 64 bits (2^64 here), is printed as received with the currency code
  // after it. An expected err ending in ": " is compared as a prefix only, so a row with a fully
  // known text must not end that way.
  const Case cases[] = {
      // Successful answers.
      {"summary", 200, json_type, R"({"summary":"# Title\nbody","billingNote":"1 min"})", false, 0,
       "# Title\nbody\n", "\n[Billing] 1 min\n"},
      {"summary as JSON", 200, json_type, R"({"summary":"s","billingNote":"n","z":1,"a":2})", true, 0,
       "{\n  \"summary\": \"s\",\n  \"billingNote\": \"n\",\n  \"z\": 1,\n  \"a\": 2\n}\n", "\n[Billing] n\n"},
      {"billing note not a string", 200, json_type, R"({"summary":"s","billingNote":5})", false, 0, "s\n", "\n"},
      {"no summary: the document", 200, json_type, R"({"id":"x","costDuration":3})", false, 0,
       "{\n  \"id\": \"x\",\n  \"costDuration\": 3\n}\n", "\n"},
      {"a bare array", 200, json_type, R"([1,"a"])", false, 0, "[\n  1,\n  \"a\"\n]\n", "\n"},
      {"success false: an error, exit 1", 200, json_type, R"({"success":false,"message":"quota"})", false, 1, "",
       "\nError: quota\n"},
      {"success false without message", 200, json_type, R"({"success":false,"message":3})", false, 1, "",
       "\nError: Unknown error\n"},
      {"success false as JSON", 200, json_type, R"({"success":false})", true, 1, "{\n  \"success\": false\n}\n",
       "\nError: Unknown error\n"},
      {"success false with a summary", 200, json_type, R"({"success":false,"summary":"partial","message":"m"})",
       false, 1, "partial\n", "\nError: m\n"},
      {"200 not JSON", 200, {}, "<html>busy</html>", false, 1, "", "\nFailed to parse response: "},
      {"200 empty", 200, {}, "", true, 1, "", "\nFailed to parse response: "},
      // Failures with their tips.
      {"401 message", 401, json_type, R"({"message":"bad token"})", false, 1, "",
       "\nError: bad token\nTip: Run `velm auth check` to verify credentials, or log in via the desktop app.\n"},
      {"401 no message", 401, {}, "denied", true, 1, "",
       "\nError: denied\nTip: Run `velm auth check` to verify credentials, or log in via the desktop app.\n"},
      {"403 message", 403, json_type, R"({"message":"no"})", false, 1, "",
       "\nError: no\nTip: You don't have permission for this action. Check your account at {site}\n"},
      {"403 no message", 403, {}, "", false, 1, "",
       "\nError: \nTip: You don't have permission for this action. Check your account at {site}\n"},
      {"429 message", 429, json_type, R"({"message":"slow down"})", false, 1, "",
       "\nError: slow down\nTip: Rate limited. Please wait a moment and try again.\n"},
      {"429 no message", 429, {}, "{}", false, 1, "",
       "\nError: {}\nTip: Rate limited. Please wait a moment and try again.\n"},
      {"500 message", 500, json_type, R"({"message":"boom"})", false, 1, "", "\nError: boom\n"},
      {"500 message not a string", 500, json_type, R"({"message":1})", true, 1, "", "\nError: {\"message\":1}\n"},
      {"500 in another charset", 500, {{"Content-Type", "text/plain; charset=iso-8859-1"}}, "caf\xe9", false, 1, "",
       "\nError: café\n"},
      // The payment notice.
      {"402 url-safe without padding", 402, pay(url_safe(base64_standard(p1234), false)), "", false, 1, "",
       notice("{shop}", "¥12.34 (CNY)")},
      {"402 url-safe padded", 402, pay(url_safe(base64_standard(p1234), true)), "", true, 1, "",
       notice("{shop}", "¥12.34 (CNY)")},
      {"402 standard padded", 402, pay(base64_standard(odd)), "", false, 1, "",
       notice("{shop}", "¥9.90 (CNY)", odd_goods)},
      {"402 amount 5", 402, pay(base64_standard(payload("5", "CNY"))), "", false, 1, "",
       notice("{shop}", "¥0.05 (CNY)")},
      {"402 amount +7", 402, pay(base64_standard(payload("+7", "CNY"))), "", false, 1, "",
       notice("{shop}", "¥0.07 (CNY)")},
      {"402 amount past 64 bits", 402, pay(base64_standard(payload("18446744073709551616", "CNY"))), "", false, 1,
       "", notice("{shop}", "18446744073709551616 CNY (CNY)")},
      {"402 another currency", 402, pay(base64_standard(payload("990", "USD"))), "", false, 1, "",
       notice("{shop}", "990 USD (USD)")},
      {"402 without the header", 402, {}, R"({"message":"pay"})", false, 1, "",
       "\n[HTTP/402 Payment Required]\nError: 收到 402 但缺 Payment-Needed header\n"},
      // A value with a byte outside visible ASCII counts as no header.
      {"402 header not ASCII", 402, pay(base64_standard(p1234) + "\xc3\xa9"), "", false, 1, "",
       "\n[HTTP/402 Payment Required]\nError: 收到 402 但缺 Payment-Needed header\n"},
      {"402 standard alphabet unpadded", 402, pay(odd_unpadded), "", false, 1, "",
       "\n[HTTP/402 Payment Required]\nError: Payment-Needed header 解析失败: base64 decode failed: "},
      // Extra "=" are dropped for the URL-safe alphabet; the standard one
      // ("+" and "/") needs its padding exact.
      {"402 url-safe with extra padding", 402, pay(url_safe(base64_standard(p1234), true) + "=="), "", false, 1, "",
       notice("{shop}", "¥12.34 (CNY)")},
      {"402 wrong padding", 402, pay(base64_standard(odd) + "=="), "", false, 1, "",
       "\n[HTTP/402 Payment Required]\nError: Payment-Needed header 解析失败: base64 decode failed: "},
      // "eyJ" ends in a symbol whose two spare bits are not zero.
      {"402 spare bits set", 402, pay("eyJ="), "", false, 1, "",
       "\n[HTTP/402 Payment Required]\nError: Payment-Needed header 解析失败: base64 decode failed: "},
      {"402 a field missing", 402, pay(base64_standard(missing_field)), "", false, 1, "",
       "\n[HTTP/402 Payment Required]\nError: Payment-Needed header 解析失败: json parse failed: "},
      {"402 not UTF-8", 402, pay(base64_standard("{\"a\":\"\xff\"}")), "", false, 1, "",
       "\n[HTTP/402 Payment Required]\nError: Payment-Needed header 解析失败: utf8 decode failed: "},
  };

  ServiceStandIn service;
  CliConfig config = build_cli_config();
  config.base_url = service.url("/api");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own path because one service runs through the whole table and the answers
    // added earlier are not removed.
    const std::string path = "/api/v1/case" + std::to_string(n++);
    service.add({.path = path, .status = c.status, .headers = c.headers, .body = c.body});
    // base_url already ends in "/api", so those four characters are cut off: "/api/v1/case0" is
    // requested as "/v1/case0".
    auto res = cli_fetch(config, service_request(config, app_core::net::Method::Post, path.substr(4)));
    // A 402 or 500 still counts as a fetched response here; the status is left for the printer to
    // judge. A failed fetch ends the whole test, since there is nothing to print, whereas the
    // EXPECT checks below let later cases run.
    ASSERT_TRUE(res) << res.error().message;
    std::ostringstream out, err;
    Console console{out, err};
    EXPECT_EQ(print_summary_response(*res, c.json, console), c.code);
    EXPECT_EQ(out.str(), c.out);
    const std::string expected_err = fill(c.err, "https://velmora.app");
    const std::string got = err.str();
    // Descriptions after a fixed prefix are the parser's own: compare the
    // prefix, and that one line ends the text.
    if (expected_err.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(expected_err)) << got;
      EXPECT_TRUE(got.ends_with("\n")) << got;
      // The 402 prefixes contain two newlines, so the output must contain exactly three: the
      // parser's description may not spread over several lines.
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'),
                std::count(expected_err.begin(), expected_err.end(), '\n') + 1)
          << got;
    } else {
      EXPECT_EQ(got, expected_err);
    }
  }
}

// A service that stops sending is given up after the idle time-out.
TEST(ServiceAnswers, AStallingServiceIsGivenUp) {
  // The configuration is built while `idle` is still in scope, so the 300 ms limit is read from
  // the environment and carried in the returned config.
  CliConfig config = [] {
    test_support::ScopedEnv idle("VELMORA_CLI_IDLE_TIMEOUT_MS", "300");
    return build_cli_config();
  }();
  // The 20 second stalls lie between the 300 ms set above and the default idle limit of 120
  // seconds. If the setting were ignored, the stall would not reach the idle limit and the test
  // would fail.
  ServiceStandIn service({
      {.path = "/api/v1/silent", .stall = std::chrono::seconds(20)},
      {.path = "/api/v1/half", .body = "{}", .stall_body = std::chrono::seconds(20)},
  });
  config.base_url = service.url("/api");
  for (const char* path : {"/v1/silent", "/v1/half"}) {
    SCOPED_TRACE(path);
    auto res = cli_fetch(config, service_request(config, app_core::net::Method::Get, path));
    ASSERT_FALSE(res);
    // The kind is checked as well, so that a refused or broken connection doesn't pass for a
    // time-out.
    EXPECT_EQ(res.error().kind, app_core::net::ErrorKind::Timeout) << res.error().message;
  }
}

TEST(ServiceAnswers, TimeoutsAreSettingsWithDefaults) {
  // Hides the outer Case inside this test. A null pointer means the variable is unset, which
  // differs from the row where it is set to an empty string. Empty, non-numeric, zero and negative
  // values are all expected to fall back to the defaults.
  struct Case {
    const char* connect;
    const char* idle;
    long connect_ms;
    long idle_ms;
  } cases[] = {
      {nullptr, nullptr, 10'000, 120'000},
      {"2500", "400", 2'500, 400},
      {"", "x", 10'000, 120'000},
      {"-5", "0", 10'000, 120'000},
  };
  for (const Case& c : cases) {
    // The null check is needed because building a std::string from a null pointer is undefined.
    // Both guards must still be alive when from_env() reads the variables.
    test_support::ScopedEnv connect("VELMORA_CLI_CONNECT_TIMEOUT_MS",
                                    c.connect ? std::optional<std::string>(c.connect) : std::nullopt);
    test_support::ScopedEnv idle("VELMORA_CLI_IDLE_TIMEOUT_MS",
                                 c.idle ? std::optional<std::string>(c.idle) : std::nullopt);
    auto t = CliTimeouts::from_env();
    EXPECT_EQ(t.connect.count(), c.connect_ms);
    EXPECT_EQ(t.idle.count(), c.idle_ms);
  }
}

}  // namespace

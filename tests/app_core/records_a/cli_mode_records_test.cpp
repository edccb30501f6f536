#include "app_core/cli_mode/records.h"

#include "record_cases.h"

namespace {

using namespace app_core::cli_mode;
using records_a::RecordCase;
using records_a::reread_text;

class CliModeRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CliModeRecords, ReadsTheServiceRecords) { records_a::expect_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, CliModeRecords,
    ::testing::Values(
        RecordCase{"manifest", reread_text<CliManifestPayload>,
                   R"({"version":3,"baseUrl":"https://svc.example/api/","commands":[
                       {"command":["library","list"],"procedure":"library.list","method":"get",
                        "path":"/library/list","summary":"List\nmore","mcpName":"lib_list",
                        "hidden":null,"extra":{"a":1}},
                       [["notes"],"notes.get","GET","/notes",null,"d"]]})",
                   R"({"baseUrl":"https://svc.example/api/","commands":[{"command":["library","list"],"procedure":"library.list","method":"get","path":"/library/list","summary":"List\nmore","description":null,"mcpName":"lib_list","hidden":null},)"
                   R"({"command":["notes"],"procedure":"notes.get","method":"GET","path":"/notes","summary":null,"description":"d","mcpName":null,"hidden":null}]})"},
        RecordCase{"manifest entry command not a list", reread_text<CliManifestPayload>,
                   R"({"baseUrl":"b","commands":[["a","p","GET","/a"]]})",
                   "ERR: invalid type: string \"a\", expected a sequence"},
        RecordCase{"manifest entries both forms", reread_text<CliManifestPayload>,
                   R"({"baseUrl":"b","commands":[[["a"],"p","GET","/a"],{"command":["x"],"procedure":"x.y","method":"POST","path":"/x","hidden":true,"mcpName":"m"}]})",
                   R"({"baseUrl":"b","commands":[{"command":["a"],"procedure":"p","method":"GET","path":"/a",)"
                   R"("summary":null,"description":null,"mcpName":null,"hidden":null},{"command":["x"],"procedure":"x.y","method":"POST","path":"/x","summary":null,"description":null,"mcpName":"m","hidden":true}]})"},
        RecordCase{"manifest entry of three elements", reread_text<CliManifestPayload>,
                   R"({"baseUrl":"b","commands":[[["a"],"p","GET"]]})",
                   "ERR: invalid length 3, expected struct ManifestCommand with 8 elements"},
        RecordCase{"manifest entry without path", reread_text<CliManifestPayload>,
                   R"({"baseUrl":"b","commands":[{"command":["a"],"procedure":"p","method":"GET"}]})",
                   "ERR: missing field `path`"},
        RecordCase{"manifest commands as object", reread_text<CliManifestPayload>,
                   R"({"baseUrl":"b","commands":{}})",
                   "ERR: invalid type: map, expected a sequence"},
        RecordCase{"manifest empty commands", reread_text<CliManifestPayload>,
                   R"({"commands":[],"baseUrl":"b"})", R"({"baseUrl":"b","commands":[]})"},
        RecordCase{"manifest baseUrl twice", reread_text<CliManifestPayload>,
                   R"({"baseUrl":"b","baseUrl":"b","commands":[]})",
                   "ERR: duplicate field `baseUrl`"},
        RecordCase{"manifest baseUrl null", reread_text<CliManifestPayload>,
                   R"({"baseUrl":null,"commands":[]})",
                   "ERR: invalid type: null, expected a string"},
        RecordCase{"manifest required procedure null", reread_text<CliManifestPayload>,
                   R"({"baseUrl":"b","commands":[{"command":[],"procedure":null,"method":"GET","path":"/"}]})",
                   "ERR: invalid type: null, expected a string"},

        RecordCase{"payment", reread_text<PaymentNeededPayload>,
                   R"({"goods_name":"会员","amount":"990","currency":"CNY","out_trade_no":"T1","resource_id":"r","pay_before":"2026-12-18T00:00:00Z","seller_name":"S","x":1})",
                   R"({"out_trade_no":"T1","amount":"990","currency":"CNY","resource_id":"r","pay_before":"2026-12-18T00:00:00Z","seller_name":"S","goods_name":"会员"})"},
        RecordCase{"payment amount as number", reread_text<PaymentNeededPayload>,
                   R"({"out_trade_no":"T1","amount":990,"currency":"CNY","resource_id":"r","pay_before":"p","seller_name":"S","goods_name":"g"})",
                   "ERR: invalid type: integer `990`, expected a string"},
        RecordCase{"payment missing goods", reread_text<PaymentNeededPayload>,
                   R"({"out_trade_no":"T1","amount":"1","currency":"CNY","resource_id":"r","pay_before":"p","seller_name":"S"})",
                   "ERR: missing field `goods_name`"},
        RecordCase{"payment as array", reread_text<PaymentNeededPayload>,
                   R"(["T","1","USD","r","p","s","g"])",
                   R"({"out_trade_no":"T","amount":"1","currency":"USD","resource_id":"r","pay_before":"p","seller_name":"s","goods_name":"g"})"}));

// base64 of the JSON above in each alphabet, with and without padding.
constexpr const char* kPaymentJson =
    R"({"out_trade_no":"T1","amount":"990","currency":"CNY","resource_id":"r/1","pay_before":"p","seller_name":"S","goods_name":"~?~?"})";

std::string encode_base64(std::string_view bytes, bool url_safe, bool pad) {
  const char* table = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(table[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    if (rest == 2) out.push_back(table[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

TEST(CliModeRecords, PaymentHeaderDecodesInThreeTries) {
  const std::string json = kPaymentJson;
  // The payload is chosen so that its standard encoding holds "+" and "/".
  const std::string standard_padded = encode_base64(json, false, true);
  const std::string standard_bare = encode_base64(json, false, false);
  ASSERT_NE(standard_padded.find_first_of("+/"), std::string::npos);
  ASSERT_EQ(standard_padded.back(), '=');

  struct Case {
    std::string header;
    const char* expected;  // "ok" or the error's beginning
  } cases[] = {
      {encode_base64(json, true, true), "ok"},
      {encode_base64(json, true, false), "ok"},
      {encode_base64(json, true, true) + "==", "ok"},
      {standard_padded, "ok"},
      {standard_bare, "base64 decode failed: "},
      {"!!!!", "base64 decode failed: Invalid symbol 33, offset 0."},
      {encode_base64("\xff\xfe{}", true, false), "utf8 decode failed: "},
      {encode_base64(R"({"amount":990})", true, false), "json parse failed: invalid type: integer `990`, expected a string"},
      {encode_base64(json + " x", true, false), "json parse failed: trailing characters at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = decode_payment_needed_header(c.header);
    if (std::string_view(c.expected) == "ok") {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->resource_id, "r/1");
      EXPECT_EQ(got->goods_name, "~?~?");
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), ::testing::StartsWith(c.expected));
    }
  }
}

TEST(CliModeRecords, StandardTextWithoutPlusOrSlashDecodesFirstTry) {
  // "{}" has no symbol that differs between the alphabets.
  auto got = decode_payment_needed_header(encode_base64(
      R"({"out_trade_no":"a","amount":"1","currency":"c","resource_id":"d","pay_before":"e","seller_name":"f","goods_name":"h"})",
      false, false));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->seller_name, "f");
}

TEST(CliModeRecords, NonCanonicalLastSymbolIsRefused) {
  // "QR" decodes to one byte but leaves non-zero spare bits.
  auto got = decode_payment_needed_header("QR");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), ::testing::StartsWith("base64 decode failed: "));
}

TEST(CliModeRecords, PaymentAmountText) {
  const struct {
    const char* amount;
    const char* currency;
    const char* expected;
  } cases[] = {
      {"990", "CNY", "¥9.90"},
      {"5", "CNY", "¥0.05"},
      {"+990", "CNY", "¥9.90"},
      {"0", "CNY", "¥0.00"},
      {"18446744073709551615", "CNY", "¥184467440737095516.15"},
      {"18446744073709551616", "CNY", "18446744073709551616 CNY"},
      {"-5", "CNY", "-5 CNY"},
      {"9.90", "CNY", "9.90 CNY"},
      {"", "CNY", " CNY"},
      {"+", "CNY", "+ CNY"},
      {"++5", "CNY", "++5 CNY"},
      {"990", "cny", "990 cny"},
      {"990", "USD", "990 USD"},
  };
  for (const auto& c : cases) {
    PaymentNeededPayload payload;
    payload.amount = c.amount;
    payload.currency = c.currency;
    EXPECT_EQ(payment_amount_text(payload), c.expected) << c.amount << " " << c.currency;
  }
}

TEST(CliModeRecords, ManifestAddresses) {
  const struct {
    const char* base;
    const char* expected;
  } cases[] = {
      {"https://svc.example", "https://svc.example/api/cli-manifest.json"},
      {"https://svc.example/", "https://svc.example/api/cli-manifest.json"},
      {"https://svc.example/api", "https://svc.example/api/cli-manifest.json"},
      {"https://svc.example/api/api//", "https://svc.example/api/cli-manifest.json"},
      {"https://svc.example/api/", "https://svc.example/api/cli-manifest.json"},
      {"https://svc.example/v1/api/", "https://svc.example/v1/api/cli-manifest.json"},
      {"https://svc.example/apix", "https://svc.example/apix/api/cli-manifest.json"},
      {"", "/api/cli-manifest.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_manifest_url(c.base), c.expected) << c.base;
}

TEST(CliModeRecords, ManifestWordMatching) {
  auto manifest = parse_cli_manifest_payload(R"({"baseUrl":"b","commands":[
      {"command":["lib"],"procedure":"lib.root","method":"GET","path":"/lib"},
      {"command":["lib","list"],"procedure":"lib.list","method":"GET","path":"/lib/list"},
      {"command":["lib","list"],"procedure":"lib.list2","method":"GET","path":"/l2"},
      {"command":["lib","list","all"],"procedure":"lib.all","method":"GET","path":"/a","hidden":true},
      {"command":[],"procedure":"empty","method":"GET","path":"/e"},
      {"command":["pay"],"procedure":"pay.go","method":"POST","path":"/p","hidden":false}]})");
  ASSERT_TRUE(manifest) << manifest.error();
  const struct {
    std::vector<std::string> words;
    const char* procedure;  // nullptr: no match
    std::size_t matched;
  } cases[] = {
      {{"lib", "list", "all", "--x", "1"}, "lib.list", 2},  // the hidden entry is skipped
      {{"lib", "list"}, "lib.list", 2},                    // earlier entry on a tie
      {{"lib", "other"}, "lib.root", 1},
      {{"pay"}, "pay.go", 1},
      {{"LIB"}, nullptr, 0},
      {{}, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto match = match_manifest_command(manifest->commands, c.words);
    if (!c.procedure) {
      EXPECT_FALSE(match);
      continue;
    }
    ASSERT_TRUE(match);
    EXPECT_EQ(match->command->procedure, c.procedure);
    EXPECT_EQ(match->words_matched, c.matched);
  }
  // `call` reaches hidden entries by their procedure name.
  const ManifestCommand* hidden = find_manifest_procedure(*manifest, "lib.all");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->path, "/a");
  EXPECT_EQ(find_manifest_procedure(*manifest, "lib.list")->path, "/lib/list");
  EXPECT_EQ(find_manifest_procedure(*manifest, "LIB.LIST"), nullptr);
}

TEST(CliModeRecords, ListingBlurb) {
  const struct {
    std::optional<std::string> summary, description;
    const char* expected;
  } cases[] = {
      {"  List items \nsecond", "desc", "List items"},
      {std::nullopt, "\tDescribed\r\nmore", "Described"},
      {std::nullopt, std::nullopt, ""},
      {"", "desc", ""},
  };
  for (const auto& c : cases) {
    ManifestCommand entry;
    entry.summary = c.summary;
    entry.description = c.description;
    EXPECT_EQ(manifest_command_blurb(entry), c.expected);
  }
}

}  // namespace

#include "app_core/cli_mode/printers.h"

#include <nlohmann/json.hpp>

#include "app_core/cli_mode/addresses.h"
#include "app_core/cli_mode/answers.h"
#include "app_core/net/charset.h"
#include "text/terminal.h"

namespace app_core::cli_mode {
namespace {

using Json = nlohmann::ordered_json;

// A header value is used only when every byte is visible ASCII or a tab.
bool is_visible_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

std::string shown(std::string_view text) { return text::inert(text); }

std::string error_excerpt(std::string_view text) { return text::inert(text::excerpt(text, kShownErrorBytes)); }

void print_progress(std::string_view text, std::ostream& err) {
  err << text;
  err.flush();
  err.clear();
}

int exit_code_for_status(int status, std::ostream& err) {
  switch (status) {
    case 401: err << "Tip: Run `velm auth check` to verify credentials, or log in via the desktop app.\n"; break;
    case 402: err << "Tip: Visit " << shop_page_url() << " to upgrade or purchase more minutes.\n"; break;
    case 403:
      err << "Tip: You don't have permission for this action. Check your account at " << service_origin() << "\n";
      break;
    case 429: err << "Tip: Rate limited. Please wait a moment and try again.\n"; break;
    default: break;
  }
  return 1;
}

std::optional<std::string> error_message_from_body(std::string_view body) {
  auto parsed = parse_answer_json(body);
  if (!parsed) return std::nullopt;
  const Json& value = *parsed;
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("message");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int refusal_exit_code(const Json& value, std::ostream& err) {
  auto message = refusal_message(value);
  if (!message) return 0;
  err << "Error: " << error_excerpt(*message) << "\n";
  return 1;
}

int print_summary_json(const Json& value, Console& console) {
  if (auto summary = value.is_object() ? value.find("summary") : value.end();
      summary != value.end() && summary->is_string()) {
    console.out << shown(summary->get_ref<const std::string&>()) << "\n";
  } else if (!refusal_message(value)) {
    write_pretty_json(console.out, value);
  }
  return refusal_exit_code(value, console.err);
}

void print_payment_needed(const PaymentNeededPayload& p, std::ostream& err) {
  std::string line;
  for (int i = 0; i < 44; ++i) line += "\u2500";
  std::string title_tail;
  for (int i = 0; i < 24; ++i) title_tail += "\u2500";
  err << "\n"
      << "[HTTP/402 Payment Required]\n"
      << "\u2500\u2500 此次调用需要支付 " << title_tail << "\n"
      << "  金额:     " << shown(payment_amount_text(p)) << " (" << shown(p.currency) << ")\n"
      << "  商品:     " << shown(p.goods_name) << "\n"
      << "  卖家:     " << shown(p.seller_name) << "\n"
      << "  订单号:   " << shown(p.out_trade_no) << "\n"
      << "  资源 ID:  " << shown(p.resource_id) << "\n"
      << "  过期时间: " << shown(p.pay_before) << "\n"
      << line << "\n"
      << "\n"
      << "付款方式:\n"
      << "  1) 安装支付宝 AI 钱包 skill 让 Agent 自动支付:\n"
      // Printed for the user or their agent to read; this program never runs it.
      << "     npx -y @alipay/agent-payment@latest install\n"
      << "  2) 或在 Web 端按需付费: " << shop_page_url() << "\n";
}

void handle_payment_needed(const net::Headers& headers, std::ostream& err) {
  auto value = net::find_header(headers, "Payment-Needed");
  if (value && !is_visible_header_value(*value)) value.reset();
  err << "\n";
  if (!value) {
    err << "[HTTP/402 Payment Required]\n"
        << "Error: 收到 402 但缺 Payment-Needed header\n";
    return;
  }
  auto payload = decode_payment_needed_header(*value);
  if (!payload) {
    err << "[HTTP/402 Payment Required]\n"
        << "Error: Payment-Needed header 解析失败: " << error_excerpt(payload.error()) << "\n";
    return;
  }
  print_payment_needed(*payload, err);
}

int print_summary_response(const net::Response& response, bool json, Console& console) {
  if (response.status == 402) {
    handle_payment_needed(response.headers, console.err);
    return 1;
  }
  if (response.status < 200 || response.status > 299) {
    const std::string body = net::decode_body_text(response.body, response.header("Content-Type"));
    console.err << "\nError: " << error_excerpt(error_message_from_body(body).value_or(body)) << "\n";
    return exit_code_for_status(response.status, console.err);
  }
  auto parsed = parse_answer_json(response.body);
  if (!parsed) {
    console.err << "\nFailed to parse response: " << parsed.error() << "\n";
    return 1;
  }
  const Json& value = *parsed;
  console.err << "\n";
  if (value.is_object()) {
    if (auto note = value.find("billingNote"); note != value.end() && note->is_string())
      console.err << "[Billing] " << shown(note->get_ref<const std::string&>()) << "\n";
  }
  if (json) {
    write_pretty_json(console.out, value);
    return refusal_exit_code(value, console.err);
  }
  return print_summary_json(value, console);
}

}  // namespace app_core::cli_mode

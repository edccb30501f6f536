#include "app_core/cli_mode/records.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>

#include "text/utf8.h"
#include "text/trim.h"

namespace app_core::cli_mode {

namespace {

enum class Alphabet { Standard, UrlSafe };
enum class Padding { Forbidden, Canonical };

int symbol_value(unsigned char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

// RFC 4648 base64 with one alphabet and one padding rule. The leftover bits
// of the last symbol must be zero (canonical encoding).
runtime::Result<std::string> decode_base64(std::string_view text, Alphabet alphabet,
                                           Padding padding) {
  std::size_t data_len = text.find('=');
  if (data_len == std::string_view::npos) data_len = text.size();
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c, alphabet) < 0)
      return runtime::Err(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  for (std::size_t i = data_len; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '=') return runtime::Err(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t pad = text.size() - data_len;
  if (data_len % 4 == 1) return runtime::Err("Invalid input length.");
  if (padding == Padding::Forbidden && pad != 0) return runtime::Err("Invalid padding");
  if (padding == Padding::Canonical && pad != (4 - data_len % 4) % 4)
    return runtime::Err("Invalid padding");

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(symbol_value(static_cast<unsigned char>(text[i]), alphabet));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    return runtime::Err(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

// Checks UTF-8 and describes the first fault the way the text is reported.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto fault = text::utf8::first_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
}


// A whole unsigned 64-bit decimal number: one leading "+", digits only.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

runtime::Result<CliManifestPayload> parse_cli_manifest_payload(std::string_view text) {
  return records::from_json_text<CliManifestPayload>(text);
}

runtime::Result<PaymentNeededPayload> parse_payment_needed_payload(std::string_view text) {
  return records::from_json_text<PaymentNeededPayload>(text);
}

runtime::Result<PaymentNeededPayload> decode_payment_needed_header(std::string_view value) {
  std::string_view unpadded = value;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  auto bytes = decode_base64(unpadded, Alphabet::UrlSafe, Padding::Forbidden);
  if (!bytes) bytes = decode_base64(value, Alphabet::UrlSafe, Padding::Canonical);
  if (!bytes) bytes = decode_base64(value, Alphabet::Standard, Padding::Canonical);
  if (!bytes) return runtime::Err("base64 decode failed: " + bytes.error());
  if (auto fault = utf8_error(*bytes)) return runtime::Err("utf8 decode failed: " + *fault);
  auto payload = parse_payment_needed_payload(*bytes);
  if (!payload) return runtime::Err("json parse failed: " + payload.error());
  return payload;
}

std::string payment_amount_text(const PaymentNeededPayload& payload) {
  if (payload.currency == "CNY") {
    if (auto fen = parse_u64(payload.amount))
      return fmt::format("¥{}.{:02}", *fen / 100, *fen % 100);
  }
  return payload.amount + " " + payload.currency;
}

std::string service_api_base(std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (base.ends_with("/api")) base.remove_suffix(4);
  return std::string(base) + "/api";
}

std::string cli_manifest_url(std::string_view base_url) {
  return service_api_base(base_url) + "/cli-manifest.json";
}

std::optional<ManifestMatch> match_manifest_command(const std::vector<ManifestCommand>& entries,
                                                    const std::vector<std::string>& words) {
  std::optional<ManifestMatch> best;
  for (const ManifestCommand& entry : entries) {
    if (entry.hidden.value_or(false)) continue;
    const std::size_t n = entry.command.size();
    if (n == 0 || n > words.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < n && equal; ++i) equal = entry.command[i] == words[i];
    if (equal && (!best || n > best->words_matched)) best = ManifestMatch{&entry, n};
  }
  return best;
}

const ManifestCommand* find_manifest_procedure(const CliManifestPayload& manifest,
                                               std::string_view procedure) {
  for (const ManifestCommand& entry : manifest.commands)
    if (entry.procedure == procedure) return &entry;
  return nullptr;
}

std::string manifest_command_blurb(const ManifestCommand& entry) {
  const std::optional<std::string>& text = entry.summary ? entry.summary : entry.description;
  if (!text) return {};
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  return std::string(text::trim(first));
}

}  // namespace app_core::cli_mode

#include "text/link_redaction.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "text/ascii.h"
#include "text/lines.h"
#include "text/percent.h"

namespace text {
namespace {

bool contains_any(const std::string& key, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (key.find(w) != std::string::npos) return true;
  return false;
}

// Keys that make a whole parameter list a signed address, each a signature
// or signed token by its service's own documentation: "sig"/"lsig"/
// "signature" (media CDNs), "policy" (CloudFront), X-Amz-/X-Goog- (S3 and
// GCS), "upsig"/"_upt" (Upyun), "vkey" (QQ media), "hdnts"/"hdnea"/"__gda__"
// (Akamai token auth), "wmsAuthSign" (Wowza), "verify"/"mac"/"digest"
// (HMAC-validated links). An expiry beside the other parameters ("expires",
// "deadline", "e", ...) marks a signed address too: a link that expires is
// checked by a signature, whatever it is called ("md5", "st", "s", "hash").
bool is_signature_key(const std::string& key) {
  static constexpr std::string_view names[] = {"sig",   "lsig",   "sign",    "hmac",        "policy", "upsig",
                                               "_upt",  "vkey",   "hdnts",   "hdnea",       "__gda__", "wmsauthsign",
                                               "verify", "mac",   "digest",  "expires",     "expire", "expiry",
                                               "expiration", "deadline", "e", "exp"};
  for (auto n : names)
    if (key == n) return true;
  return contains_any(key, {"signature", "x-amz-", "x-goog-"});
}

// Query keys whose values are secrets (the key is lower-cased first). Three
// tests: the whole key is one of the short names that mean a secret only on
// their own ("code", "state"); a word of the key, split at "_", "-" and ".",
// names a secret ("access_key", "x-api-key", "bili_jct"); or the key holds a
// secret's name anywhere ("csrftoken", "appkey", "sessdata"). Ordinary keys
// that merely contain a short word ("keyword", "design") stay readable.
bool is_secret_key(const std::string& key) {
  static constexpr std::string_view exact[] = {"code", "ticket", "state", "jwt", "otp", "pwd",
                                               "nonce", "sid", "pass", "hash", "md5", "tk"};
  for (auto e : exact)
    if (key == e) return true;
  static constexpr std::string_view words[] = {"key", "auth", "sign", "jct", "sess", "sessid", "ssid"};
  for (auto word : split_fields(key, '_'))
    for (auto part : split_fields(word, '-'))
      for (auto piece : split_fields(part, '.'))
        if (std::find(std::begin(words), std::end(words), piece) != std::end(words)) return true;
  return contains_any(key, {"token", "secret", "password", "passwd", "credential", "session", "apikey", "appkey",
                            "accesskey", "authkey", "secretkey", "privatekey", "authorization", "signature", "csrf",
                            "xsrf", "sessdata", "cookie"});
}

std::string key_name(std::string_view key) { return ascii_lower(percent_decode(key, PlusIs::Space)); }

// How deep values inside values are read; one nested deeper still is
// hidden whenever it holds a parameter.
constexpr int kNestedDepth = 4;

std::string redact_link_at(std::string_view link, int depth);

// A value that is itself a link or a parameter list, percent-encoded or not
// ("next=https%3A%2F%2Fh%2Fcb%3Faccess_token%3DT"), read by the same rule:
// true when that rule hides anything in it.
bool holds_nested_secret(std::string_view value, int depth) {
  const std::string decoded = percent_decode(value, PlusIs::Space);
  if (decoded.find('=') == std::string::npos) {
    // Encoded more than once: read what one more decoding shows.
    return decoded != value && depth > 0 && holds_nested_secret(decoded, depth - 1);
  }
  if (depth == 0) return true;
  return redact_link_at(decoded, depth - 1) != decoded;
}

// Rewrites "k=v&k2=v2" with secret values replaced; a signed query has
// every value replaced, and a value holding a secret is replaced whole.
void redact_params(std::string_view params, std::string& out, int depth) {
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> pairs;
  bool signed_query = false;
  for (auto field : split_fields(params, '&')) {
    auto eq = field.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(field, std::nullopt);
    } else {
      pairs.emplace_back(field.substr(0, eq), field.substr(eq + 1));
      if (is_signature_key(key_name(field.substr(0, eq)))) signed_query = true;
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    const auto& [key, value] = pairs[i];
    out += key;
    if (!value) continue;
    out += '=';
    bool secret = signed_query || is_secret_key(key_name(key)) || holds_nested_secret(*value, depth);
    out += secret && !value->empty() ? std::string_view("[redacted]") : *value;
  }
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool ends_link(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// A path segment written as parameters ("/bcdn_token=T&expires=1/v.mp4", a
// token some CDNs take in the path) is masked like a query.
void redact_path(std::string_view path, std::string& out, int depth) {
  auto authority = path.find("://");
  std::size_t from = 0;
  if (authority != std::string_view::npos) {
    from = path.find('/', authority + 3);
    if (from == std::string_view::npos) from = path.size();
  }
  out.append(path.substr(0, from));
  for (std::size_t i = from; i < path.size();) {
    auto slash = path.find('/', i + 1);
    std::string_view segment = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (segment.find('=') == std::string_view::npos) {
      out.append(segment);
    } else {
      const bool lead = segment.front() == '/';
      if (lead) out += '/';
      redact_params(segment.substr(lead ? 1 : 0), out, depth);
    }
    i += segment.size();
  }
}

std::string redact_link_at(std::string_view link, int depth) {
  auto q = link.find_first_of("?#");
  std::string out;
  redact_path(link.substr(0, q), out, depth);
  if (q == std::string_view::npos) return out;
  std::string_view rest = link.substr(q);
  // "?query" then optionally "#fragment"; both carry key=value pairs.
  while (!rest.empty()) {
    char mark = rest.front();
    rest.remove_prefix(1);
    auto next = mark == '?' ? rest.find('#') : std::string_view::npos;
    out += mark;
    redact_params(rest.substr(0, next), out, depth);
    if (next == std::string_view::npos) break;
    rest = rest.substr(next);
  }
  return out;
}

}  // namespace

std::string redact_link(std::string_view link) { return redact_link_at(link, kNestedDepth); }

bool link_has_secret(std::string_view link) { return redact_link(link) != link; }

std::string redact_links(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    if (sep < copied || sep == 0 || !is_scheme_char(text[sep - 1])) continue;
    std::size_t start = sep;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    // A double quote escaped by a backslash (a link in quoted form) is part of the link.
    std::size_t end = sep + 3;
    while (end < text.size() && (!ends_link(text[end]) || (text[end] == '"' && text[end - 1] == '\\'))) ++end;
    const std::string_view link = text.substr(start, end - start);
    if (link.find_first_of("?#=") == std::string_view::npos) continue;
    out.append(text.substr(copied, start - copied));
    out += redact_link(link);
    copied = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace text

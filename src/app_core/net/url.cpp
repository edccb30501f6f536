/*
 * Turns URL text into a Url in stages: the text is trimmed and percent-encoded here, libcurl's URL
 * API parses it, and a last step copies the parts out while checking and normalising them.
 * Absolute text and relative references share that last step, so the same host, port and path
 * rules hold for both. A refusal at any stage is an empty optional that carries no reason.
 * Serialising, comparing origins and making log text then work on the stored parts without
 * libcurl. The form-pair functions at the end stand apart from Url.
 */
#include "app_core/net/url.h"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "text/link_redaction.h"
#include "text/percent.h"
#include "text/ascii.h"

namespace app_core::net {
namespace {

// Lets the early returns in `parse` and `resolve` release the libcurl handle without a cleanup
// call of their own.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// libcurl allocates the text, so it is copied and given back with curl_free. A part that is absent
// and a part that can't be read both come back as none; the caller picks the default.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// What the URL Standard does before parsing: strip leading and trailing C0
// controls and spaces, remove every tab and line feed.
std::string strip_input(std::string_view text) {
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Carriage returns are dropped as well. A space inside the text stays: in a path it becomes %20
  // in the encoding step.
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Looks only at the text before the first colon, because the answer is needed before libcurl has
// parsed anything: it decides whether "\" counts as "/".
bool starts_with_special_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = text::ascii_lower(std::string(text.substr(0, colon)));
  return scheme == "http" || scheme == "https";
}

// Bytes the URL Standard percent-encodes in paths, queries and fragments;
// libcurl refuses some of them outright, so we encode them first. The
// authority (up to the first "/", "?" or "#" after "//") is left alone.
std::string encode_outside_authority(const std::string& text, bool special) {
  std::size_t start = 0;
  auto scheme_end = text.find(':');
  if (scheme_end != std::string::npos) {
    start = scheme_end + 1;
    if (text.compare(start, 2, "//") == 0) {
      start += 2;
      while (start < text.size() && text[start] != '/' && text[start] != '?' && text[start] != '#' &&
             !(special && text[start] == '\\'))
        ++start;
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = text.substr(0, start);
  bool before_query = true;
  for (std::size_t i = start; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '?' || c == '#') before_query = false;
    // Only the path is converted: after the first "?" or "#" a backslash is data and stays, so
    // "a\b?c\d" becomes "a/b?c\d".
    if (special && before_query && c == '\\') {
      out.push_back('/');
      continue;
    }
    // "%" is not in this set, so escapes already present are not encoded twice. Non-ASCII text is
    // encoded byte by byte: "é" in UTF-8 becomes "%C3%A9".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
        c == '^' || c == '|') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Authority backslashes: "http:\\host\path" reads as "http://host/path".
  if (special) std::replace(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start), '\\', '/');
  return out;
}

// A non-ASCII host in its ASCII (punycode) form by UTS #46, as the URL
// Standard's domain-to-ASCII does; none when the name is not valid.
std::optional<std::string> domain_to_ascii(const std::string& host) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened once, on the first call, and shared by later ones. If opening fails the pointer stays
  // null, and every non-ASCII host is refused from then on.
  static UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (!idna) return std::nullopt;
  // A name that outgrows this buffer makes ICU report an overflow, which counts as a failure
  // below, so a cut-off host is never returned.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // ICU functions return at once when handed a failed status, so it is reset before the call.
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // Faults in the name itself are reported in `info.errors` while `status` may still be a success,
  // so both are tested.
  if (U_FAILURE(status) || info.errors != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// True for exactly four decimal labels of one to three digits, each at most 255. The loop runs
// while `i <= size` so that a trailing dot yields an empty last label and fails.
bool is_dotted_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    auto dot = host.find('.', i);
    std::string_view label = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (label.empty() || label.size() > 3) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(label.data(), label.data() + label.size(), v);
    if (ec != std::errc() || p != label.data() + label.size() || v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

// The URL Standard reads a host whose last label is a number as IPv4 and
// fails when it is not a valid one ("1.2.3.999", "example.0x10").
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  // A bare "0x" counts too, since all_of over no digits is true.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return false;
}

}  // namespace

// The comparison is exact, so the scheme must already be in lower case; `from_curl` lowers it
// before asking.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// Reads the parts of a URL libcurl has parsed, with the URL Standard's
// normalisations on top.
struct UrlParser {
  static std::optional<Url> from_curl(CURLU* u);
};

std::optional<Url> Url::parse(std::string_view text) {
  // The limit applies to the raw text. Encoding can turn one byte into three, so a stored URL may
  // be longer than this.
  if (text.size() > kMaxUrlLength) return std::nullopt;
  std::string input = strip_input(text);
  if (input.find(':') == std::string::npos) return std::nullopt;
  bool special = starts_with_special_scheme(input);
  input = encode_outside_authority(input, special);
  CurlUrl u(curl_url());
  if (!u) return std::nullopt;
  // The flag admits schemes libcurl can't transfer, so a caller that wants only http(s) must test
  // `is_http` itself.
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return UrlParser::from_curl(u.get());
}

std::optional<Url> Url::resolve(const Url& base, std::string_view reference) {
  if (reference.size() > kMaxUrlLength) return std::nullopt;
  std::string ref = strip_input(reference);
  // An absolute reference stands by itself.
  auto colon = ref.find(':');
  auto first_delim = ref.find_first_of("/?#");
  if (colon != std::string::npos && (first_delim == std::string::npos || colon < first_delim) && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(ref[0])))
    return parse(ref);
  CurlUrl u(curl_url());
  if (!u) return std::nullopt;
  // The handle must hold the base first: setting a relative URL on a filled handle is what makes
  // libcurl resolve it.
  std::string base_text = base.serialize();
  if (curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  bool special = base.is_http();
  // The "x:" stands in for a scheme, so the encoder takes its colon and not one inside the
  // reference; substr removes it again. "//h/a b" becomes "//h/a%20b", its host untouched.
  std::string encoded = encode_outside_authority("x:" + ref, special).substr(2);
  if (special && encoded.rfind("\\\\", 0) == 0) encoded.replace(0, 2, "//");
  // An empty reference means the base itself, without its fragment.
  if (encoded.empty()) {
    Url same = base;
    same.fragment_.reset();
    return same;
  }
  if (curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return UrlParser::from_curl(u.get());
}

std::optional<Url> UrlParser::from_curl(CURLU* u) {
  Url url;
  auto scheme = get_part(u, CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  std::string sch = text::ascii_lower(*scheme);
  if (get_part(u, CURLUPART_ZONEID)) return std::nullopt;  // IPv6 scope ids
  std::optional<std::string> host = get_part(u, CURLUPART_HOST);
  if (host) {
    if (host->empty()) host.reset();
    else {
      if (std::any_of(host->begin(), host->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        host = domain_to_ascii(*host);
        if (!host) return std::nullopt;
      }
      *host = text::ascii_lower(*host);
      // A bracketed IPv6 host skips these checks, as its own colons and brackets are on the
      // forbidden list.
      if (host->front() != '[') {
        // Must follow the IDNA step: its mapping can turn full-width characters into ASCII
        // delimiters or digits that were not visible before.
        if (host->find_first_of(" <>^|%@:/\\?#[]") != std::string::npos) return std::nullopt;
        if (ends_in_number(*host) && !is_dotted_ipv4(*host)) return std::nullopt;
      }
    }
  }
  bool special = sch == "http" || sch == "https";
  if (special && !host) return std::nullopt;
  std::optional<std::uint16_t> port;
  if (auto p = get_part(u, CURLUPART_PORT)) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), v);
    if (ec != std::errc() || end != p->data() + p->size() || v > 65535) return std::nullopt;
    if (v != default_port(sch)) port = static_cast<std::uint16_t>(v);
  }
  std::string path = get_part(u, CURLUPART_PATH).value_or(special ? "/" : "");
  if (special && (path.empty() || path.front() != '/')) path.insert(path.begin(), '/');
  std::string user = get_part(u, CURLUPART_USER).value_or("");
  std::optional<std::string> password = get_part(u, CURLUPART_PASSWORD);
  if (password && password->empty()) password.reset();
  // Nothing is refused past this point; the fields are filled once the checks have passed.
  url.scheme_ = std::move(sch);
  url.username_ = std::move(user);
  url.password_ = std::move(password);
  url.host_ = std::move(host);
  url.port_ = port;
  url.path_ = std::move(path);
  url.query_ = get_part(u, CURLUPART_QUERY);
  url.fragment_ = get_part(u, CURLUPART_FRAGMENT);
  return url;
}

std::uint16_t Url::port_or_default() const { return port_ ? *port_ : default_port(scheme_); }

// `resolve` feeds this text back to libcurl as the base. Without a host the "//", credentials and
// port are all left out, as in "mailto:x".
std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || password_) {
      out += username_;
      if (password_) out += ":" + *password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::without_credentials_and_fragment() const {
  Url copy = *this;
  copy.username_.clear();
  copy.password_.reset();
  copy.fragment_.reset();
  return copy.serialize();
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_.value_or("");
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_or_default() == other.port_or_default();
}

std::string Url::for_log() const {
  Url copy = *this;
  copy.username_.clear();
  copy.password_.reset();
  copy.fragment_.reset();
  // The query goes before redaction runs; the "?…" added afterwards shows only that there was one.
  copy.query_.reset();
  std::string out = text::redact_link(copy.serialize());
  if (query_) out += "?…";
  return out;
}

std::string url_for_log(std::string_view text) {
  if (auto u = Url::parse(text)) return u->for_log();
  return "<unreadable URL>";
}

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its value:
// "a=1&&b=x%3Dy&c" gives (a, 1), (b, x=y) and (c, empty). Order and duplicates are kept.
QueryPairs parse_form_pairs(std::string_view query) {
  QueryPairs pairs;
  std::size_t i = 0;
  while (i <= query.size()) {
    auto amp = query.find('&', i);
    std::string_view piece = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(text::percent_decode(name, text::PlusIs::Space), text::percent_decode(value, text::PlusIs::Space));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return pairs;
}

std::string serialize_form_pairs(const QueryPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A literal "+" becomes %2B, which keeps it apart from an encoded space when `parse_form_pairs`
  // reads it back: "a b+c" is written "a+b%2Bc".
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
      else if (c == ' ') out.push_back('+');
      else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    encode(out, pairs[i].first);
    // Written even when the value is empty, so a pair with an empty name and value gives "=" and
    // is not lost as an empty piece on reading.
    out.push_back('=');
    encode(out, pairs[i].second);
  }
  return out;
}

}  // namespace app_core::net

#include "app_core/net/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "app_core/net/client_rules.h"
#include "app_core/net/loopback_peers.h"
#include "app_core/net/policies.h"
#include "platform/loopback.h"
#include "text/ascii.h"

namespace app_core::net::transfer {
namespace {

// What is kept of a redirect response's body (handed back on a stop).
constexpr std::size_t kRedirectBodyKeep = 64 * 1024;

// The body length a head declares (`length`: none without a
// Content-Length). `invalid` for one that is no length (RFC 9112 section
// 6.3: not digits, more than fits in the 63 bits a transfer counts with, or
// several values that differ, in one field or in several). Such an answer is
// an error: a body read until the connection closes could be cut short
// unnoticed.
struct DeclaredLength {
  bool invalid = false;
  std::optional<std::uint64_t> length;
};

DeclaredLength declared_body_length(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (!text::ascii_iequals(h.name, "content-length")) continue;
    std::string_view rest = h.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim_header_space(rest.substr(0, comma));
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() || item.front() == '+' ||
          value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {.invalid = true};
      if (length && *length != value) return {.invalid = true};
      length = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {.length = length};
}

// How the final response's body is taken when the server encoded it
// (Content-Encoding other than identity), decided once its head is in: a
// body read whole is undone as it arrives (gzip, x-gzip, deflate); a body
// streamed to the caller is refused, its bytes fit no offset of a file,
// unless the caller's sink undoes the coding itself. The refusal's cause,
// if any.
std::optional<std::string> take_coding(Hop& hop) {
  const std::string coding = content_coding(hop.headers);
  if (coding.empty()) return std::nullopt;
  const Request& req = *hop.request;
  if (req.on_body || hop.pull) {
    if (req.sink_undoes_coding) return std::nullopt;
    return unasked_coding_text(coding);
  }
  auto decoder = BodyDecoder::for_coding(coding);
  if (!decoder) return decoder.error();
  hop.decoder.emplace(std::move(*decoder));
  return std::nullopt;
}

// Appends a piece of a body read whole, within the request's cap; false
// stops the transfer (at the cap, or past it).
bool keep_body(Hop& hop, std::string_view piece) {
  const Request& req = *hop.request;
  if (req.max_body_bytes && hop.body.size() + piece.size() > req.max_body_bytes) {
    if (req.truncate_at_cap) {
      hop.body.append(piece.substr(0, req.max_body_bytes - hop.body.size()));
      hop.truncated = true;
    } else {
      hop.too_large = true;
    }
    return false;
  }
  hop.body.append(piece);
  return true;
}

}  // namespace

SlistPtr make_slist(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) {
    curl_slist* next = curl_slist_append(list, l.c_str());
    if (!next) break;
    list = next;
  }
  return SlistPtr(list);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  std::size_t whole = line.size();
  hop.last_activity = Clock::now();
  std::string_view t = trim_header_space(line);
  if (line.rfind("HTTP/", 0) == 0) {
    if (auto status = parse_status_line(t)) {
      hop.status = status->status;
      hop.reason = std::move(status->reason);
      hop.headers.clear();
    }
    hop.head_done = false;
    return whole;
  }
  if (t.empty()) {
    if (hop.status >= 100 && hop.status < 200) return whole;  // interim answer
    hop.head_done = true;
    const DeclaredLength declared = declared_body_length(hop.headers);
    if (declared.invalid) {
      hop.bad_length = true;
      return 0;
    }
    bool redirect = is_redirect_status(hop.status) && find_header(hop.headers, "location").has_value();
    hop.redirect_candidate = redirect;
    if (!redirect) {
      hop.final_head = true;
      curl_off_t sent = 0;
      if (hop.easy && curl_easy_getinfo(hop.easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0)
        hop.sent_before_answer = static_cast<std::uint64_t>(sent);
      const Request& req = *hop.request;
      if (req.on_head) {
        ResponseHead head{hop.status, hop.reason, hop.headers, hop.url};
        if (!req.on_head(head)) {
          hop.skipped = true;
          return 0;  // stop here: no body
        }
      }
      if (req.max_body_bytes && !req.truncate_at_cap && !req.on_body && declared.length &&
          *declared.length > req.max_body_bytes) {
        hop.too_large = true;
        return 0;
      }
      hop.declared_length = declared.length;
      if (auto refused = take_coding(hop)) {
        hop.coding_error = std::move(*refused);
        return 0;
      }
    }
    return whole;
  }
  if (auto header = parse_header_line(t)) hop.headers.push_back(std::move(*header));
  return whole;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t len = size * n;
  hop.last_activity = Clock::now();
  const Request& req = *hop.request;
  if (hop.redirect_candidate) {
    std::size_t keep = std::min(len, kRedirectBodyKeep - std::min(kRedirectBodyKeep, hop.body.size()));
    hop.body.append(data, keep);
    return len;
  }
  if (hop.pull) {
    // No reader waiting, or the reader has its chunk: libcurl keeps this
    // piece and hands it over again when the next read resumes the transfer.
    if (!hop.sink || hop.sink->size() >= hop.sink_goal) {
      hop.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    hop.sink->append(data, len);
    return len;
  }
  if (req.on_body) {
    if (!req.on_body(std::string_view(data, len))) {
      hop.aborted = true;
      return 0;
    }
    return len;
  }
  if (hop.decoder) {
    hop.encoded_bytes += len;
    std::string decoded;
    if (auto fed = hop.decoder->feed(std::string_view(data, len), decoded); !fed) {
      hop.coding_error = fed.error();
      return 0;
    }
    return keep_body(hop, decoded) ? len : 0;
  }
  return keep_body(hop, std::string_view(data, len)) ? len : 0;
}

std::optional<std::string> check_decoded_body(const Hop& hop) {
  // An empty body (a HEAD, a 204 or 304) has no coding to undo.
  if (!hop.decoder || hop.truncated || hop.skipped || hop.encoded_bytes == 0) return std::nullopt;
  if (hop.declared_length && hop.encoded_bytes != *hop.declared_length)
    return "the body ended after " + std::to_string(hop.encoded_bytes) + " of " + std::to_string(*hop.declared_length) +
           " bytes";
  if (auto whole = hop.decoder->finish(); !whole) return whole.error();
  return std::nullopt;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::uint64_t want = std::min<std::uint64_t>(size * n, hop.upload_total - hop.upload_sent);
  if (hop.request->upload_piece) want = std::min<std::uint64_t>(want, hop.request->upload_piece);
  if (want == 0) return 0;
  std::size_t got = 0;
  if (hop.file) {
    got = std::fread(buffer, 1, want, hop.file);
    if (got == 0) {
      hop.file_short = true;
      return CURL_READFUNC_ABORT;
    }
  } else {
    got = static_cast<std::size_t>(want);
    std::memcpy(buffer, hop.bytes.data() + hop.upload_sent, got);
  }
  hop.upload_sent += got;
  hop.last_activity = Clock::now();
  if (hop.request->on_upload) hop.request->on_upload(hop.upload_sent, hop.upload_total);
  return got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& hop = *static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > hop.upload_total)
    return CURL_SEEKFUNC_CANTSEEK;
  if (hop.file && std::fseek(hop.file, static_cast<long>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
  hop.upload_sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  return hop.cancelled->load() ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && hop.check_addresses) {
    bool global = false;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      std::uint8_t b[4];
      std::memcpy(b, &in->sin_addr, 4);
      global = is_global_ipv4(b);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address->family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      std::uint8_t b[16];
      std::memcpy(b, &in6->sin6_addr, 16);
      global = is_global_ipv6(b);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    if (!global) {
      hop.blocked = true;
      hop.blocked_address = text;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Once connected, before anything is sent: a connection to a loopback
// address goes to whoever listens there, and any local user may listen on a
// loopback port the user's own server is not holding. The request (its
// credentials, its body) goes only to a listener of this user's.
int on_connected(void* user, char* peer_ip, char*, int peer_port, int) {
  auto& hop = *static_cast<Hop*>(user);
  if (peer_port != hop.direct_port || peer_port <= 0 || peer_port > 65535 || !platform::is_loopback_address(peer_ip))
    return CURL_PREREQFUNC_OK;
  const auto port = static_cast<std::uint16_t>(peer_port);
  if (platform::loopback_listener_owner_at(peer_ip, port) == platform::LoopbackOwner::Own) return CURL_PREREQFUNC_OK;
  hop.foreign_listener = foreign_listener_text(peer_ip, port);
  return CURL_PREREQFUNC_ABORT;
}

Error error_from_curl(CURLcode rc, const char* detail, const Hop& hop, Millis total, bool total_hit) {
  std::string text = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(rc));
  bool after = hop.final_head;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (total_hit) return make_error(ErrorKind::Timeout, "operation timed out after " + std::to_string(total.count()) + " ms", after);
      return make_error(ErrorKind::Timeout, "operation timed out: " + text, after);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return make_error(ErrorKind::Connect, "error sending request: " + text, after);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return make_error(ErrorKind::Tls, "TLS error: " + text, after);
    case CURLE_ABORTED_BY_CALLBACK:
      return make_error(ErrorKind::Cancelled, "request cancelled", after);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return make_error(ErrorKind::InvalidUrl, "invalid URL: " + text, after);
    default:
      return make_error(ErrorKind::Protocol, (after ? "error reading response body: " : "error sending request: ") + text,
                        after);
  }
}

}  // namespace app_core::net::transfer

// The "/video/{token}" route of the loopback media server.
#include <fmt/format.h>

#include "app_core/media_server/byte_range.h"
#include "app_core/media_server/cors.h"
#include "app_core/media_server/local_server.h"
#include "app_core/media_server/mime_types.h"
#include "app_core/media_server/served_file.h"
#include "app_core/media_server/token.h"
#include "app_core/video_proxy.h"
#include "runtime/log.h"

namespace app_core::media_server {
namespace {

// The closing slash is part of the prefix, so a bare "/video" does not match.
constexpr std::string_view kRoute = "/video/";
constexpr const char* kMethods = "GET, HEAD, OPTIONS";
constexpr const char* kAllowHeaders = "Range, Content-Type";
// Browsers hide most headers of a cross-origin answer from scripts unless they are named here; a
// player needs these to seek.
constexpr const char* kExposeHeaders = "Content-Length, Content-Range, Accept-Ranges";

// A token as it may appear in a log line: a request's text is quoted unless
// it has the token form.
std::string shown_token(std::string_view token) {
  return is_token_text(token) ? std::string(token) : logging::quoted(token);
}

// Without an accepted origin the answer still goes out, but lacks the header a browser needs
// before it lets a cross-origin script read it. The origin is echoed by name because browsers
// refuse "*" together with credentials.
void add_cors(HeaderList& headers, const std::optional<std::string>& origin) {
  if (origin) headers.emplace_back("Access-Control-Allow-Origin", *origin);
  headers.emplace_back("Access-Control-Allow-Methods", kMethods);
  headers.emplace_back("Access-Control-Allow-Headers", kAllowHeaders);
  if (origin) headers.emplace_back("Access-Control-Allow-Credentials", "true");
}

// Content-Type, Content-Length, Accept-Ranges, Cache-Control and the CORS
// headers of a content answer.
HttpResponse content_answer(int status, std::string_view type, std::uint64_t length,
                            const std::optional<std::string>& origin) {
  HttpResponse r;
  r.status = status;
  // This assignment replaces the whole list, so the CORS headers have to be added after it.
  // `length` is the size of the body sent, which for a partial answer is less than the file's.
  r.headers = {{"Content-Type", std::string(type)},
               {"Content-Length", std::to_string(length)},
               {"Accept-Ranges", "bytes"},
               {"Cache-Control", "no-store"}};
  add_cors(r.headers, origin);
  r.headers.emplace_back("Access-Control-Expose-Headers", kExposeHeaders);
  return r;
}

HttpResponse preflight(const std::optional<std::string>& origin) {
  HttpResponse r;
  r.status = 204;
  add_cors(r.headers, origin);
  // In seconds: a browser may reuse the preflight's result for up to a day.
  r.headers.emplace_back("Access-Control-Max-Age", "86400");
  return r;
}

// Returns a copy, so the file is examined and opened after the map's read callback has ended, and
// the entry stays usable if the map changes meanwhile.
std::optional<RegisteredFile> lookup(LocalServerData& server, const std::string& token) {
  return server.tokens.read([&](const auto& files) -> std::optional<RegisteredFile> {
    auto it = files.find(token);
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
}

// The path of a registered file names another file now: nothing is served,
// as for a token never registered.
HttpResponse changed_answer(const RegisteredFile& file) {
  logging::error(kLocalServerTarget, "[LocalServer] File changed since it was registered: {}",
                 logging::quoted(file.path));
  return text_response(404, "Not Found");
}

// Works from metadata alone and never opens the file. A Range header is not looked at: the answer
// is 200 with the full size.
HttpResponse head_answer(LocalServerData& server, const std::string& token, const std::optional<std::string>& origin) {
  auto path = lookup(server, token);
  if (!path) {
    logging::error(kLocalServerTarget, "[LocalServer] HEAD token not found: {}", shown_token(token));
    return text_response(404, "Not Found");
  }
  auto size = served_file_size(*path);
  // Must come before the general failure branch, which would answer 500 and pass the failure text
  // on to the client.
  if (!size && size.error().step == ServeFailure::Step::Changed) return changed_answer(*path);
  if (!size) {
    logging::error(kLocalServerTarget, "[LocalServer] HEAD metadata failed: {}", size.error().text);
    return text_response(500, "Error: " + size.error().text);
  }
  return content_answer(200, content_type_for_path(path->path), *size, origin);
}

HttpResponse get_answer(LocalServerData& server, const std::string& token, const RequestHead& request,
                        const std::optional<std::string>& origin) {
  // The token's form is not tested beforehand; malformed text is simply not found in the map and
  // gets the same 404 as an unknown token.
  auto path = lookup(server, token);
  if (!path) {
    logging::error(kLocalServerTarget, "[LocalServer] Token not found: {}", shown_token(token));
    return text_response(404, "Not Found");
  }
  logging::info(kLocalServerTarget, "[LocalServer] Serving file: {}", logging::quoted(path->path));
  auto file = open_served_file(*path);
  if (!file) {
    const auto& failure = file.error();
    if (failure.step == ServeFailure::Step::Changed) return changed_answer(*path);
    if (failure.step == ServeFailure::Step::Metadata) {
      logging::error(kLocalServerTarget, "[LocalServer] Failed to get file metadata: {}", failure.text);
      return text_response(500, "Error: " + failure.text);
    }
    logging::error(kLocalServerTarget, "[LocalServer] Failed to open file: {}", failure.text);
    return text_response(500, "Open Error: " + failure.text);
  }
  // Taken from the opened descriptor, so the range is worked out against the same file that is
  // streamed.
  const std::uint64_t size = file->size;
  const std::string_view type = content_type_for_path(path->path);
  std::optional<std::string_view> range_text = request.header("Range");
  // A value with unprintable bytes is treated as if the header had not been sent.
  if (range_text && !is_printable_header_value(*range_text)) range_text.reset();
  RangeRequest range = parse_range_header(range_text, size);

  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    // Reading `*range_text` relies on `parse_range_header` giving Unsatisfiable only when it was
    // handed a value.
    logging::info(kLocalServerTarget, "[LocalServer] Range not satisfiable: {} of {} bytes",
                  logging::quoted(*range_text), size);
    // No body follows, hence length 0; Content-Range tells the client the real size so that it can
    // ask again.
    HttpResponse r = content_answer(416, type, 0, origin);
    r.headers.emplace_back("Content-Range", unsatisfied_content_range(size));
    return r;
  }
  const bool partial = range.kind == RangeRequest::Kind::Partial;
  // Both ends are inclusive: a whole file of 1000 bytes is 0 to 999. For an empty file, `size - 1`
  // would wrap round to a huge number, so 0 to 0 stands in and the length is set to 0 separately.
  ByteRange bytes = partial ? range.range : ByteRange{0, size == 0 ? 0 : size - 1};
  const std::uint64_t length = size == 0 ? 0 : bytes.length();
  logging::info(kLocalServerTarget, "[LocalServer] Range: bytes {}-{}/{} ({}) - streaming in 1024KB chunks",
                bytes.first, size == 0 ? 0 : bytes.last, size, type);
  HttpResponse r = content_answer(partial ? 206 : 200, type, length, origin);
  // For bytes 100 to 199 of 1000, the status is 206, Content-Length is 100 and the slice starts at
  // offset 100.
  if (partial) r.headers.emplace_back("Content-Range", content_range(bytes, size));
  // The response takes over the descriptor; `file->fd` must not be used after this.
  r.file = FileSlice{std::move(file->fd), bytes.first, length};
  return r;
}

}  // namespace

HttpResponse answer_video_request(const RequestHead& request, LocalServerData& server,
                                  const std::vector<std::string>& trusted_origins) {
  std::string_view path = request.path();
  if (path.substr(0, kRoute.size()) != kRoute) return text_response(404, "Not Found");
  std::string token(path.substr(kRoute.size()));
  // One path segment: "/video/a/b" is no route of ours.
  if (token.empty() || token.find('/') != std::string::npos) return text_response(404, "Not Found");

  auto origin = allowed_origin(request.header("Origin"), trusted_origins);
  // Answered before any lookup, so a preflight for an unknown token also gets 204.
  if (request.method == "OPTIONS") return preflight(origin);
  if (request.method == "HEAD") return head_answer(server, token, origin);
  if (request.method == "GET") return get_answer(server, token, request, origin);
  HttpResponse r = text_response(405, "Method Not Allowed");
  // HTTP requires a 405 answer to list the methods that are allowed.
  r.headers.emplace_back("Allow", kMethods);
  return r;
}

}  // namespace app_core::media_server

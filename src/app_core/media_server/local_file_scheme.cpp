/*
 * Turns a web view's request for a local file into a full, partial or error answer. The handler
 * moves each request to the blocking pool, where the token is looked up in the shared map and a
 * copy of its entry goes to answer_file; a caller that already has a path enters there without an
 * entry. Small bodies are read before the answer returns, while larger ones are pulled later
 * through a stream callback that owns the open descriptor. The map and the trusted origins are the
 * state requests share.
 */
#include "app_core/media_server/local_file_scheme.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "app_core/media_server/byte_range.h"
#include "app_core/media_server/cors.h"
#include "app_core/media_server/mime_types.h"
#include "app_core/media_server/served_file.h"
#include "app_core/media_server/token.h"
#include "app_core/video_proxy.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace app_core::media_server {
namespace {

constexpr std::string_view kTarget = "app_core::local_file_protocol";
constexpr const char* kMethods = "GET, HEAD, OPTIONS";
constexpr const char* kAllowHeaders = "Range, Content-Type";
// A cross-origin script can read Content-Range and Accept-Ranges only because they are listed
// here.
constexpr const char* kExposeHeaders = "Content-Length, Content-Range, Accept-Ranges";

shell::SchemeResponse plain(int status, std::string body) {
  shell::SchemeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

void add_origin(shell::Headers& headers, const std::optional<std::string>& origin) {
  if (!origin) return;
  headers.emplace_back("Access-Control-Allow-Origin", *origin);
}

// Reads up to `length` bytes from `offset`; fewer when the file ends first.
runtime::Result<std::string> read_piece(int fd, std::uint64_t offset, std::uint64_t length) {
  // The whole buffer is allocated up front, so callers keep `length` within kLocalFileChunkBytes.
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked, so the loop requests the rest: after 100 of 256
    // bytes it asks for 156 at offset + 100.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    // A signal arrived before any byte was read, which is no failure of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return runtime::Err("Failed to read file: " + file_ops::os_error_text(errno));
    // End of file gives a short, possibly empty, string rather than an error, so callers must
    // check the size they got.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// A null `pinned` means the file is known by path alone; otherwise `served` is that entry's path.
shell::SchemeResponse answer_file(const shell::SchemeRequest& request, const std::string& served,
                                  const RegisteredFile* pinned, const std::optional<std::string>& origin);

}  // namespace

shell::SchemeResponse answer_localfile_request(const shell::SchemeRequest& request, const LocalFileMap& files,
                                               const std::vector<std::string>& trusted_origins) {
  const std::string token = videoproxy_token(request.uri);
  // The token comes from the request's URI, so one that fails the check is quoted for the log; the
  // lookup below still uses the raw text.
  const std::string shown = is_token_text(token) ? token : logging::quoted(token);
  logging::info(kTarget, "[LocalFile Protocol] {} request for token: {}", request.method, shown);
  auto origin_header = request.header("origin");
  auto origin = allowed_origin(origin_header ? std::optional<std::string_view>(*origin_header) : std::nullopt,
                               trusted_origins);

  // A preflight is answered before the lookup, so even an unknown token gets 204.
  if (request.method == "OPTIONS") {
    shell::SchemeResponse r = plain(204, "");
    add_origin(r.headers, origin);
    r.headers.emplace_back("Access-Control-Allow-Methods", kMethods);
    r.headers.emplace_back("Access-Control-Allow-Headers", kAllowHeaders);
    if (origin) r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    r.headers.emplace_back("Access-Control-Max-Age", "86400");
    return r;
  }

  // The entry is copied out, so the slower file work runs after the map read has ended and holds
  // no reference into the map.
  auto file = files.read([&](const auto& map) -> std::optional<RegisteredFile> {
    auto it = map.find(token);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  if (!file) {
    logging::error(kTarget, "[LocalFile Protocol] Token not found: {}", shown);
    return plain(404, "Not Found");
  }
  // The pointer is to the local copy, which outlives this call; the stream callback must not
  // capture it, as it runs later.
  return answer_file(request, file->path, &*file, origin);
}

shell::SchemeResponse answer_local_path_request(const shell::SchemeRequest& request, const std::string& path,
                                                const std::optional<std::string>& origin) {
  return answer_file(request, path, nullptr, origin);
}

namespace {

shell::SchemeResponse answer_file(const shell::SchemeRequest& request, const std::string& served,
                                  const RegisteredFile* pinned, const std::optional<std::string>& origin) {
  const std::optional<std::string> path = served;
  // Used for the first open and again for the retry, so both apply the same check on a registered
  // file.
  auto open = [&] { return pinned ? open_served_file(*pinned) : open_served_file(*path); };
  // A registered path that names another file now serves nothing.
  auto changed = [&] {
    logging::error(kTarget, "[LocalFile Protocol] File changed since it was registered: {}", logging::quoted(*path));
    return plain(404, "Not Found");
  };
  logging::info(kTarget, "[LocalFile Protocol] Serving file: {}", logging::quoted(*path));
  // This size is reported to HEAD only; other methods use the size that comes with the opened
  // file.
  auto size = pinned ? served_file_size(*pinned) : served_file_size(*path);
  // Tested ahead of the general failure, so that a replaced file gives 404 and not 500.
  if (!size && size.error().step == ServeFailure::Step::Changed) return changed();
  if (!size) {
    logging::error(kTarget, "[LocalFile Protocol] Failed to get file metadata: {}", size.error().text);
    return plain(500, "Error: " + size.error().text);
  }
  const std::string type(content_type_for_path(*path));

  // HEAD returns before the Range header is looked at, so it reports 200 and the full size even
  // when a range was asked for.
  if (request.method == "HEAD") {
    logging::info(kTarget, "[LocalFile Protocol] HEAD response: {} bytes, type: {}", *size, type);
    shell::SchemeResponse r = plain(200, "");
    r.headers = {{"Content-Type", type},
                 {"Content-Length", std::to_string(*size)},
                 {"Accept-Ranges", "bytes"},
                 // No credentials go with a wildcard.
                 {"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Allow-Methods", kMethods},
                 {"Access-Control-Allow-Headers", kAllowHeaders},
                 {"Access-Control-Expose-Headers", kExposeHeaders}};
    return r;
  }

  auto content_headers = [&](shell::Headers& h) {
    h.emplace_back("Accept-Ranges", "bytes");
    add_origin(h, origin);
    h.emplace_back("Access-Control-Allow-Methods", kMethods);
    h.emplace_back("Access-Control-Allow-Headers", kAllowHeaders);
    if (origin) h.emplace_back("Access-Control-Allow-Credentials", "true");
    h.emplace_back("Access-Control-Expose-Headers", kExposeHeaders);
  };

  auto range_header = request.header("range");
  std::optional<std::string_view> range_text;
  // A Range value with unprintable characters counts as absent, and the request is served from
  // byte 0.
  if (range_header && is_printable_header_value(*range_header)) range_text = *range_header;
  auto file = open();
  if (!file && file.error().step == ServeFailure::Step::Changed) return changed();
  if (!file) {
    std::string text = (file.error().step == ServeFailure::Step::Metadata ? "Error: " : "Failed to open file: ") +
                       file.error().text;
    logging::error(kTarget, "[LocalFile Protocol] {}", text);
    return plain(500, text);
  }
  const std::uint64_t total = file->size;
  RangeRequest range = parse_range_header(range_text, total);
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    shell::SchemeResponse r = plain(416, "");
    r.headers = {{"Content-Range", unsatisfied_content_range(total)}, {"Content-Length", "0"}};
    content_headers(r.headers);
    return r;
  }
  const bool ranged = range.kind == RangeRequest::Kind::Partial;
  if (ranged) {
    logging::info(kTarget, "[LocalFile Protocol] Range request: bytes={}-{} (file size: {})", range.range.first,
                  range.range.last, total);
  }
  const std::uint64_t first = ranged ? range.range.first : 0;
  const std::uint64_t wanted = ranged ? range.range.length() : total;
  // A 25 MiB file asked for without a range is cut to 10485760 bytes and goes out as 206 with
  // "bytes 0-10485759/26214400".
  const std::uint64_t length = std::min(wanted, kLocalFilePieceBytes);
  shell::SchemeResponse r;
  std::uint64_t n = length;
  // Reading here lets a failure still become a 500 and Content-Length match the bytes obtained; a
  // streamed answer has its headers set before the first read.
  if (length <= kLocalFileChunkBytes) {
    auto bytes = read_piece(file->fd.get(), first, length);
    if (!bytes) {
      // A read that failed is tried once more on a fresh descriptor.
      if (auto again = open(); !again)
        bytes = runtime::Err("Failed to reopen file: " + again.error().text);
      else
        bytes = read_piece(again->fd.get(), first, length);
    }
    if (!bytes) {
      logging::error(kTarget, "[LocalFile Protocol] {}", bytes.error());
      return plain(500, bytes.error());
    }
    n = bytes->size();
    r.body = std::move(*bytes);
  } else {
    // Larger pieces go out chunk by chunk as the web view reads them; a file
    // that shrinks meanwhile ends the answer early.
    r.stream = [fd = std::make_shared<UniqueFd>(std::move(file->fd)), offset = first,
                left = length]() mutable -> std::optional<std::string> {
      // A 300 KiB piece gives chunks of 256 KiB and 44 KiB, then this end mark.
      if (left == 0) return std::nullopt;
      auto chunk = read_piece(fd->get(), offset, std::min(left, kLocalFileChunkBytes));
      // The status and length are already set by now, so a read error can only end the body, just
      // as end of file does.
      if (!chunk || chunk->empty()) return std::nullopt;
      // Advances by the bytes obtained, not those asked for, so a short chunk leaves no gap.
      offset += chunk->size();
      left -= chunk->size();
      return std::move(*chunk);
    };
  }
  r.headers.emplace_back("Content-Type", type);
  r.headers.emplace_back("Content-Length", std::to_string(n));
  // A request without a range also becomes 206 when fewer bytes than the file's size are sent,
  // which tells the player there is more to ask for.
  if (ranged || n < total) {
    r.status = 206;
    // A file that shrank since it was opened can leave nothing to send.
    std::uint64_t last = n == 0 ? first : first + n - 1;
    logging::info(kTarget, "[LocalFile Protocol] Returning 206 Partial Content: bytes {}-{}/{}", first, last, total);
    // Both ends are inclusive: 500 bytes from offset 1000 give 1000-1499.
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, total));
  } else {
    r.status = 200;
    logging::info(kTarget, "[LocalFile Protocol] Returning 200 OK: {} bytes", n);
  }
  content_headers(r.headers);
  return r;
}

}  // namespace

shell::SchemeHandler localfile_protocol_closure(std::shared_ptr<LocalFileMap> files,
                                                std::vector<std::string> trusted_origins) {
  // Shared so that each request's task copies a pointer and not the list.
  auto trusted = std::make_shared<const std::vector<std::string>>(std::move(trusted_origins));
  return [files = std::move(files), trusted](const shell::App&, shell::SchemeRequest request,
                                             shell::SchemeResponder responder) {
    // The task may outlive this call, so it owns the request and shares ownership of the map and
    // the origins.
    runtime::spawn_blocking([files, trusted, request = std::move(request), responder]() mutable {
      responder.respond(answer_localfile_request(request, *files, *trusted));
    });
  };
}

}  // namespace app_core::media_server

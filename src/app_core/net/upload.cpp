/*
 * Sends a file from disk to a URL with a streamed PUT and turns the outcome into a message for the
 * caller. The path is checked first, so that a missing or unreadable file fails before any request
 * is made, then the content type is settled and the transfer runs. A success status counts only if
 * the whole file had gone out before the answer; another status is reported with an excerpt of the
 * server's body. The streaming step can also be used alone, with the caller's own client, progress
 * callback and piece size.
 */
#include "app_core/net/upload.h"
#include "app_core/command_utils_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app_core/net/charset.h"
#include "platform/system.h"
#include "text/http_status.h"
#include "text/terminal.h"
#include "text/utf8.h"
#include "app_core/video_proxy.h"
#include "runtime/log.h"

namespace app_core::net {
namespace {

constexpr std::string_view kTarget = "app_core::network";
// What an error text shows of a refused upload's body.
constexpr std::size_t kShownRefusalBytes = 2048;

// Used for the log line, which leaves out whatever the query carries: "/a?x=1" becomes "/a".
// Without a question mark the whole URL is kept.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

std::string_view mime_type_for_path(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // The dot is looked for in the last path component only, so "dir.mp3/file" has no extension; a
  // name whose only dot is its first character, like ".mp3", has none either.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view raw = name.substr(dot + 1);
  // Invalid UTF-8 becomes an empty extension, which matches no row and so ends at the general
  // type, as does a name ending in a dot.
  std::string ext = text::utf8::is_valid(raw) ? text::utf8::to_lower(raw) : std::string();
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"mp3", "audio/mpeg"},  {"mpga", "audio/mpeg"},       {"m4a", "audio/mp4"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},   {"aac", "audio/aac"},         {"mp4", "video/mp4"},        {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"}, {"mpg", "video/mpeg"},    {"mpeg", "video/mpeg"},      {"webm", "video/webm"},
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},       {"png", "image/png"},        {"gif", "image/gif"},
      {"webp", "image/webp"}, {"srt", "application/x-subrip"}, {"txt", "text/plain"},   {"ass", "text/plain"},
      {"ssa", "text/plain"},
  };
  for (const auto& r : kTypes)
    if (ext == r.ext) return r.type;
  return "application/octet-stream";
}

// `size` must be the file's length in bytes, as it is also the measure for a premature success:
// with 1000 given and 400 sent when a 200 arrives, the result is an error. A status outside 200 to
// 299 comes back as a response, not an error, so callers must check it.
tl::expected<Response, Error> put_file_streamed(const Client& client, const std::filesystem::path& path,
                                                std::uint64_t size, const std::string& url, Headers headers,
                                                Millis total_timeout,
                                                std::function<void(std::uint64_t, std::uint64_t)> on_sent,
                                                std::size_t piece, runtime::CancelToken cancel) {
  Request req;
  req.method = Method::Put;
  req.url = url;
  req.headers = std::move(headers);
  req.body_file = path;
  req.body_file_size = size;
  req.total_timeout = total_timeout;
  req.on_upload = std::move(on_sent);
  req.upload_piece = piece;
  req.cancel = std::move(cancel);
  // The storage may send the upload on; the signed address stays with it.
  req.send_referer = false;
  // A refusal's body is read for the error text, within reason.
  req.max_body_bytes = kRefusalBodyCap;
  // A refusal's body longer than the cap is cut and marked truncated; without this the cap would
  // turn the refusal into an error and its status would be lost to the caller.
  req.truncate_at_cap = true;
  // Returning false ends the transfer at the head, so a success body is not read; a refusal
  // returns true to let its body in.
  req.on_head = [](const ResponseHead& head) { return head.status < 200 || head.status > 299; };
  auto res = client.fetch(req);
  // A yes before the last byte went out is no receipt of the file: the
  // server cannot have stored what it never got.
  if (res && res->status >= 200 && res->status <= 299 && res->sent_before_answer < size)
    return tl::unexpected(Error{ErrorKind::Protocol, early_answer_text(res->status, res->sent_before_answer, size)});
  return res;
}

std::string early_answer_text(int status, std::uint64_t sent, std::uint64_t size) {
  return "the server answered " + text::status_with_reason(status) + " after " + std::to_string(sent) + " of " +
         std::to_string(size) + " bytes had been sent";
}

runtime::Result<std::string> put_file_to_url(const std::string& file_path, const std::string& upload_url,
                                             std::optional<std::string> content_type, runtime::CancelToken cancel) {
  logging::info(kTarget, "Uploading file: {} -> {}", file_path, without_query(upload_url));
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    std::string error = "File does not exist: " + file_path;
    logging::error(kTarget, "{}", error);
    return runtime::Err(error);
  }
  logging::info(kTarget, "Reading file content...");
  // A directory is caught here because opening one for reading can succeed on Linux and fail only
  // at the first read.
  int read_error = S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (!read_error) {
    // The file is opened only to learn whether it can be, and closed at once; the transfer is
    // given the path, not this handle.
    if (FILE* f = std::fopen(file_path.c_str(), "rbe")) std::fclose(f);
    else read_error = errno;
  }
  if (read_error) {
    std::string error = "Failed to read file: " + platform::os_error_text(read_error) + " (" + file_path + ")";
    logging::error(kTarget, "{}", error);
    return runtime::Err(error);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Divided by 1024 twice, so 5242880 bytes show as 5.00 MB.
  logging::info(kTarget, "File size: {:.2f} MB", static_cast<double>(size) / 1024.0 / 1024.0);
  // A type given by the caller is used as it stands, even an empty one; the extension is consulted
  // only when none was given.
  std::string type = content_type ? *content_type : std::string(mime_type_for_path(file_path));
  Headers headers{{"Content-Type", type}};
  // A type that cannot be sent is refused as the client would refuse it,
  // before it is logged.
  if (auto bad = check_request_headers(headers)) return runtime::Err("Failed to upload: " + bad->message);
  logging::info(kTarget, "Content-Type: {}", type);
  logging::info(kTarget, "Sending PUT...");
  // The null callback means no progress reports, and the 0 before the token sets no limit on the
  // size of an upload piece. `headers` is moved away here and must not be used afterwards.
  auto res = put_file_streamed(shared_http_client(), file_path, size, upload_url, std::move(headers), Millis(0), nullptr,
                               0, std::move(cancel));
  // Covers transfer failures and the premature success alike, since both arrive as errors.
  if (!res) return runtime::Err("Failed to upload: " + res.error().message);
  std::string status = text::status_with_reason(res->status);
  logging::info(kTarget, "Upload response status: {}", status);
  if (res->status >= 200 && res->status <= 299) return "Upload successful: " + upload_url;
  // A refusal may carry a body of any size: a few kilobytes of it are shown.
  std::string body = text::excerpt(decode_body_text(res->body, res->header("content-type")), kShownRefusalBytes,
                                   res->truncated ? std::optional<std::uint64_t>(res->body.size()) : std::nullopt,
                                   res->truncated);
  logging::error(kTarget, "Upload failed: {} - {}", status, body);
  return runtime::Err("Upload failed with status: " + status + " - " + body);
}

runtime::Result<std::string> file_put_to_url(const std::string& file_path, const std::string& upload_url,
                                             std::optional<std::string> content_type) {
  // Refuses a path that fails the regular-file check with that check's own message, before the
  // upload logs anything. No cancel token is passed on from here.
  if (auto ok = command_utils::require_regular_file(file_path); !ok) return runtime::Err(ok.error());
  return put_file_to_url(file_path, upload_url, std::move(content_type));
}

}  // namespace app_core::net

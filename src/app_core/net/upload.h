// Uploads of local files with one PUT to a presigned URL (a URL that carries
// its own signed permission to write one object). The file is streamed from
// disk with the length declared up front; the first log line shows the URL
// without its query (the signature never reaches the log).
//
// BLOCKING: `put_file_to_url` and `put_file_streamed` wait for the upload;
// run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/net/client.h"
#include "runtime/result.h"

namespace app_core::net {

// Content-Type by the file's extension (lower-cased); "application/octet-stream"
// for any other extension or none.
std::string_view mime_type_for_path(std::string_view path);

// Command "file_put_to_url" (keys `filePath`, `uploadUrl`, `contentType`) and
// the command-line mode's upload: "Upload successful: <uploadUrl>" or one of
// "File does not exist: ", "Failed to read file: ", "Failed to upload: ",
// "Upload failed with status: " (the refusal's body follows, cut to a few
// kilobytes with a note of its whole size). `cancel` ends the upload and
// keeps one from starting.
runtime::Result<std::string> put_file_to_url(const std::string& file_path, const std::string& upload_url,
                                             std::optional<std::string> content_type,
                                             runtime::CancelToken cancel = {});
runtime::Result<std::string> file_put_to_url(const std::string& file_path, const std::string& upload_url,
                                             std::optional<std::string> content_type);

// The error of a 2xx answer that came before the whole body had gone out:
// "the server answered 200 OK after 163840 of 30000000 bytes had been sent".
std::string early_answer_text(int status, std::uint64_t sent, std::uint64_t size);

// One streamed PUT of the first `size` bytes of `path` on `client`, with the
// headers given (Content-Length comes from `size`) and no others: a redirect
// of the storage gets no Referer, so the signed address goes to no other
// host. `on_sent` sees the bytes read from the file so far. The file may
// not shrink below `size` while it is sent; growth past it is not sent. A
// 2xx answer before every byte went out fails (`early_answer_text`). The
// body of a refusal is read up to `kRefusalBodyCap` bytes
// (`Response::truncated` beyond).
inline constexpr std::uint64_t kRefusalBodyCap = 4 * 1024 * 1024;
tl::expected<Response, Error> put_file_streamed(const Client& client, const std::filesystem::path& path,
                                                std::uint64_t size, const std::string& url, Headers headers,
                                                Millis total_timeout,
                                                std::function<void(std::uint64_t sent, std::uint64_t total)> on_sent,
                                                std::size_t piece = 0, runtime::CancelToken cancel = {});

}  // namespace app_core::net

/*
 * Gets a URL over HTTP, either into a file or as a short text. The file path hashes each chunk as
 * it is written, so the caller can compare the SHA-256 without reading the file again. Both
 * functions build a client of their own for the one request and accept only statuses 200 to 299.
 * Failures of the file path are sorted into kinds, so that the installer can word them
 * differently.
 */
#include "app_core/yt_dlp/fetch.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app_core/net/client.h"
#include "platform/created_files.h"
#include "text/http_status.h"

namespace app_core::yt_dlp {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Two digits for each byte, leading zero kept: 0x0a gives "0a", so the 32 bytes of a SHA-256 give
// 64 characters.
std::string hex(const unsigned char* md, unsigned len) {
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One client per installation call, with the tool's total time-out.
net::Client make_client(const FetchOptions& options) {
  net::ClientOptions o;
  o.name = "installer";
  o.max_redirects = static_cast<int>(options.max_redirects);
  o.total_timeout = std::chrono::duration_cast<net::Millis>(options.total_timeout);
  // Connecting may use up the whole allowance; the total still bounds connecting and transfer
  // together.
  o.connect_timeout = std::chrono::duration_cast<net::Millis>(options.total_timeout);
  return net::Client(o);
}

// Sorts the client's outcome into the installer's kinds. `sink_error` is set
// when our own file write stopped the transfer.
FetchFailure failure_of(const net::Error& e, const std::string& sink_error) {
  // Asked first: a failed write stops the transfer and so also reaches here as a client error,
  // which would otherwise be reported as a network fault.
  if (!sink_error.empty()) return FetchFailure{FetchFailure::Kind::Write, sink_error};
  if (e.after_head) return FetchFailure{FetchFailure::Kind::Read, e.message};
  return FetchFailure{FetchFailure::Kind::Connect, e.message};
}

bool ok_status(int status) { return status >= 200 && status <= 299; }

}  // namespace


tl::expected<Fetched, FetchFailure> fetch_to_file(const std::string& url, const std::filesystem::path& dest,
                                                  const FetchOptions& options) {
  // The user's alone from its creation: a program the installer runs.
  std::unique_ptr<std::FILE, FileCloser> file(platform::open_new_stream(dest));
  if (!file) return tl::unexpected(FetchFailure{FetchFailure::Kind::Write, std::strerror(errno)});
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::uint64_t bytes = 0;
  std::string write_error;

  net::Request request;
  request.url = url;
  // An error page is not written: its body is skipped.
  request.on_head = [](const net::ResponseHead& head) { return ok_status(head.status); };
  request.on_body = [&](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      write_error = std::strerror(errno);
      return false;
    }
    // Hashed only after the whole chunk was written, so digest and count describe the bytes handed
    // to the file.
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    bytes += chunk.size();
    return true;
  };
  const net::Client client = make_client(options);
  auto response = client.fetch(request);
  if (!response) return tl::unexpected(failure_of(response.error(), write_error));
  if (!ok_status(response->status))
    return tl::unexpected(FetchFailure{FetchFailure::Kind::Status, text::status_with_reason(response->status)});
  // Buffered bytes may fail to reach the disk only now, so success waits for both calls. release()
  // hands the stream to fclose, which keeps the deleter from closing it twice; when fflush fails,
  // the deleter still closes it.
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0)
    return tl::unexpected(FetchFailure{FetchFailure::Kind::Write, std::strerror(errno)});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &len);
  return Fetched{bytes, hex(md, len)};
}

runtime::Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
  net::Request request;
  request.url = url;
  request.max_body_bytes = 1 << 20;
  const net::Client client = make_client(options);
  auto response = client.fetch(request);
  if (!response) return runtime::Err(response.error().message);
  // No head callback is set here, so an error answer is turned down only after the fetch returns.
  if (!ok_status(response->status)) return runtime::Err("HTTP " + text::status_with_reason(response->status));
  return std::move(response->body);
}

}  // namespace app_core::yt_dlp

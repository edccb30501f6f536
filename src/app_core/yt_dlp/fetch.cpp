#include "app_core/yt_dlp/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace app_core::yt_dlp {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Sink {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;      // file mode
  std::string* text = nullptr;    // text mode
  std::size_t text_limit = 0;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t bytes = 0;
  bool status_ok = true;          // decided at the first body byte
  bool status_checked = false;
  bool write_failed = false;
  std::string write_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (!sink->status_checked) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    sink->status_ok = status >= 200 && status <= 299;
    sink->status_checked = true;
  }
  if (!sink->status_ok) return len;  // an error page: read and dropped
  if (sink->file) {
    if (std::fwrite(data, 1, len, sink->file) != len) {
      sink->write_failed = true;
      sink->write_error = std::strerror(errno);
      return 0;
    }
  } else if (sink->text) {
    if (sink->text->size() + len > sink->text_limit) return 0;
    sink->text->append(data, len);
  }
  if (sink->digest) EVP_DigestUpdate(sink->digest, data, len);
  sink->bytes += len;
  return len;
}

std::unique_ptr<CURL, CurlDeleter> make_client(const FetchOptions& options) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  return curl;
}

// Runs the transfer and sorts its outcome.
std::optional<FetchFailure> perform(CURL* curl, const std::string& url, Sink& sink) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (sink.write_failed) return FetchFailure{FetchFailure::Kind::Write, sink.write_error};
  if (rc != CURLE_OK) {
    // A status line seen means the head arrived: the body is what failed.
    const bool got_head = status != 0 && rc != CURLE_TOO_MANY_REDIRECTS;
    if (got_head && status >= 200 && status <= 299)
      return FetchFailure{FetchFailure::Kind::Read, curl_easy_strerror(rc)};
    if (!got_head) return FetchFailure{FetchFailure::Kind::Connect, curl_easy_strerror(rc)};
  }
  if (status < 200 || status > 299) return FetchFailure{FetchFailure::Kind::Status, status_with_reason(status)};
  return std::nullopt;
}

std::string hex(const unsigned char* md, unsigned len) {
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

std::string status_with_reason(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {410, "Gone"}, {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return fmt::format("{} <unknown status code>", status);
}

tl::expected<Fetched, FetchFailure> fetch_to_file(const std::string& url, const std::filesystem::path& dest,
                                                  const FetchOptions& options) {
  auto curl = make_client(options);
  if (!curl) return tl::unexpected(FetchFailure{FetchFailure::Kind::Connect, "curl_easy_init failed"});
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(dest.c_str(), "wb"));
  if (!file) return tl::unexpected(FetchFailure{FetchFailure::Kind::Write, std::strerror(errno)});
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  Sink sink;
  sink.curl = curl.get();
  sink.file = file.get();
  sink.digest = digest.get();
  if (auto failure = perform(curl.get(), url, sink)) return tl::unexpected(*failure);
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0)
    return tl::unexpected(FetchFailure{FetchFailure::Kind::Write, std::strerror(errno)});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &len);
  return Fetched{sink.bytes, hex(md, len)};
}

runtime::Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
  auto curl = make_client(options);
  if (!curl) return runtime::Err("curl_easy_init failed");
  std::string text;
  Sink sink;
  sink.curl = curl.get();
  sink.text = &text;
  sink.text_limit = 1 << 20;
  if (auto failure = perform(curl.get(), url, sink)) {
    if (failure->kind == FetchFailure::Kind::Status) return runtime::Err("HTTP " + failure->text);
    return runtime::Err(failure->text);
  }
  return text;
}

}  // namespace app_core::yt_dlp

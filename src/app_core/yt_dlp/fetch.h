
// a file while its SHA-256 is computed. Kept this narrow so that it can sit
// on the application's network client.
#pragma once

#include "text/http_status.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace app_core::yt_dlp {

struct FetchFailure {
  enum class Kind {
    Connect,  // no answer: connection, TLS, time-out before the head, too many redirects
    Status,   // an answer outside 200..299; `text` is "<code> <reason>"
    Read,     // the body broke off or the time-out ran out while it arrived
    Write,    // the file could not be written
  };
  Kind kind = Kind::Connect;
  std::string text;
};

struct Fetched {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

struct FetchOptions {
  std::chrono::seconds total_timeout{60};  // from connecting to the last body byte
  long max_redirects = 10;
};

// GETs `url` into `dest` (created or truncated). On a failure `dest` may hold
// part of the body; the caller owns its removal.
tl::expected<Fetched, FetchFailure> fetch_to_file(const std::string& url, const std::filesystem::path& dest,
                                                  const FetchOptions& options);
// A small text answer (a checksum list), at most 1 MiB.
runtime::Result<std::string> fetch_text(const std::string& url, const FetchOptions& options);


}  // namespace app_core::yt_dlp

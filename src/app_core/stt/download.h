// Installing a speech model: the source race, a resumable transfer of the
// archive into "<stt-models>/<archive>.part", the size and SHA-256 check,
// extraction and the ".complete" marker.
//
// The transfer goes through `ModelFetcher`, a narrow view of an HTTP client
// (HEAD with a time-out, GET with an optional open range and a streamed
// body), so the network client of the application can stand behind it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/net/resume.h"
#include "app_core/stt/catalogue.h"
#include "app_core/stt/records.h"
#include "runtime/cancel.h"
#include "app_core/stt/store.h"
#include "runtime/result.h"

namespace app_core::stt {

struct ArchiveIdentity {
  std::string sha256;                  // 64 lower-case hex digits; empty: none known
  std::optional<std::uint64_t> bytes;  // none: the catalogue's size
};

// What a downloaded file must meet: the row's digest and size, the digest
// (and size, when given) configured for `id` taking their place.
ArchiveIdentity expected_archive(std::string_view id, std::string_view sha256, std::uint64_t bytes,
                                 const std::map<std::string, ArchiveIdentity>& configured);

struct DownloadSettings {
  // Source bases without a trailing "/": the maker's content-delivery host
  // (VELMORA_STT_CDN_URL), its mirror (VELMORA_STT_MIRROR_URL) and the
  // speech library's release downloads (VELMORA_STT_RELEASES_URL). The
  // first two are raced; the third is always last.
  std::array<std::string, 3> sources = {
      "https://cdn.velmora.app/stt-models", "https://mirror.velmora.app/stt-models",
      "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models"};
  // Expected SHA-256 per model id, optionally with the archive's size when
  // it differs from the catalogue's (VELMORA_STT_MODEL_DIGESTS:
  // "id=hex,id=hex:bytes"). Checked besides the catalogue's size; a model
  // with no digest here or in its row is checked by its size alone.
  std::map<std::string, ArchiveIdentity> digests;
  std::chrono::milliseconds probe_timeout{8000};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{1800000};
  // Pause before a second attempt (VELMORA_STT_RETRY_WAIT_MS).
  std::chrono::milliseconds retry_wait{2000};

  static DownloadSettings from_environment();
};

// Parses "id=hex,id=hex:bytes" (blanks around the parts ignored; malformed
// items are skipped).
std::map<std::string, ArchiveIdentity> parse_digest_list(std::string_view text);

// One HTTP answer's head.
struct FetchResponse {
  int status = 0;
  std::string reason;                          // "Not Found"
  std::map<std::string, std::string> headers;  // names in lower case
};

// Implementations must allow calls from several threads at once (the race
// probes run concurrently; a cancelled loser may end just after the race).
class ModelFetcher {
 public:
  virtual ~ModelFetcher() = default;
  // The status of a HEAD request, or a transport error (also when `cancel`
  // fires first).
  virtual runtime::Result<int> head(const std::string& url, std::chrono::milliseconds timeout,
                                    runtime::CancelToken cancel) = 0;
  // A GET; a resume point past byte 0 adds "Range: bytes=<n>-" and
  // "If-Range: <validator>" (`net::add_resume_headers`). `on_response` sees the
  // head (return false to skip the body), `on_chunk` each piece of the body
  // (return false to stop: the call then fails with the text it returns
  // through `chunk_error`). Errors: transport failures before the head
  // arrive as they are; a body that breaks off is "stream: <why>".
  struct Handlers {
    std::function<bool(const FetchResponse&)> on_response;
    std::function<bool(std::string_view)> on_chunk;
  };
  virtual runtime::Result<void> get(const std::string& url, const net::ResumePoint& from,
                                    const Handlers& handlers) = 0;
};

// Model sources and every redirect they take must be https (a test's
// stand-in on 127.0.0.1 speaks TLS with its own CA through
// VELMORA_CA_BUNDLE); the fetcher refuses anything else with
// "<url> is not an https address" or "a redirect to http instead of https".
bool is_model_source_url(std::string_view url);
std::string not_https_text(std::string_view url);

// The fetcher over the application's network client, with the settings'
// connect and request time-outs.
runtime::Result<std::unique_ptr<ModelFetcher>> make_fetcher(const DownloadSettings& settings);

// ---- the decisions of a download ----
// Source order: the first raced source answering 2xx to HEAD first, the
// other raced one, then the release downloads; table order when none does.
std::vector<std::string> race_stt_sources(const std::shared_ptr<ModelFetcher>& fetcher,
                                          const DownloadSettings& settings, std::string_view archive);
// The body of a model file may not pass its expected size: the announced
// length (Content-Length, or the total of a Content-Range) is checked before
// anything is written and the bytes as they come, so an oversized answer
// ends the transfer at once. Empty when `received` bytes are still within
// `expected_bytes` (0: no size known).
std::optional<std::string> oversize_text(std::string_view file, std::uint64_t expected_bytes, std::uint64_t received,
                                         bool announced);
// The announced length of an answer: the total of a 206's Content-Range,
// else Content-Length.
std::optional<std::uint64_t> announced_length(int status, const std::map<std::string, std::string>& headers);

// Size first (when `bytes` != 0), then digest (when `sha256` is set).
runtime::Result<void> verify_archive(std::string_view archive, std::uint64_t expected_bytes,
                                     std::string_view expected_sha256, std::uint64_t size,
                                     std::string_view digest);
// The total after the last "/" of Content-Range.
std::optional<std::uint64_t> content_range_total(const std::map<std::string, std::string>& headers);

using DownloadProgress = std::function<void(const SttProgressPayload&)>;

// Downloads, verifies and installs `spec`; the installed folder.
runtime::Result<std::filesystem::path> download_stt_model(const ModelPlaces& places, const SttModelSpec& spec,
                                                          const DownloadSettings& settings,
                                                          const DownloadProgress& progress);

}  // namespace app_core::stt

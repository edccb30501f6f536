/*
 * Fetches a model archive from a list of sources, verifies it, unpacks it and seals the folder.
 * The entry point returns early for an installed model; otherwise it reserves the model id, claims
 * the partial file, orders the sources by a race of two probes and tries them until an archive
 * passes verification. The partial file is the state shared by all attempts and sources: each
 * request either continues its bytes or starts it over. Only a verified archive is unpacked, and
 * the marker is written last.
 */
#include "app_core/stt/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app_core/stt/digest.h"
#include "app_core/stt/complete_marker.h"
#include "app_core/stt/extract.h"
#include "text/http_status.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "platform/created_files.h"

namespace app_core::stt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_core::stt";

// Guards the set of model ids being downloaded in this process. It is held just for the insert and
// the erase, not during a transfer.
std::mutex g_active_mutex;
std::set<std::string> g_active_downloads;

// Unset, empty, blank or nothing but slashes gives the fallback. Trailing slashes go because the
// callers join with "/": "base//" becomes "base".
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::string s(text::utf8::trim(v));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? fallback : s;
}

// Changes A to Z only and ignores the locale, which is enough for hex digits.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Reads "id=hex" or "id=hex:bytes" entries separated by commas, with blanks allowed around each
// part. A malformed entry is skipped and the others still count; for a repeated id the last valid
// entry wins.
std::map<std::string, ArchiveIdentity> parse_digest_list(std::string_view text) {
  std::map<std::string, ArchiveIdentity> out;
  std::size_t start = 0;
  // `<=` is enough to end the loop: after the last item `start` is size + 1. An empty text makes
  // one pass over an empty item, which has no "=" and adds nothing.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text::utf8::trim(text.substr(start, end - start));
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      std::string id(text::utf8::trim(item.substr(0, eq)));
      std::string_view value = text::utf8::trim(item.substr(eq + 1));
      // Stays empty when the entry names no size; expected_archive then keeps the catalogue's.
      std::optional<std::uint64_t> bytes;
      bool ok = true;
      if (auto colon = value.find(':'); colon != std::string_view::npos) {
        const std::string size(text::utf8::trim(value.substr(colon + 1)));
        char* end = nullptr;
        const unsigned long long n = std::strtoull(size.c_str(), &end, 10);
        // strtoull alone would accept a sign, so the first character must be a digit; the end test
        // rejects trailing text. "-5" and "12x" both drop the entry.
        ok = !size.empty() && std::isdigit(static_cast<unsigned char>(size[0])) && *end == '\0';
        bytes = n;
        value = text::utf8::trim(value.substr(0, colon));
      }
      std::string hex = lower_ascii(std::string(value));
      if (ok && !id.empty() && hex.size() == 64 &&
          std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        out[id] = ArchiveIdentity{hex, bytes};
    }
    start = end + 1;
  }
  return out;
}

DownloadSettings DownloadSettings::from_environment() {
  DownloadSettings s;
  // The position matters: sources 0 and 1 are raced against each other, while source 2 is not
  // probed and comes after them.
  s.sources[0] = env_or("VELMORA_STT_CDN_URL", s.sources[0]);
  s.sources[1] = env_or("VELMORA_STT_MIRROR_URL", s.sources[1]);
  s.sources[2] = env_or("VELMORA_STT_RELEASES_URL", s.sources[2]);
  if (const char* d = std::getenv("VELMORA_STT_MODEL_DIGESTS")) s.digests = parse_digest_list(d);
  if (const char* w = std::getenv("VELMORA_STT_RETRY_WAIT_MS"); w && *w) {
    char* end = nullptr;
    long ms = std::strtol(w, &end, 10);
    // The whole text must be a number of zero or more, else the default wait stays. With 0 the
    // retry follows at once.
    if (*end == '\0' && ms >= 0) s.retry_wait = std::chrono::milliseconds(ms);
  }
  return s;
}

std::vector<std::string> race_stt_sources(const std::shared_ptr<ModelFetcher>& fetcher,
                                          const DownloadSettings& settings, std::string_view archive) {
  // Both probes run at once; the first 2xx wins and the other is cancelled.
  // The probes carry their own time-out; the race waits for them with a margin.
  std::vector<runtime::Attempt> probes;
  // Each probe holds the fetcher through a shared pointer and has its own URL and time-out, so it
  // does not depend on locals of this function.
  for (int i = 0; i < 2; ++i)
    probes.push_back([fetcher, url = settings.sources[i] + "/" + std::string(archive),
                      timeout = settings.probe_timeout](const runtime::CancelToken& cancel) {
      auto status = fetcher->head(url, timeout, cancel);
      // A probe without any status loses in the same way as one answered with 404.
      return status && *status >= 200 && *status <= 299;
    });
  const int winner = runtime::first_to_succeed(std::move(probes), settings.probe_timeout * 2 + std::chrono::seconds(2));
  // A lost race is no failure: the sources are still tried, in their configured order.
  if (winner < 0) {
    logging::info(kLog, "[STT] CDN race: no CDN responded, fall back to default order");
    return {settings.sources.begin(), settings.sources.end()};
  }
  logging::info(kLog, "[STT] CDN race winner: {}", settings.sources[winner]);
  // `1 - winner` is the other of the two probed sources: winner 1 gives the order 1, 0, 2.
  return {settings.sources[winner], settings.sources[1 - winner], settings.sources[2]};
}

// A configured digest replaces the row's, while a configured size does so only when present. With
// 1000 bytes in the row, "id=hex" still expects 1000 and "id=hex:1200" expects 1200.
ArchiveIdentity expected_archive(std::string_view id, std::string_view sha256, std::uint64_t bytes,
                                 const std::map<std::string, ArchiveIdentity>& configured) {
  ArchiveIdentity out{std::string(sha256), bytes};
  if (auto d = configured.find(std::string(id)); d != configured.end()) {
    out.sha256 = d->second.sha256;
    out.bytes = d->second.bytes.value_or(bytes);
  }
  return out;
}

runtime::Result<void> verify_archive(std::string_view archive, std::uint64_t expected_bytes,
                                     std::string_view expected_sha256, std::uint64_t size,
                                     std::string_view digest) {
  // The size is judged first, and 0 means that no size is known and skips the test.
  if (expected_bytes != 0 && size != expected_bytes)
    return runtime::Err("ChecksumMismatch: " + std::string(archive) + " is " + std::to_string(size) +
                        " bytes, expected " + std::to_string(expected_bytes));
  // Without an expected digest, `digest` is not looked at and may be empty. With one, an empty
  // `digest` fails on its length. Upper and lower case hex are equal.
  if (!expected_sha256.empty() &&
      (digest.size() != expected_sha256.size() ||
       lower_ascii(std::string(digest)) != lower_ascii(std::string(expected_sha256))))
    return runtime::Err("ChecksumMismatch: " + std::string(archive) + " sha256 " + std::string(digest) +
                        " does not match " + std::string(expected_sha256));
  return {};
}

std::optional<std::uint64_t> content_range_total(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("content-range");
  if (it == headers.end()) return std::nullopt;
  const std::string& value = it->second;
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;  // visible ASCII, blank and tab
  std::string_view total = value;
  // A value without a slash is taken as a whole, so "1000" is accepted while "bytes 0-9" is not.
  // One leading plus sign is tolerated further down.
  if (auto slash = total.rfind('/'); slash != std::string_view::npos) total = total.substr(slash + 1);
  while (!total.empty() && (total.front() == ' ' || total.front() == '\t')) total.remove_prefix(1);
  while (!total.empty() && (total.back() == ' ' || total.back() == '\t')) total.remove_suffix(1);
  if (!total.empty() && total.front() == '+') total.remove_prefix(1);
  if (total.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : total) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With a limit of 255,
    // n = 25 and d = 6: (255 - 6) / 10 is 24, less than 25, so 256 is refused; with d = 5 the
    // bound is 25 and 255 passes.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> announced_length(int status, const std::map<std::string, std::string>& headers) {
  // The Content-Length of a 206 covers only the part: for "bytes 400-999/1000" it would be 600,
  // while the archive has 1000.
  if (status == 206) return content_range_total(headers);
  auto cl = headers.find("content-length");
  if (cl == headers.end() || cl->second.empty() || !std::isdigit(static_cast<unsigned char>(cl->second[0])))
    return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older value would be
  // mistaken for an error.
  errno = 0;
  const unsigned long long v = std::strtoull(cl->second.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0') return std::nullopt;
  return v;
}

std::optional<std::string> oversize_text(std::string_view file, std::uint64_t expected_bytes, std::uint64_t received,
                                         bool announced) {
  // The exact size is still fine: with 1000 expected, 1000 passes and 1001 does not. An unknown
  // size limits nothing.
  if (expected_bytes == 0 || received <= expected_bytes) return std::nullopt;
  // An announced length can be quoted. During a transfer the final length is unknown, so the text
  // then says only that the expected size was passed.
  return "ChecksumMismatch: " + std::string(file) + (announced ? " is announced as " : " is more than ") +
         std::to_string(announced ? received : expected_bytes) + " bytes, expected " + std::to_string(expected_bytes);
}

namespace {

enum class SourceOutcome { Done, Failed };

// Downloads into the partial file from one source at a time. It holds references to the caller's
// objects and must not outlive them; one instance serves all sources in turn.
struct Transfer {
  const SttModelSpec& spec;
  const DownloadSettings& settings;
  const DownloadProgress& progress;
  ModelFetcher& fetcher;
  const net::PartFile& part;
  std::uint64_t expected_bytes = 0;  // 0: no size known

  void report(double fraction, std::string detail) const {
    if (!progress) return;
    SttProgressPayload p;
    p.stage = "downloading";
    p.progress = fraction;
    p.detail = std::move(detail);
    progress(p);
  }

  // The view points into the map's own string and is valid only as long as that map.
  static std::optional<std::string_view> header(const std::map<std::string, std::string>& headers, const char* name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }

  // One source's transfer, at most two attempts. Empty on success.
  std::optional<std::string> fetch(const std::string& url) {
    // No answer, a broken stream, a wrong range, a 416 and a size mismatch get a second attempt.
    // An oversized answer, a failed write and other statuses outside 2xx end the source at once.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // The bytes on disk are continued only with the validator of the
      // answer they came from, and only when the server still has that
      // version (If-Range).
      const net::ResumePoint from = part.resume_point();
      // `total` is the size the server states and 0 when it states none. `on_disk` includes bytes
      // kept from an earlier attempt, so progress and the size limit apply to the whole archive.
      std::uint64_t total = 0, on_disk = 0, last_reported = 0;
      std::optional<std::string> fatal;  // ends the source at once
      int status = 0;
      bool refused = false;                    // a range or version other than the one asked for
      bool wrote = false;
      std::optional<std::string> write_error;  // ends the source, the partial archive stays

      ModelFetcher::Handlers h;
      h.on_response = [&](const FetchResponse& r) {
        status = r.status;
        // Returning false declines the body; the status stays set and is judged after the transfer
        // returns.
        if (r.status < 200 || r.status > 299) return false;
        // An answer that says it is larger than the archive is not read.
        if (auto length = announced_length(r.status, r.headers))
          if (auto too_big = oversize_text(spec.archive, expected_bytes, *length, true)) {
            fatal = *too_big;
            return false;
          }
        const std::string validator = net::validator_of(header(r.headers, "etag"), header(r.headers, "last-modified"));
        switch (net::judge_resume(from, r.status, header(r.headers, "content-range"), validator)) {
          case net::ResumeAnswer::Refused:
            refused = true;
            return false;
          case net::ResumeAnswer::Append:
            // Example: 400 of 1000 bytes are stored and the server sends "bytes 400-999/1000".
            // `total` becomes 1000 and `on_disk` starts at 400, so the first report continues from
            // 40 percent.
            total = content_range_total(r.headers).value_or(0);
            if (auto ok = part.seek_end(); !ok) {
              write_error = "Failed to open archive for resume: " + ok.error();
              return false;
            }
            on_disk = from.offset;
            break;
          case net::ResumeAnswer::FromStart:
            total = 0;
            if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
              char* end = nullptr;
              unsigned long long v = std::strtoull(cl->second.c_str(), &end, 10);
              if (end && *end == '\0') total = v;
            }
            if (auto ok = part.start_over(); !ok) {
              write_error = "Failed to create archive file: " + ok.error();
              return false;
            }
            on_disk = 0;
            break;
        }
        // Stored before the first chunk arrives, so bytes left by a broken transfer already have
        // the validator that a later resume needs.
        part.keep_validator(validator);
        wrote = true;
        return true;
      };
      h.on_chunk = [&](std::string_view bytes) {
        // Nor one that turns out larger: the transfer ends with the first
        // byte past the size.
        if (auto too_big = oversize_text(spec.archive, expected_bytes, on_disk + bytes.size(), false)) {
          // Nothing of this chunk is written: with 990 of 1000 bytes stored, a chunk of 20 would
          // make 1010 and stops here.
          fatal = *too_big;
          return false;
        }
        if (auto ok = part.write(bytes); !ok) {
          write_error = "Failed to write chunk: " + ok.error();
          return false;
        }
        on_disk += bytes.size();
        // Without a stated size there is no percentage, so the transfer goes on without reports.
        if (total == 0) return true;
        const std::uint64_t pct = std::min<std::uint64_t>(100, on_disk * 100 / total);
        // Limits the events to steps of two points: after a report at 10, 11 is silent and 12 is
        // sent. 100 passes regardless of the step.
        if (pct == 100 || pct >= last_reported + 2) {
          last_reported = pct;
          report(static_cast<double>(pct) / 100.0, stt_download_detail(spec.label, on_disk, total));
        }
        return true;
      };

      auto got = fetcher.get(url, from, h);
      // The causes noted by the handlers come before `got`: a handler that returns false stops the
      // transfer itself, and this text says why.
      if (fatal) {
        // What came of an oversized answer is no start for the next source.
        (void)part.start_over();
        return fatal;
      }
      if (write_error) return write_error;
      if (refused) {
        // Its body was not read; the next attempt asks from byte 0.
        logging::warn(kLog, "[STT] {} answered another range or version than the one asked for", url);
        if (auto ok = part.start_over(); !ok) return "Failed to create archive file: " + ok.error();
        if (attempt == 1) continue;
        return "Download failed: " + url + " answered a range that was not asked for";
      }
      // Only on_response sets the status, so 0 means that it did not run.
      if (status == 0) {
        // No answer at all.
        const std::string cause = got ? std::string("no response") : got.error();
        if (attempt == 1) {
          logging::warn(kLog, "[STT] Request error (attempt {}), retrying: {}", attempt, cause);
          std::this_thread::sleep_for(settings.retry_wait);
          continue;
        }
        return "Failed to download model: " + cause;
      }
      // The requested offset does not fit the server's file. The stored bytes are given up and the
      // second attempt asks for everything.
      if (status == 416) {
        (void)part.start_over();
        if (attempt == 1) continue;
        return "Range not satisfiable for " + url;
      }
      if (status < 200 || status > 299)
        return "Download failed with status " + text::status_with_reason(status) + " for " + url;
      // Comes before the stream error is looked at, so the bytes of a broken transfer are flushed
      // too and can be continued.
      if (wrote)
        if (auto ok = part.sync(); !ok) return "Failed to sync archive to disk: " + ok.error();
      if (!got) {
        std::string cause = got.error();
        // Cuts the 8 characters of "stream: ", as the new text already names the stream.
        if (cause.rfind("stream: ", 0) == 0) cause.erase(0, 8);
        const std::string noted = "Download stream error: " + cause;
        if (attempt == 1) {
          logging::warn(kLog, "[STT] Stream error (attempt {}), resuming: {}", attempt, noted);
          // Unlike the other retries after an answer, this one does not start the file over: the
          // next attempt continues behind the stored bytes.
          std::this_thread::sleep_for(settings.retry_wait);
          continue;
        }
        return "Failed to download model: " + noted;
      }
      // The server stated no size to compare with; verify_archive in the caller still judges the
      // file.
      if (total == 0) return std::nullopt;
      const std::uint64_t size = part.size();
      if (size == total) return std::nullopt;
      (void)part.start_over();
      if (attempt == 1) {
        logging::warn(kLog, "[STT] Size mismatch (attempt {}), retrying from scratch", attempt);
        continue;
      }
      return "Archive size mismatch: expected " + std::to_string(total) + " bytes, got " + std::to_string(size) +
             " bytes. Possible causes: antivirus interference, disk full, or interrupted download.";
    }
    return "Failed to download model: no attempt left";
  }
};

}  // namespace

runtime::Result<fs::path> download_stt_model(const ModelPlaces& places, const SttModelSpec& spec,
                                             const DownloadSettings& settings, const DownloadProgress& progress) {
  auto model_dir = stt_model_dir(places, spec.id);
  if (!model_dir) return runtime::Err(model_dir.error());
  if (auto found = resolve_stt_model_dir(places, spec)) {
    logging::info(kLog, "[STT] Model '{}' already available at {}", spec.id, text::utf8::lossy(found->native()));
    return *found;
  }
  // The archive must have the catalogue's exact size, and the digest when
  // one is known (the row's, or one from the settings, which wins). A row
  // without a digest relies on the size and on the sources' HTTPS.
  const ArchiveIdentity expected = expected_archive(spec.id, spec.sha256, spec.bytes, settings.digests);
  const std::string& expected_sha256 = expected.sha256;
  // 0 switches off the size tests in oversize_text and verify_archive, and the shortcut for a
  // finished partial file.
  const std::uint64_t expected_bytes = expected.bytes.value_or(0);

  // One download per model at a time; a second call is refused.
  {
    std::lock_guard lock(g_active_mutex);
    if (!g_active_downloads.insert(std::string(spec.id)).second)
      return runtime::Err("A download of model " + std::string(spec.id) + " is already in progress");
  }
  // Created only after the insert succeeded, so a refused call does not erase the entry of the
  // running download. It is declared before the claim on the partial file and so is destroyed
  // after it: the file is let go before the id is free again.
  struct Release {
    std::string id;
    ~Release() {
      std::lock_guard lock(g_active_mutex);
      g_active_downloads.erase(id);
    }
  } release{std::string(spec.id)};

  logging::info(kLog, "[STT] Downloading model '{}' ({})", spec.id, spec.size_label);
  auto report = [&](double fraction, std::string detail) {
    if (!progress) return;
    SttProgressPayload p;
    p.stage = "downloading";
    p.progress = fraction;
    p.detail = std::move(detail);
    progress(p);
  };
  report(0.0, "Downloading " + std::string(spec.label) + " ...");

  auto models = stt_models_dir(places);
  if (!models) return runtime::Err(models.error());
  const fs::path part_path = *models / (std::string(spec.archive) + ".part");
  std::error_code ec;
  // The work is done under the ".part" name, so a file with the archive's own name is removed.
  // Failure is ignored; `ec` is overwritten by the next line.
  fs::remove(*models / std::string(spec.archive), ec);
  ec = platform::make_folders(*models);
  if (ec) return runtime::Err("Failed to create directory: " + ec.message());
  // The partial archive is this download's alone, against another process too.
  auto claimed = net::PartFile::claim(part_path);
  if (!claimed) {
    // A claim held elsewhere gives the same message as the check within this process.
    if (claimed.error() == net::kDownloadInProgress)
      return runtime::Err("A download of model " + std::string(spec.id) + " is already in progress");
    return runtime::Err("Failed to open archive for resume: " + claimed.error());
  }
  const net::PartFile& part = *claimed;
  auto fetcher = make_fetcher(settings);
  if (!fetcher) return runtime::Err("HTTP client error: " + fetcher.error());

  std::shared_ptr<ModelFetcher> shared_fetcher = std::move(*fetcher);
  const auto order = race_stt_sources(shared_fetcher, settings, spec.archive);
  Transfer transfer{spec, settings, progress, *shared_fetcher, part, expected_bytes};
  std::string last_failure = "no sources configured";
  bool success = false;
  for (std::size_t i = 0; i < order.size() && !success; ++i) {
    const std::string url = order[i] + "/" + std::string(spec.archive);
    logging::info(kLog, "[STT] Source {}/{}: {}", i + 1, order.size(), url);
    // An earlier run may have fetched everything and stopped before unpacking. With 1000 bytes
    // expected and 1000 stored, no request is made and verification follows directly.
    if (!(expected_bytes != 0 && part.size() == expected_bytes)) {
      if (auto failure = transfer.fetch(url)) {
        logging::warn(kLog, "[STT] Source failed ({}): {}", order[i], *failure);
        last_failure = std::move(*failure);
        // Bytes may remain in the partial file; the next fetch decides from their validator
        // whether they can be continued.
        continue;
      }
    }
    report(1.0, "Verifying model files...");
    // Hashing a large archive takes seconds: only when there is a digest to meet.
    std::string measured;
    if (!expected_sha256.empty()) {
      // Runs on a blocking thread while this one waits. The path is copied into the task, and
      // exceptions become an error result there.
      auto digest = runtime::spawn_blocking([part_path]() -> runtime::Result<std::string> {
                      try {
                        return file_sha256(part_path);
                      } catch (const std::exception& e) {
                        return runtime::Err(std::string("Verify task failed: ") + e.what());
                      }
                    }).wait();
      // A file that cannot be hashed ends the whole download, while a mismatch below only moves on
      // to the next source.
      if (!digest) return runtime::Err(digest.error());
      measured = std::move(*digest);
    }
    auto verdict = verify_archive(spec.archive, expected_bytes, expected_sha256, part.size(), measured);
    // The rejected file is started over, so the next source cannot continue its bytes and the size
    // shortcut above does not accept it again.
    if (!verdict) {
      logging::warn(kLog, "[STT] {} from {}", verdict.error(), order[i]);
      last_failure = verdict.error();
      (void)part.start_over();
      continue;
    }
    success = true;
  }
  if (!success) return runtime::Err("Failed to download model from all sources: " + last_failure);

  logging::info(kLog, "[STT] Download complete: {}", spec.archive);
  report(1.0, "Extracting model files...");
  // The old folder is cleared only now that a verified archive is at hand; a download that fails
  // earlier leaves it untouched.
  clear_model_dir(*model_dir);
  // The marker of an earlier install must not vouch for what comes now.
  fs::remove(*model_dir / kCompleteMarker, ec);
  // An archive that does not unpack is removed: kept, it would fail the
  // same way on every later call, whatever the sources send.
  auto extracted = extract_model_archive(part_path, *model_dir);
  part.discard();
  if (!extracted) return runtime::Err("ExtractFailed: " + extracted.error());
  // Last step: until the marker exists, the new folder does not count as installed. If sealing
  // fails, the unpacked files are cleared too.
  if (auto sealed = seal_model_folder(*model_dir); !sealed) {
    clear_model_dir(*model_dir);
    return runtime::Err("Failed to write completion marker: " + sealed.error());
  }
  logging::info(kLog, "[STT] Model '{}' ready at {}", spec.id, text::utf8::lossy(model_dir->native()));
  return *model_dir;
}

}  // namespace app_core::stt

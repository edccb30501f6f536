/*
 * Brings model weights onto the disk and reports whether they are ready. For the default and the
 * catalogue models the ensure functions hold one process-wide lock while they check the file in
 * place, download it if the check fails, and check again. download_weights claims a partial file
 * and walks the manifest's URLs, giving run_pass up to three tries on each; a pass either appends
 * to the bytes already there or starts over. Only a file that passes the length checks, and the
 * digest check when the manifest names a digest, is renamed into place and given a sidecar.
 */
#include "app_core/llm_weights/download.h"

#include "text/ascii.h"
#include "text/http_status.h"


#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "app_core/llm_weights/files.h"
#include "app_core/net/client.h"
#include "app_core/net/resume.h"
#include "text/utf8.h"
#include "shell/app.h"
#include "platform/regular_file.h"
#include "platform/created_files.h"

namespace app_core::llm_weights {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Allocated once and never freed, so a thread still in an ensure function at process exit does not
// meet a destroyed mutex. The mutex is not recursive: a function that holds it must not call
// another that takes it.
std::mutex& weights_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// A missing or unreadable file counts as 0 bytes, which falls below every size floor used here.
uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Failure is ignored: the download that follows replaces whatever stays behind.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// One pass over one URL.
enum class PassEnd { Done, RetryAfterPause, RetryNow, UrlFailed };

// What one pass came to, with the reason in `error` for every end but Done. RetryNow follows an
// answer that made the kept bytes useless, so they are dropped and waiting gains nothing;
// RetryAfterPause follows a failed connection or a broken body, whose bytes are kept for the next
// try.
struct Pass {
  PassEnd end = PassEnd::UrlFailed;
  std::string error;
};

// Makes one request and streams its body into the partial file. The head callback decides between
// appending and starting over before a body byte is written; the code after fetch turns the flags
// set by the callbacks into a PassEnd. The order of those tests matters, since a callback that
// stops the transfer can also make fetch itself report an error.
Pass run_pass(const net::Client& client, const std::string& url, const net::PartFile& partial,
              const std::string& model_id, const ManifestJson& manifest, const ProgressSink& report,
              const DownloadSettings& settings) {
  // The bytes on disk are continued only with the validator of the answer
  // they came from, and only while the server still has that version.
  const net::ResumePoint from = partial.resume_point();
  net::Request req;
  req.url = url;
  net::add_resume_headers(req.headers, from);
  req.cancel = settings.cancel;

  int status = 0;
  // A total of 0 means the length is not known: progress then goes by time alone and the final
  // length test is skipped.
  uint64_t total = 0, written = 0, last_percent = 0;
  auto last_report = Clock::now();
  std::string local_error;  // our own failure inside a callback
  bool wrote = false, refused = false;

  auto send_report = [&] {
    if (report) report(downloading_progress(model_id, written, total));
  };

  req.on_head = [&](const net::ResponseHead& head) {
    status = head.status;
    // An error page must not reach the partial file. The status is kept and judged after fetch
    // returns.
    if (status < 200 || status > 299) return false;
    const std::string validator = net::range_validator(head.headers);
    const auto range = net::find_header(head.headers, "Content-Range");
    switch (net::judge_resume(from, status, range, validator)) {
      case net::ResumeAnswer::Refused:
        refused = true;
        return false;
      case net::ResumeAnswer::Append:
        total = content_range_total(*range).value_or(manifest.bytes);
        if (auto ok = partial.seek_end(); !ok) {
          local_error = fmt::format("resume {}: {}", url, ok.error());
          return false;
        }
        // Counting starts at the bytes already on disk, so progress covers the whole file and not
        // just this answer.
        written = from.offset;
        break;
      case net::ResumeAnswer::FromStart: {
        uint64_t length = 0;
        if (auto cl = net::find_header(head.headers, "Content-Length")) {
          auto parsed = content_range_total(*cl);  // plain digits read the same way
          // A slash has no place in a Content-Length, yet the shared parser would accept one and
          // read what follows it, so such a value is ignored.
          if (parsed && cl->find('/') == std::string::npos) length = *parsed;
        }
        total = length ? length : manifest.bytes;
        if (auto ok = partial.start_over(); !ok) {
          local_error = "create download: " + ok.error();
          return false;
        }
        written = 0;
        break;
      }
    }
    // Stored before the first body byte, so a transfer that breaks off leaves its bytes beside the
    // validator they belong to. Storing it before the file was emptied would tie old bytes to a
    // new version.
    partial.keep_validator(validator);
    wrote = true;
    send_report();
    last_report = Clock::now();
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (auto ok = partial.write(chunk); !ok) {
      local_error = "write download: " + ok.error();
      return false;
    }
    written += chunk.size();
    // Capped at 100 because a server may send more than it announced. With 1,300 of 2,600 bytes
    // written this gives 50.
    const uint64_t percent = total == 0 ? 0 : std::min<uint64_t>(100, written * 100 / total);
    const auto now = Clock::now();
    // Reports at steps of two points or more, so after 50 the next comes at 52, or sooner once
    // report_interval has passed. This keeps small chunks from flooding the sink.
    if (percent == 100 || percent >= last_percent + 2 || now - last_report >= settings.report_interval) {
      send_report();
      last_percent = percent;
      last_report = now;
    }
    return true;
  };

  auto res = client.fetch(req);
  // Tested first, because our own disk error says more than the transfer error it leads to. The
  // URL is not tried again.
  if (!local_error.empty()) return {PassEnd::UrlFailed, local_error};
  if (refused) {
    // Its body was not read; the next pass asks from the first byte.
    if (auto ok = partial.start_over(); !ok) return {PassEnd::UrlFailed, "create download: " + ok.error()};
    return {PassEnd::RetryNow, fmt::format("{} answered a range that was not asked for", url)};
  }
  // No answer arrived at all, as opposed to a body that broke off, which is handled further down.
  if (!res && !res.error().after_head && status == 0) {
    if (res.error().kind == net::ErrorKind::Cancelled) return {PassEnd::UrlFailed, "download cancelled"};
    // A refused redirect is refused again on every try.
    if (res.error().kind == net::ErrorKind::Redirect)
      return {PassEnd::UrlFailed, fmt::format("download {}: {}", url, res.error().message)};
    return {PassEnd::RetryAfterPause, fmt::format("download {}: {}", url, res.error().message)};
  }
  // The kept bytes do not fit the file on the server, for instance because they already reach its
  // end, so the next pass begins with none.
  if (status == 416) {
    (void)partial.start_over();
    return {PassEnd::RetryNow, fmt::format("range not satisfiable for {}", url)};
  }
  // Any other status gives up on this URL at once, a 503 as much as a 404; the next URL is the
  // retry.
  if (status < 200 || status > 299) return {PassEnd::UrlFailed, fmt::format("download {}: HTTP {}", url, text::status_with_reason(status))};

  // Runs even when the body broke off, since the bytes received so far are what a later pass
  // resumes from.
  if (wrote)
    if (auto synced = partial.sync(); !synced) return {PassEnd::UrlFailed, "sync download: " + synced.error()};
  if (!res) {
    if (res.error().kind == net::ErrorKind::Cancelled) return {PassEnd::UrlFailed, "download cancelled"};
    return {PassEnd::RetryAfterPause, fmt::format("download {}: {}", url, res.error().message)};
  }
  const uint64_t length = partial.size();
  // A body can end without a transfer error and still be short or long: 990 bytes on disk against
  // a total of 1000 start over.
  if (total > 0 && length != total) {
    (void)partial.start_over();
    return {PassEnd::RetryNow, fmt::format("{} ended at {} bytes, expected {}", url, length, total)};
  }
  return {PassEnd::Done, {}};
}

}  // namespace


// A refused hop ends the pass as a Redirect error, which run_pass does not retry. Without
// https_only the client's own redirect policy stays in force.
net::ClientOptions weights_client_options(const DownloadSettings& settings) {
  net::ClientOptions options;
  options.name = "weights client";
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = settings.total_timeout;
  if (settings.https_only)
    options.redirect_policy = [](int, const net::Url& target, const std::vector<std::string>&) {
      if (target.scheme() == "https") return net::RedirectDecision{};
      return net::RedirectDecision{net::RedirectAction::Refuse, "a redirect away from https"};
    };
  return options;
}

// Problems with one host are noted in last_error and the next URL is tried; cancellation, and
// local failures once a file is complete, end the call at once. When every URL fails, the caller
// sees the last reason only.
runtime::Result<void> download_weights(const std::string& model_id, const ManifestJson& manifest,
                                       const fs::path& dest, uint64_t min_bytes, const ProgressSink& report,
                                       const DownloadSettings& settings) {
  const std::string_view want = text::utf8::trim(manifest.sha256);
  fs::path partial = dest;
  // Extends the file name, so "a.gguf" becomes "a.gguf.partial" in the same folder, where a plain
  // rename can put it in place.
  partial += ".partial";
  if (dest.has_parent_path()) {
    std::error_code ec = platform::make_folders(dest.parent_path());
    if (ec) return runtime::Err("create download dir: " + ec.message());
  }
  // The partial file is this download's alone, against another process too.
  auto claimed = net::PartFile::claim(partial);
  if (!claimed) {
    if (claimed.error() == net::kDownloadInProgress)
      return runtime::Err("a download of " + dest.filename().string() + " is already in progress");
    return runtime::Err("create download: " + claimed.error());
  }
  const net::PartFile& part = *claimed;
  const net::Client client(weights_client_options(settings));

  std::string last_error = "no download url";
  for (const std::string& url : manifest.urls) {
    if (settings.https_only && !url.starts_with("https://")) {
      last_error = fmt::format("download {}: not an https address", url);
      continue;
    }
    Pass pass;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      // Checked before every pass, so a cancel during the pause takes effect when the pause ends.
      if (settings.cancel.cancelled()) return runtime::Err("download cancelled");
      pass = run_pass(client, url, part, model_id, manifest, report, settings);
      if (pass.end == PassEnd::Done || pass.end == PassEnd::UrlFailed) break;
      if (attempt == 3) break;
      if (pass.end == PassEnd::RetryAfterPause) std::this_thread::sleep_for(settings.retry_pause);
    }
    // Cancellation is recognised by this exact text, so it must stay the same as in run_pass.
    // Otherwise a cancelled download would move on to the next URL.
    if (pass.error == "download cancelled") return runtime::Err(pass.error);
    if (pass.end != PassEnd::Done) {
      last_error = pass.error;
      // Without a digest nothing guards a file joined from two hosts: the
      // next URL starts from the first byte.
      if (want.empty()) (void)part.start_over();
      continue;
    }
    const uint64_t size = part.size();
    // The length tests come before the hash because they cost nothing. Each rejected file is also
    // emptied, or the next URL would try to continue a file already found wrong.
    if (size < min_bytes) {
      (void)part.start_over();
      last_error = fmt::format("{} is {} bytes", url, size);
      continue;
    }
    if (manifest.bytes != 0 && size != manifest.bytes) {
      (void)part.start_over();
      last_error = fmt::format("ChecksumMismatch: {} is {} bytes, manifest says {}", url, size, manifest.bytes);
      continue;
    }
    auto digest = weights_file_sha256(partial);
    if (!digest) return runtime::Err(digest.error());
    // The computed digest is lower-case, while a manifest may spell its own in capitals.
    if (!want.empty() && !text::ascii_iequals(*digest, want)) {
      (void)part.start_over();
      last_error = fmt::format("ChecksumMismatch: {} checksum {} does not match {}", url, *digest, want);
      continue;
    }
    // Replaces an existing file atomically.
    if (auto moved = part.commit(dest); !moved) return runtime::Err("rename download: " + moved.error());
    if (auto written = write_sha256_sidecar(dest, *digest, size); !written) return runtime::Err(written.error());
    if (report) report(ready_progress(model_id, size));
    return {};
  }
  return runtime::Err(last_error);
}

// Cannot fail: the `fetched` flag tells the checks whether size and digest come from a server's
// manifest or only the length floor applies.
FetchedManifest fetch_weights_manifest(const DownloadSettings& settings) {
  const net::Client client(weights_client_options(settings));
  // Any failure (no answer, a refusal, a manifest we do not accept) moves
  // on, quietly, to the next host and then to the built-in manifest.
  for (const std::string& base : {maker_cdn_base_url(), maker_mirror_base_url()}) {
    net::Request req;
    req.url = base + "/local-models/qwen3.5-4b/manifest.json";
    req.total_timeout = settings.manifest_timeout;
    // At most 1,048,576 bytes are taken, ample for a small JSON text.
    req.max_body_bytes = 1 << 20;
    req.cancel = settings.cancel;
    auto res = client.fetch(req);
    if (!res || res->status < 200 || res->status > 299) continue;
    if (auto manifest = parse_weights_manifest(res->body)) return FetchedManifest{std::move(*manifest), true};
  }
  return FetchedManifest{default_weights_manifest(), false};
}

runtime::Result<WeightsStatus> verify_bundled_weights_at(const std::optional<fs::path>& path,
                                                         const FetchedManifest& fetched) {
  const ManifestJson& m = fetched.manifest;
  if (!path) return WeightsStatus{false, 0, m.bytes, m.file};
  const uint64_t size = file_length(*path);
  std::optional<std::string> digest = read_sha256_sidecar(*path, size);
  // Hashing gigabytes is worth it only when there is a digest to compare with and the file is long
  // enough to be whole. The result is cached in the sidecar for the next check.
  if (!digest && fetched.fetched && size >= kMinDefaultWeightsBytes && !text::utf8::trim(m.sha256).empty()) {
    auto computed = weights_file_sha256(*path);
    if (!computed) return runtime::Err(computed.error());
    if (auto written = write_sha256_sidecar(*path, *computed, size); !written) return runtime::Err(written.error());
    digest = *computed;
  }
  // The built-in manifest knows no size or digest: there the file's length
  // alone decides.
  const bool ready = fetched.fetched ? weights_match_manifest(size, digest, m) : size >= kMinDefaultWeightsBytes;
  return WeightsStatus{ready, ready ? size : 0, m.bytes != 0 ? m.bytes : size, m.file};
}

runtime::Result<WeightsStatus> verify_bundled_weights(const shell::App& app, const FetchedManifest& manifest) {
  return verify_bundled_weights_at(bundled_weights_path(app), manifest);
}

// One manifest serves both checks and the download between them, so a manifest changed on the
// server midway cannot make a fresh file fail.
runtime::Result<WeightsStatus> ensure_default_weights(const shell::App& app, const DownloadSettings& settings) {
  std::lock_guard lock(weights_lock());
  const FetchedManifest manifest = fetch_weights_manifest(settings);
  auto status = verify_bundled_weights(app, manifest);
  if (!status || status->ready) return status;
  auto dir = llm_models_dir(app);
  if (!dir) return runtime::Err(dir.error());
  const fs::path dest = *dir / std::string(kDefaultGgufFile);
  // The empty model id marks these progress events as the default model's.
  auto done = download_weights("", manifest.manifest, dest, kMinDefaultWeightsBytes,
                               [&app](const ModelProgressPayload& p) { emit_model_progress(app, p); }, settings);
  if (!done) return runtime::Err(done.error());
  return verify_bundled_weights(app, manifest);
}

runtime::Result<WeightsStatus> ensure_weights(const shell::App& app, const std::optional<std::string>& model_id,
                                              const DownloadSettings& settings) {
  const ModelLookup lookup = lookup_llm_model(model_id);
  // Must come before the lock below, as ensure_default_weights takes the same mutex itself and
  // would otherwise wait on its own thread.
  if (lookup.kind == ModelLookup::Kind::Default) return ensure_default_weights(app, settings);
  if (lookup.kind == ModelLookup::Kind::Unlisted) return pending_weights_status(model_id);
  const LlmModelSpec& row = *lookup.row;
  std::lock_guard lock(weights_lock());
  if (verify_weights_file(app, row)) return weights_status(app, row);
  auto dir = llm_models_dir(app);
  if (!dir) return runtime::Err(dir.error());
  const fs::path dest = *dir / std::string(row.file);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link is cleared too. The sidecar goes
  // with the weights because only a length ties the two together.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    remove_quietly(dest);
    remove_quietly(sidecar_path(dest));
  }
  // The row's exact size serves as the floor, so a shorter file is turned away before it is
  // hashed.
  auto done = download_weights(std::string(row.id), catalogue_manifest(row), dest, row.bytes,
                               [&app](const ModelProgressPayload& p) { emit_model_progress(app, p); }, settings);
  if (!done) return runtime::Err(done.error());
  return weights_status(app, row);
}

}  // namespace app_core::llm_weights

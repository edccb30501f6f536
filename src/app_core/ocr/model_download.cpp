/*
 * Brings a folder's model set up to date, skipping files that already have their expected size.
 * download_ocr_models resolves the folder and passes transport, sources and an emitter to
 * download_ocr_model_files. That function claims the partial files, gets a source order from
 * ocr_cdn_probe and streams each file through a sink. For each attempt the steps are fixed: empty
 * the partial file, write, check, sync, commit. A transfer or check that fails moves on to the
 * next source, while failing to empty or rename a partial file ends the whole call.
 */
#include "app_core/ocr/model_download.h"


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_core/net/client.h"
#include "app_core/net/download.h"
#include "app_core/net/resume.h"
#include "app_core/ocr/records.h"
#include "runtime/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "platform/atomic_file.h"
#include "platform/created_files.h"
#include "platform/system.h"

namespace app_core::ocr {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_core::ocr";
constexpr auto kProbeTimeout = std::chrono::seconds(8);

// ---- the transport on the system's HTTP client ----

class NetTransport final : public ModelTransport {
 public:
  NetTransport() : client_(options()) {}

  // A status of any class comes back as a value, so 404 is a successful call here and the probe
  // judges it. Only a refused address, a cancellation or a missing answer becomes an error.
  runtime::Result<int> head(const std::string& url, std::chrono::milliseconds timeout,
                            runtime::CancelToken cancel) override {
    // The redirect policy sees only redirect targets, so the first address has to be tested here.
    if (!is_https(url)) return runtime::Err(not_https(url));
    // Has to stay ahead of the move of the token into the request below; after that move `cancel`
    // can no longer be asked.
    if (cancel.cancelled()) return runtime::Err("cancelled");
    net::Request request;
    request.method = net::Method::Head;
    request.url = url;
    request.cancel = std::move(cancel);
    request.total_timeout = timeout;
    auto response = client_.fetch(request);
    if (!response) return runtime::Err(response.error().message);
    return response->status;
  }

  // Turns the client's outcome into a Fetched kind. `out` starts as Done and keeps that kind only
  // when a response came, its status was 2xx and the sink took every chunk.
  Fetched get(const std::string& url, const std::function<std::string(std::string_view)>& sink) override {
    if (!is_https(url)) return Fetched{Fetched::Kind::NoResponse, 0, {}, not_https(url)};
    net::Request request;
    request.url = url;
    bool bad_status = false;
    // Answering false declines the body, so the text of an error page does not end up in the
    // partial file. The verdict is kept in bad_status for use after the fetch: a 404 sets it and
    // becomes BadStatus.
    request.on_head = [&](const net::ResponseHead& head) {
      bad_status = head.status < 200 || head.status > 299;
      return !bad_status;
    };
    std::string sink_error, abort_reason;
    request.abort_reason = &abort_reason;
    // An empty answer means go on. A text stops the transfer and is kept outside the callback, to
    // be reported instead of the client's own message.
    request.on_body = [&](std::string_view chunk) {
      sink_error = sink(chunk);
      return sink_error.empty();
    };
    auto response = client_.fetch(request);
    Fetched out;
    if (!response) {
      const auto& e = response.error();
      // Both conditions are needed: an abort without a sink text did not come from the sink and is
      // reported as a transport failure below.
      if (e.kind == net::ErrorKind::Aborted && !sink_error.empty()) {
        out.kind = Fetched::Kind::SinkFailed;
        out.error = sink_error;
      } else {
        // after_head separates a source that never answered from one whose body broke off, which
        // gives "request failed" or "stream error" in the caller's text.
        out.kind = e.after_head ? Fetched::Kind::StreamFailed : Fetched::Kind::NoResponse;
        out.error = e.message;
      }
      return out;
    }
    out.status = response->status;
    out.reason = response->reason;
    if (bad_status || response->body_skipped) out.kind = Fetched::Kind::BadStatus;
    return out;
  }

 private:
  // 900 s per request in all, 15 s to connect, at most 10 redirects.
  static net::ClientOptions options() {
    net::ClientOptions o;
    o.name = "OCR model download";
    o.max_redirects = 10;
    o.connect_timeout = std::chrono::seconds(15);
    o.total_timeout = std::chrono::seconds(900);
    // Model files come over https with the certificate checked, every hop.
    o.redirect_policy = [](int, const net::Url& target, const std::vector<std::string>&) {
      if (target.scheme() == "https") return net::RedirectDecision{};
      return net::RedirectDecision{net::RedirectAction::Refuse, "a redirect to " + target.scheme() + " instead of https"};
    };
    return o;
  }
  // The comparison is case-sensitive and covers the first eight characters, so a scheme written in
  // capitals is refused.
  static bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0; }
  static std::string not_https(const std::string& url) { return url + " is not an https address"; }
  net::Client client_;
};

// Swaps the extension: "a.onnx" gives "a.part", and a name without a dot just gains ".part". Model
// files in one folder therefore need names that differ before the last dot, or they would share a
// partial file.
std::string part_name(std::string_view file) {
  const auto dot = file.rfind('.');
  return std::string(file.substr(0, dot)) + ".part";
}

// ordered_json keeps the keys in the order they are set. The detail key is present even without a
// value, as null: {"stage":"done","progress":1.0,"detail":null}.
std::string progress_json(std::string_view stage, double progress, std::optional<std::string> detail) {
  nlohmann::ordered_json j;
  j["stage"] = stage;
  j["progress"] = progress;
  j["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

}  // namespace

std::shared_ptr<ModelTransport> http_model_transport() { return std::make_shared<NetTransport>(); }

// The release is never probed, only appended, so the returned list is never empty and a file still
// has a last source when both raced ones are silent.
std::vector<std::string> ocr_cdn_probe(const std::shared_ptr<ModelTransport>& transport, const OcrModelSources& sources,
                                       std::string_view probe_file) {
  // The probes run side by side; the first success wins and the other is
  // cancelled (a probe still queued then sends nothing).
  const std::string raced[2] = {sources.cdn, sources.mirror};
  // Attempts are added in the order of `raced`, because the index of the winning attempt is used
  // to look up its address there.
  std::vector<runtime::Attempt> probes;
  // Each attempt holds its own copy of the address and a share of the transport, so it does not
  // depend on this function's locals.
  for (const auto& base : raced)
    probes.push_back([transport, url = base + "/" + std::string(probe_file)](const runtime::CancelToken& cancel) {
      auto status = transport->head(url, kProbeTimeout, cancel);
      return status && *status >= 200 && *status <= 299;
    });
  // The race as a whole gets 8 * 2 + 2 = 18 s, more than one probe's own limit, so even two probes
  // run one after the other would fit. A negative index means that none succeeded.
  const int index = runtime::first_to_succeed(std::move(probes), kProbeTimeout * 2 + std::chrono::seconds(2));
  const std::optional<std::string> winner =
      index < 0 ? std::nullopt : std::optional<std::string>(raced[index]);
  if (!winner) {
    logging::info(kTarget, "[OCR] CDN race: no mirror responded, using default order");
    return {sources.cdn, sources.mirror, sources.release};
  }
  logging::info(kTarget, "[OCR] CDN race winner: {}", *winner);
  // Comparing addresses rather than positions drops a duplicate: with the same address set for
  // both raced sources, the list is that address and the release.
  std::vector<std::string> order{*winner};
  for (const auto& base : raced)
    if (base != *winner) order.push_back(base);
  order.push_back(sources.release);
  return order;
}

runtime::Result<void> download_ocr_model_files(const fs::path& dir, const std::shared_ptr<ModelTransport>& transport,
                                               const OcrModelSources& sources,
                                               const std::function<void(const std::string&)>& emit) {
  std::error_code ec = platform::make_folders(dir);
  if (ec) return runtime::Err("Failed to create model dir: " + ec.message());
  // A complete set ends the call before a partial file is claimed or a request sent; listeners
  // still get the closing "done" event.
  if (paddle_models_present(dir)) {
    emit(progress_json("done", 1.0, std::nullopt));
    return {};
  }
  // Sums the whole set, including files already in place; the loop below adds those to `done` when
  // it reaches them, so the fraction refers to the set and not to the missing part.
  std::uint64_t total = 0;
  for (const auto& entry : OCR_MODEL_FILES) total += expected_model_size(entry.name);
  // `total` is a divisor in the sink, and an integer division by zero would occur if every
  // expected size were 0.
  total = std::max<std::uint64_t>(total, 1);
  constexpr double kMiB = 1048576.0;
  logging::info(kTarget, "[OCR] Downloading {} model files (~{:.1f} MB) to {}", OCR_MODEL_FILES.size(),
                static_cast<double>(total) / kMiB, dir.string());

  // One download of the set at a time, in this process and across
  // processes: the call holds the partial file of every model file until it
  // ends, and a second call is refused while the first runs. (Writing one
  // partial file from two downloads cuts it under both.)
  std::vector<net::PartFile> parts;
  // Claims follow the table order and any failure returns, so after the loop parts[row] belongs to
  // OCR_MODEL_FILES[row]. The download loop relies on that.
  for (const auto& entry : OCR_MODEL_FILES) {
    auto claimed = net::PartFile::claim(dir / part_name(entry.name));
    if (!claimed) {
      if (claimed.error() == net::kDownloadInProgress)
        return runtime::Err("A download of the OCR models is already in progress");
      return runtime::Err("create failed: " + claimed.error());
    }
    parts.push_back(std::move(*claimed));
  }
  // Whatever is left of a partial file at the end is thrown away: these
  // downloads never resume.
  struct DropParts {
    // The guard is declared after the vector it refers to, so it is destroyed first and still
    // finds the PartFile objects alive, whichever return is taken.
    std::vector<net::PartFile>& parts;
    ~DropParts() {
      for (const auto& p : parts) p.discard();
    }
  } drop_parts{parts};

  // Comes after the claims, so a call refused because another is running sends no probe.
  const auto order = ocr_cdn_probe(transport, sources, OCR_MODEL_FILES[0].name);
  std::uint64_t done = 0;
  for (std::size_t row = 0; row < OCR_MODEL_FILES.size(); ++row) {
    const std::string name(OCR_MODEL_FILES[row].name);
    const std::uint64_t size = expected_model_size(name);
    const auto dest = dir / name;
    // An absent file sets `ec` and goes on to the download. Only the size counts here; a file of
    // the right size that cannot be opened is reported by the check after the loop.
    if (auto have = fs::file_size(dest, ec); !ec && have == size) {
      done += size;
      continue;
    }
    const net::PartFile& part = parts[row];
    // Why the last source tried failed, for the error of the file; the
    // earlier ones are in the log.
    std::string last_error = "no sources configured";
    bool placed = false;
    for (const auto& base : order) {
      const std::string url = base + "/" + name;
      // Bytes from a source that broke off must not stand in front of the next source's body.
      if (auto emptied = part.start_over(); !emptied) return runtime::Err("create failed: " + emptied.error());
      // Both values start afresh with each source, so reported progress can fall back. With total
      // 200 and done 50, a source failing after 30 bytes had reached 40 percent; a first chunk of
      // 10 from the next reports 30.
      std::uint64_t attempt = 0;
      std::optional<std::uint64_t> last_percent;
      // The size is tested before writing: with a size of 100 and 90 bytes stored, a chunk of 20
      // is refused whole. A size of 0 means unknown and lifts this limit.
      auto fetched = transport->get(url, [&](std::string_view chunk) -> std::string {
        // A body larger than the file ends with the first byte past its size.
        if (size != 0 && attempt + chunk.size() > size) return "size mismatch for " + name + " from " + base;
        if (auto wrote = part.write(chunk); !wrote) return "write failed: " + wrote.error();
        attempt += chunk.size();
        const std::uint64_t current = done + attempt;
        // Whole percents limit the number of events: with a total of 1000, moving from 405 to 409
        // bytes stays at 40 and emits nothing, and 410 emits. The cap matters when a file of
        // unknown size pushes `current` past `total`.
        const std::uint64_t percent = std::min<std::uint64_t>(100, current * 100 / total);
        if (!last_percent || *last_percent != percent) {
          last_percent = percent;
          emit(progress_json("downloading", static_cast<double>(current) / static_cast<double>(total),
                             ocr_model_progress_detail(current, total)));
        }
        return {};
      });
      std::string error;
      using Kind = ModelTransport::Fetched::Kind;
      switch (fetched.kind) {
        case Kind::NoResponse: error = "request failed: " + fetched.error; break;
        case Kind::BadStatus:
          error = fmt::format("HTTP {} {} for {}", fetched.status, fetched.reason, url);
          break;
        case Kind::StreamFailed: error = "stream error: " + fetched.error; break;
        case Kind::SinkFailed: error = fetched.error; break;
        case Kind::Done: {
          // A body that ended cleanly but too short also arrives as Done; when the size is known,
          // this check turns it down.
          error = check_model_file(part.path(), name, base, size, sources.digest_of(name));
          // On the disk before it takes the model's name: a crash never
          // leaves a short file there.
          if (error.empty())
            if (auto synced = part.sync(); !synced) error = "sync failed for " + name + ": " + synced.error();
          if (error.empty()) {
            // A failed rename ends the call without asking another source. `done` grows only after
            // the rename, so bytes of failed attempts do not count towards later files.
            if (auto moved = part.commit(dest); !moved)
              return runtime::Err("rename failed for " + name + ": " + moved.error());
            done += size;
            placed = true;
          }
          break;
        }
      }
      if (placed) break;
      // The mismatch texts already name their source and are logged as they stand; others get it
      // added. This depends on the exact opening words produced by the sink and check_model_file.
      if (error.rfind("size mismatch", 0) == 0 || error.rfind("checksum mismatch", 0) == 0) {
        logging::warn(kTarget, "[OCR] {}", error);
      } else {
        logging::warn(kTarget, "[OCR] source failed ({}): {}", base, error);
      }
      last_error = error;
    }
    if (!placed) return runtime::Err("Failed to download " + name + ": " + last_error);
  }

  // Applies the model status's rule to the whole set, which also covers the files skipped above
  // and changes made during the download.
  const auto missing = missing_ocr_model_files(dir);
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return runtime::Err("OCR model download incomplete, missing: " + names);
  }
  // The marker is written whole or not at all; nothing reads it to decide
  // (the status looks at the model files), so a failed write is only logged.
  if (auto failed = platform::replace_file_atomically(dir / ".complete", "ok"))
    logging::warn(kTarget, "[OCR] cannot write {}: {}", (dir / ".complete").string(),
                  platform::os_error_text(failed->error));
  emit(progress_json("done", 1.0, std::nullopt));
  logging::info(kTarget, "[OCR] All model files ready at {}", dir.string());
  return {};
}

runtime::Result<void> download_ocr_models(const shell::App& app) {
  auto dir = ocr_models_dir(app);
  if (!dir) return runtime::Err(dir.error());
  auto transport = http_model_transport();
  // Capturing `app` by reference is enough because the emitter is called only while this call
  // runs.
  return download_ocr_model_files(*dir, transport, OcrModelSources::from_environment(),
                                  [&app](const std::string& payload) {
                                    (void)app.emit("ocr-model:progress", nlohmann::ordered_json::parse(payload));
                                  });
}

}  // namespace app_core::ocr

// Getting weights in place: the resumable, verified download of one file
// from a manifest's URLs, the ensure flows for catalogue models and for the
// default model, the default model's manifest and the check of its file.
// Everything here blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/records.h"
#include "app_core/net/client.h"
#include "runtime/cancel.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::llm_weights {

using ProgressSink = std::function<void(const ModelProgressPayload&)>;

struct DownloadSettings {
  std::chrono::milliseconds retry_pause{2000};      // after a failed send or a broken body
  std::chrono::milliseconds report_interval{500};   // progress at least this often
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{3600 * 1000};
  std::chrono::milliseconds manifest_timeout{8000};
  // Every URL and every redirect hop must be https (a redirect elsewhere
  // fails the URL).
  bool https_only = false;
  runtime::CancelToken cancel;
};

// The weights client: the settings' connect and total time-outs, and with
// `https_only` no redirect away from https.
net::ClientOptions weights_client_options(const DownloadSettings& settings);


// Downloads into "<dest>.partial" (resumed with a byte range), checks the
// size and the manifest's SHA-256 (when it names one), renames it to `dest`
// and writes its sidecar.
runtime::Result<void> download_weights(const std::string& model_id, const ManifestJson& manifest,
                                       const std::filesystem::path& dest, uint64_t min_bytes,
                                       const ProgressSink& report, const DownloadSettings& settings = {});

struct FetchedManifest {
  ManifestJson manifest;
  bool fetched = false;  // from the maker's servers, not the built-in one
};
// "<cdn>/local-models/qwen3.5-4b/manifest.json", then the mirror; the
// built-in manifest when neither answers with one we accept.
FetchedManifest fetch_weights_manifest(const DownloadSettings& settings = {});

// The default weights judged against the manifest: against a fetched one
// its size and digest, against the built-in one the length alone.
runtime::Result<WeightsStatus> verify_bundled_weights_at(const std::optional<std::filesystem::path>& path,
                                                         const FetchedManifest& manifest);
runtime::Result<WeightsStatus> verify_bundled_weights(const shell::App& app, const FetchedManifest& manifest);

runtime::Result<WeightsStatus> ensure_default_weights(const shell::App& app, const DownloadSettings& settings = {});
runtime::Result<WeightsStatus> ensure_weights(const shell::App& app, const std::optional<std::string>& model_id,
                                              const DownloadSettings& settings = {});

}  // namespace app_core::llm_weights

// Weight files on disk: the weights folder, the checksum sidecar beside each
// file, the file digest, the verification of a catalogue file and the status
// and location records the commands answer with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::llm_weights {

inline constexpr std::size_t kHashBlockBytes = 1 << 20;

// <app data>/models/llm, created with its parents.
// "app_data_dir: ..." or "create llm dir: ...".
runtime::Result<std::filesystem::path> llm_models_dir(const shell::App& app);
runtime::Result<std::filesystem::path> llm_models_dir_in(const std::filesystem::path& app_data);

// The folders the shell knows; none where it cannot resolve them.
std::optional<std::filesystem::path> app_data_dir(const shell::App& app);
std::optional<std::filesystem::path> resource_dir(const shell::App& app);

std::optional<std::filesystem::path> bundled_weights_path(const shell::App& app);
bool resolve_weights_path(const shell::App& app);

// "<path>.sha256": the digest, "\n", the size it holds for, "\n".
std::filesystem::path sidecar_path(const std::filesystem::path& weights);
std::optional<std::string> read_sha256_sidecar(const std::filesystem::path& weights, uint64_t size);
// "write checksum: ..."; written through a temporary file and renamed.
runtime::Result<void> write_sha256_sidecar(const std::filesystem::path& weights, std::string_view digest,
                                           uint64_t size);
// 64 lower-case hex digits; "open <path>: ..." or "read <path>: ...".
runtime::Result<std::string> weights_file_sha256(const std::filesystem::path& path);

// The row's file in <app data>/models/llm when its size and digest are the
// row's. A digest that cannot be cached in a sidecar is still compared.
std::optional<std::filesystem::path> verify_weights_file_in(const std::filesystem::path& app_data,
                                                            const LlmModelSpec& row);
std::optional<std::filesystem::path> verify_weights_file(const shell::App& app, const LlmModelSpec& row);

WeightsStatus weights_status(const shell::App& app, const LlmModelSpec& row);
WeightsStatus pending_weights_status(const std::optional<std::string>& model_id);
runtime::Result<WeightsLocation> weights_location(const shell::App& app,
                                                  const std::optional<std::string>& model_id);

// The total after the last "/" of a Content-Range value ("bytes 0-99/2000").
std::optional<uint64_t> content_range_total(std::string_view header_value);

// "llm:model-progress" to every window; failures are ignored.
void emit_model_progress(const shell::App& app, const ModelProgressPayload& payload);

}  // namespace app_core::llm_weights

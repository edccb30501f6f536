// The local model's vocabulary of weights: the built-in catalogue of chat
// models, the default model, model specs, where weight files lie and the
// weights manifest. Pure computation on text, paths and file metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_core/llm_weights/records.h"

namespace app_core::llm_weights {

inline constexpr std::string_view kDefaultModelId = "Qwen/Qwen3.5-4B";
inline constexpr std::string_view kDefaultGgufFile = "Qwen3.5-4B-Q4_K_M.gguf";
inline constexpr uint64_t kMinDefaultWeightsBytes = 2'600'000'000ULL;

// One downloadable chat model of the catalogue.
struct LlmModelSpec {
  std::string_view id;
  std::string_view file;
  std::string_view sha256;  // 64 lower-case hex digits
  uint64_t bytes = 0;       // exact file size
};

// The five rows, in catalogue order.
const std::vector<LlmModelSpec>& llm_model_catalogue();
// Download URLs of a row, in catalogue order (hosts from the settings below).
std::vector<std::string> catalogue_urls(const LlmModelSpec& row);
// The default file's public URLs: mirror, scope, hub.
std::vector<std::string> default_gguf_urls();

// Where a model id's GGUF weights lie on the public model hub: the default
// model and the catalogue rows name a GGUF repository of their own (the id
// itself names the weights in their original form). The digest and size are
// the catalogue's, empty and 0 for the default model.
struct HubGguf {
  std::string repo;  // "owner/name"
  std::string file;
  std::string sha256;
  uint64_t bytes = 0;
};
std::optional<HubGguf> known_hub_gguf(std::string_view model_id);

// Hosts, each "https://<host>" by default and overridable for tests:
// VELMORA_HF_HUB_URL, VELMORA_HF_MIRROR_URL, VELMORA_MODELSCOPE_URL,
// VELMORA_LLM_CDN_URL (the maker's content-delivery endpoint) and
// VELMORA_LLM_MIRROR_URL (the maker's mirror). No trailing "/".
std::string hub_base_url();
std::string hub_mirror_base_url();
std::string modelscope_base_url();
std::string maker_cdn_base_url();
std::string maker_mirror_base_url();
// The maker's two GGUF stores: "<cdn>/local-models/gguf", "<mirror>/local-models/gguf".
std::vector<std::string> gguf_cdn_bases();
// "<modelscope base>/": URLs with it are tried first.
std::string modelscope_url_prefix();

// What a model id names.
struct ModelLookup {
  enum class Kind { Default, Catalogue, Unlisted };
  Kind kind = Kind::Unlisted;
  const LlmModelSpec* row = nullptr;  // set for Catalogue
};
ModelLookup lookup_llm_model(const std::optional<std::string>& model_id);

// A chat's model as the back ends read it.
struct LocalGguf {
  std::filesystem::path dir;
  std::string file;
  std::filesystem::path path() const { return dir / file; }
};
struct HubModel {
  std::string id;
};
using ModelSpec = std::variant<LocalGguf, HubModel>;
ModelSpec parse_model_spec(std::string_view spec,
                           const std::optional<std::filesystem::path>& default_weights);
LocalGguf gguf_file_name(const std::filesystem::path& path);

std::filesystem::path default_weights_path(const std::filesystem::path& app_data);
std::filesystem::path llm_models_path(const std::filesystem::path& app_data, const LlmModelSpec& row);
// A regular file itself (a link is not followed), at least the default floor.
bool weights_file_plausible(const std::filesystem::path& path);
// The application-data copy first, then the one shipped in the resources.
std::optional<std::filesystem::path> find_bundled_weights(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& app_data_dir);

// Stable: ModelScope URLs first, the rest keep their order.
void sort_urls(std::vector<std::string>& urls);

ManifestJson default_weights_manifest();
ManifestJson catalogue_manifest(const LlmModelSpec& row);
// "manifest json: ...", "manifest file must be a gguf name" or
// "manifest has no https urls".
runtime::Result<ManifestJson> parse_weights_manifest(std::string_view text);
bool weights_match_manifest(uint64_t size, const std::optional<std::string>& digest,
                            const ManifestJson& manifest);

}  // namespace app_core::llm_weights

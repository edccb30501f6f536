// Where speech models live and how a catalogue row becomes a usable folder.
//
// Places, tried in this order (the first usable candidate wins):
//   1. the store: <app data>/stt-models/<id>, usable when it holds ".complete"
//   2. shipped models: <resources>/bundled-models/stt/<id>
//   3. each folder set by stt_set_model_search_paths, then
//      ~/sherpa-onnx-models, ~/Documents/sherpa-onnx-models and
//      ~/Downloads/sherpa-onnx-models: first <folder>/<id>, then
//      <folder>/<archive stem>
// Places 2 and 3 count when the family's model files are present. The lookup
// only reads the disk and caches nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/stt/catalogue.h"
#include "app_core/stt/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::stt {

namespace fs = std::filesystem;

inline constexpr const char* kCompleteMarker = ".complete";

// The folders the lookup needs; an empty one cannot be resolved.
struct ModelPlaces {
  fs::path app_data;
  fs::path resources;
  fs::path home;
  static ModelPlaces of(const shell::App& app);
};

// "<app data>/stt-models"; "Failed to get app data dir: ..." without one.
runtime::Result<fs::path> stt_models_dir(const ModelPlaces& places);
// The store folder of a catalogue id; "Unknown model: <id>" for any other
// text, before a path is built.
runtime::Result<fs::path> stt_model_dir(const ModelPlaces& places, std::string_view id);
fs::path bundled_stt_model_path(const fs::path& base, std::string_view name);

// The folder itself or one of its immediate sub-folders (not links) holding
// `file_name`; the first match as text.
std::optional<std::string> find_model_file(const fs::path& folder, std::string_view file_name);
// "<base>.int8.onnx", else "<base>.onnx".
std::optional<std::string> prefer_int8_file(const fs::path& folder, std::string_view base);
// "<whisper prefix>-tokens.txt" (Whisper only), else "tokens.txt"; else
// "tokens.txt not found in <folder>".
runtime::Result<std::string> find_tokens_file(const fs::path& folder, const SttModelSpec& spec);

struct Qwen3AsrFiles {
  std::string conv_frontend;
  std::string encoder;
  std::string decoder;
  std::string tokenizer;  // a folder with vocab.json, merges.txt, tokenizer_config.json
};
std::optional<Qwen3AsrFiles> qwen3_asr_files(const fs::path& folder);

bool model_files_present(const fs::path& folder, const SttModelSpec& spec);
std::optional<fs::path> resolve_stt_model_dir(const ModelPlaces& places, const SttModelSpec& spec);

// One row per catalogue entry, in catalogue order.
std::vector<SttModelInfo> stt_model_entries(const ModelPlaces& places);

// The process-wide user search folders.
void set_custom_model_paths(std::vector<fs::path> paths);
std::vector<fs::path> custom_model_paths();

// ---- commands ----
std::vector<SttModelInfo> stt_list_models(const shell::App& app);
runtime::Result<void> stt_set_model_search_paths(const std::vector<std::string>& paths);
// Removes the store copy of a model (never a shipped or searched one).
runtime::Result<void> stt_delete_model(const shell::App& app, const std::string& model_id);
runtime::Result<void> delete_store_model(const ModelPlaces& places, const std::string& model_id);

}  // namespace app_core::stt

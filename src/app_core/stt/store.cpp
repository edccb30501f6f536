/*
 * Finds the folder that holds a catalogue model, lists which models are present and deletes copies
 * from the application's own store. A lookup starts from a ModelPlaces value and tries the store,
 * then the shipped models, then the search folders, checking the disk afresh each time. The store
 * is judged by its completion marker, the other places by the files the model's family needs. The
 * user's search folders are the only state kept between calls, shared by the whole process behind
 * a mutex.
 */
#include "app_core/stt/store.h"

#include <mutex>

#include "app_core/stt/complete_marker.h"
#include "app_core/stt/worker_client.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::stt {

namespace {

constexpr const char* kLog = "app_core::stt";

// Guards g_custom_paths, which is only read or replaced as a whole while this is held.
std::mutex g_paths_mutex;
std::vector<fs::path> g_custom_paths;

// The error_code overload does not throw, so a path that cannot be examined counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string path_text(const fs::path& p) { return text::utf8::lossy(p.native()); }

}  // namespace

// A folder the application cannot name stays empty, which later steps either skip or report as an
// error.
ModelPlaces ModelPlaces::of(const shell::App& app) {
  ModelPlaces places;
  if (auto d = app.path().app_data_dir()) places.app_data = *d;
  if (auto d = app.path().resource_dir()) places.resources = *d;
  if (auto d = app.path().home_dir()) places.home = *d;
  return places;
}

runtime::Result<fs::path> stt_models_dir(const ModelPlaces& places) {
  if (places.app_data.empty()) return runtime::Err("Failed to get app data dir: unknown path: app_data");
  return places.app_data / "stt-models";
}

// Gives the path whether or not the folder exists.
runtime::Result<fs::path> stt_model_dir(const ModelPlaces& places, std::string_view id) {
  if (!find_stt_model(id)) return runtime::Err("Unknown model: " + std::string(id));
  auto dir = stt_models_dir(places);
  if (!dir) return dir;
  return *dir / std::string(id);
}

fs::path bundled_stt_model_path(const fs::path& base, std::string_view name) {
  return base / "bundled-models" / "stt" / std::string(name);
}

// Looks one level deep only: for folder "m", "m/a/model.onnx" is found but "m/a/b/model.onnx" is
// not. The match may be a directory as well as a file, which qwen3_asr_files relies on for
// "tokenizer". When several sub-folders match, the winner depends on the directory's iteration
// order, which is unspecified.
std::optional<std::string> find_model_file(const fs::path& folder, std::string_view file_name) {
  const fs::path direct = folder / std::string(file_name);
  if (path_exists(direct)) return path_text(direct);
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code entry_ec;
    // The link test is needed because is_directory follows links. Errors here go to `entry_ec`, so
    // an unreadable entry is skipped without ending the scan.
    if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
    const fs::path candidate = it->path() / std::string(file_name);
    if (path_exists(candidate)) return path_text(candidate);
  }
  return std::nullopt;
}

// Each name is searched through the folder and its sub-folders before the next is tried, so an
// int8 file in a sub-folder wins over a plain one directly in `folder`.
std::optional<std::string> prefer_int8_file(const fs::path& folder, std::string_view base) {
  if (auto f = find_model_file(folder, std::string(base) + ".int8.onnx")) return f;
  return find_model_file(folder, std::string(base) + ".onnx");
}

runtime::Result<std::string> find_tokens_file(const fs::path& folder, const SttModelSpec& spec) {
  if (spec.family == "whisper")
    if (auto f = find_model_file(folder, whisper_prefix(spec) + "-tokens.txt")) return *f;
  if (auto f = find_model_file(folder, "tokens.txt")) return *f;
  return runtime::Err("tokens.txt not found in " + path_text(folder));
}

// All or nothing: one missing part gives no value, so a caller never receives a partly filled
// struct.
std::optional<Qwen3AsrFiles> qwen3_asr_files(const fs::path& folder) {
  auto tokenizer = find_model_file(folder, "tokenizer");
  if (!tokenizer) return std::nullopt;
  std::error_code ec;
  // find_model_file returned UTF-8 text, hence u8path. It accepts entries of any type, so the
  // directory check has to follow.
  const fs::path tok = fs::u8path(*tokenizer);
  if (!fs::is_directory(tok, ec)) return std::nullopt;
  for (const char* name : {"vocab.json", "merges.txt", "tokenizer_config.json"})
    if (!fs::is_regular_file(tok / name, ec)) return std::nullopt;
  auto frontend = prefer_int8_file(folder, "conv_frontend");
  auto encoder = prefer_int8_file(folder, "encoder");
  auto decoder = prefer_int8_file(folder, "decoder");
  if (!frontend || !encoder || !decoder) return std::nullopt;
  return Qwen3AsrFiles{*frontend, *encoder, *decoder, *tokenizer};
}

// Either SenseVoice file is enough; the archive kind only decides which is searched for first. A
// family not named here yields false, so such a model can be resolved only through the store and
// its marker.
bool model_files_present(const fs::path& folder, const SttModelSpec& spec) {
  if (spec.family == "sensevoice") {
    const bool int8_first = is_int8_archive(spec);
    return find_model_file(folder, int8_first ? "model.int8.onnx" : "model.onnx") ||
           find_model_file(folder, int8_first ? "model.onnx" : "model.int8.onnx");
  }
  if (spec.family == "whisper") {
    const std::string prefix = whisper_prefix(spec);
    return find_model_file(folder, prefix + "-encoder.int8.onnx") ||
           find_model_file(folder, prefix + "-encoder.onnx");
  }
  if (spec.family == "qwen3-asr") return qwen3_asr_files(folder).has_value();
  return false;
}

std::optional<fs::path> resolve_stt_model_dir(const ModelPlaces& places, const SttModelSpec& spec) {
  // A failure to build the store path, such as an unknown app data folder, is not reported here;
  // the lookup moves on to the next place.
  if (auto dir = stt_model_dir(places, spec.id); dir && model_folder_complete(*dir)) return *dir;
  if (!places.resources.empty()) {
    const fs::path bundled = bundled_stt_model_path(places.resources, spec.id);
    if (path_exists(bundled) && model_files_present(bundled, spec)) return bundled;
  }
  // This is a private copy, so the home folders appended below never enter the shared list.
  std::vector<fs::path> search = custom_model_paths();
  if (!places.home.empty()) {
    search.push_back(places.home / "sherpa-onnx-models");
    search.push_back(places.home / "Documents" / "sherpa-onnx-models");
    search.push_back(places.home / "Downloads" / "sherpa-onnx-models");
  }
  const std::string stem = archive_stem(spec);
  // Both names are tried in one folder before the next folder. With folders A and B the order is
  // A/id, A/stem, B/id, B/stem, so A/stem wins over B/id.
  for (const auto& folder : search) {
    for (const fs::path& candidate : {folder / std::string(spec.id), folder / stem})
      if (path_exists(candidate) && model_files_present(candidate, spec)) return candidate;
  }
  return std::nullopt;
}

// Every call repeats the disk lookup for each row, so a model added or removed by hand shows up on
// the next call. A row with no usable folder is still listed, without `downloaded` or `path` being
// set.
std::vector<SttModelInfo> stt_model_entries(const ModelPlaces& places) {
  std::vector<SttModelInfo> out;
  for (const auto& spec : stt_catalogue()) {
    SttModelInfo info;
    info.id = spec.id;
    info.label = spec.label;
    info.size = spec.size_label;
    info.engine = spec.family;
    info.download_bytes = spec.bytes;
    if (auto dir = resolve_stt_model_dir(places, spec)) {
      info.downloaded = true;
      info.path = path_text(*dir);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Replaces the whole list, so an empty vector clears it.
void set_custom_model_paths(std::vector<fs::path> paths) {
  std::lock_guard lock(g_paths_mutex);
  g_custom_paths = std::move(paths);
}

// The copy is made while the lock is held, so the caller can walk it without locking.
std::vector<fs::path> custom_model_paths() {
  std::lock_guard lock(g_paths_mutex);
  return g_custom_paths;
}

std::vector<SttModelInfo> stt_list_models(const shell::App& app) {
  return stt_model_entries(ModelPlaces::of(app));
}

// The paths are converted before the lock is taken, keeping the conversion work outside it.
// Folders are not checked for existence, since the lookup passes over those that are absent.
runtime::Result<void> stt_set_model_search_paths(const std::vector<std::string>& paths) {
  std::vector<fs::path> folders;
  folders.reserve(paths.size());
  for (const auto& p : paths) folders.emplace_back(fs::u8path(p));
  std::lock_guard lock(g_paths_mutex);
  g_custom_paths = std::move(folders);
  logging::info(kLog, "[STT] Custom model search paths updated: {} entries", g_custom_paths.size());
  return {};
}

runtime::Result<void> delete_store_model(const ModelPlaces& places, const std::string& model_id) {
  // Refusing separators, colons, "." and ".." keeps the target an immediate child of the store
  // folder: "../x" fails on its slash. This runs before any path is built, and the catalogue check
  // in stt_model_dir still follows.
  if (model_id.empty() || model_id == "." || model_id == ".." ||
      model_id.find_first_of("/\\:") != std::string::npos || model_id.find('\0') != std::string::npos)
    return runtime::Err("Invalid model id: " + model_id);
  auto model_dir = stt_model_dir(places, model_id);
  if (!model_dir) return runtime::Err(model_dir.error());
  const fs::path dir = *model_dir;
  std::error_code ec;
  // Nothing there (a link that leads nowhere included): nothing to delete.
  // A link that leads somewhere is removed as a link; what it names stays.
  (void)fs::status(dir, ec);
  if (ec) return {};
  fs::remove_all(dir, ec);
  if (ec) return runtime::Err("Failed to delete model: " + ec.message());
  WorkerClient::forget_idle();  // none keeps the deleted model in memory
  logging::info(kLog, "[STT] Deleted model '{}' from {}", model_id, logging::quoted(path_text(dir)));
  return {};
}

runtime::Result<void> stt_delete_model(const shell::App& app, const std::string& model_id) {
  return delete_store_model(ModelPlaces::of(app), model_id);
}

}  // namespace app_core::stt

#include "app_core/velm_pet/pet_state.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "app_core/file_ops/local_fs.h"
#include "platform/atomic_file.h"
#include "platform/state_file.h"
#include "runtime/log.h"
#include "platform/created_files.h"

namespace app_core::velm_pet {
namespace {

namespace fs = std::filesystem;

// Temporary files of ours that a crash mid-write left beside the settings
// file; older than any write in progress could be.
constexpr std::chrono::seconds kStaleTempAge{600};

bool is_our_temp_file(std::string_view name) {
  return platform::is_atomic_temp_name(name) && name.starts_with("." + std::string(kPetConfigFile) + ".");
}

PetConfig read_pet_config_file(const fs::path& path) {
  if (path.empty()) return PetConfig{};
  platform::remove_stale_temp_files(path.parent_path(), kStaleTempAge, is_our_temp_file);
  auto text = platform::read_state_file(path, kMaxPetConfigBytes, kLogTarget);
  if (!text) return PetConfig{};
  auto read = read_pet_config_fields(*text);
  // The fields that read are kept; the file as it was goes aside, since the
  // next save writes it whole.
  if (!read.fault.empty()) platform::set_aside_state_file(path, read.fault, kLogTarget);
  return read.config;
}

// The file's path, with the state's lock held by the caller.
const fs::path& file_of(const shell::App& app, PetState& state) {
  if (!state.file) {
    auto path = pet_config_path(app);
    state.file = path ? *path : fs::path();
  }
  return *state.file;
}

// The cache filled, with the state's lock held by the caller.
PetConfig& cached(const shell::App& app, PetState& state) {
  if (!state.config) state.config = read_pet_config_file(file_of(app, state));
  return *state.config;
}

// Writes the record, with the state's lock held by the caller.
void write_pet_config_file(const shell::App& app, PetState& state, const PetConfig& config) {
  const fs::path& path = file_of(app, state);
  if (path.empty()) return;
  if (!state.writer) state.writer.emplace(path);
  write_pet_config_file_text(state.text, config);
  auto failed = state.writer->replace(state.text);
  // The folder is made only when it is missing (a move saves many times a
  // second); a failure to make it is left to the write to report.
  if (failed && failed->error == ENOENT) {
    (void)platform::make_folders(path.parent_path());
    failed = state.writer->replace(state.text);
  }
  if (failed) logging::error(kLogTarget, "[VelmPet] save config failed: {}", file_ops::os_error_text(failed->error));
}

}  // namespace

std::shared_ptr<PetState> pet_state(const shell::App& app) {
  static std::mutex registration;
  std::lock_guard lock(registration);
  if (auto state = app.try_state<PetState>()) return state;
  auto state = std::make_shared<PetState>();
  app.manage(state);
  return state;
}

runtime::Result<fs::path> pet_config_path(const shell::App& app) {
  auto dir = app.path().app_config_dir();
  if (!dir) return runtime::Err(dir.error());
  return *dir / kPetConfigFile;
}

PetConfig load_pet_config(const shell::App& app) {
  auto state = pet_state(app);
  std::lock_guard lock(state->mutex);
  return cached(app, *state);
}

void save_pet_config(const shell::App& app, const PetConfig& config) {
  auto state = pet_state(app);
  std::lock_guard lock(state->mutex);
  state->config = config;
  write_pet_config_file(app, *state, config);
}

PetConfig update_pet_config(const shell::App& app, const std::function<void(PetConfig&)>& change) {
  auto state = pet_state(app);
  std::lock_guard lock(state->mutex);
  PetConfig& config = cached(app, *state);
  change(config);
  write_pet_config_file(app, *state, config);
  return config;
}

}  // namespace app_core::velm_pet

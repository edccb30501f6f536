#include "app_core/velm_pet/pet_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app_core/file_ops/local_fs.h"
#include "platform/atomic_file.h"
#include "platform/created_files.h"
#include "platform/state_file.h"
#include "runtime/log.h"

namespace app_core::velm_pet {
namespace {

namespace fs = std::filesystem;

// Temporary files of ours that a crash mid-write left beside the settings
// file; older than any write in progress could be.
constexpr std::chrono::seconds kStaleTempAge{600};

bool is_our_temp_file(std::string_view name) {
  return platform::is_atomic_temp_name(name) && name.starts_with("." + std::string(kPetConfigFile) + ".");
}

// What the first load found, and what it owes the file.
struct Loaded {
  PetConfig config;
  bool write_back = false;  // what did not read went aside: write what is known at once
  bool left_alone = false;  // the file is the user's as it is: never written
  std::string left_alone_why;  // for a save's answer: why nothing is written
};

// Why a file left alone is not written, in the words of a save's answer.
std::string why_left_alone(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return "it is a link to nothing (" + file_ops::os_error_text(ENOENT) + "), left as it is";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "it cannot be read (" + file_ops::os_error_text(errno) + "), left as it is";
  ::close(fd);
  return "it did not read and could not be kept aside, left as it is";
}

Loaded read_pet_config_file(const fs::path& path) {
  Loaded loaded;
  if (path.empty()) return loaded;
  platform::remove_stale_temp_files(path.parent_path(), kStaleTempAge, is_our_temp_file);
  auto found = platform::read_state_file(path, kMaxPetConfigBytes, kLogTarget);
  loaded.left_alone = found.left_alone;
  if (found.left_alone) loaded.left_alone_why = why_left_alone(path);
  if (!found.text) {
    // Something stood there that did not read, or that we may not read:
    // the user may have switched the pet off, so it stays off until they
    // say otherwise. Only a missing file (a first start) opens it.
    if (found.unknown()) loaded.config.enabled = false;
    loaded.write_back = found.set_aside && !found.left_alone;
    return loaded;
  }
  auto read = read_pet_config_fields(*found.text);
  loaded.config = read.config;
  if (read.fault.empty()) return loaded;
  if (!read.enabled_read) loaded.config.enabled = false;
  // The fields that read are kept and written back at once, the file as it
  // was aside: a start that found a switched-off pet must leave a file that
  // says so, or the next start would find none and open it.
  loaded.left_alone = !platform::set_aside_state_file(path, read.fault, kLogTarget);
  loaded.write_back = !loaded.left_alone;
  if (loaded.left_alone) loaded.left_alone_why = "it did not read and could not be kept aside, left as it is";
  return loaded;
}

// The file's path, with the state's lock held by the caller.
const fs::path& file_of(const shell::App& app, PetState& state) {
  if (!state.file) {
    auto path = pet_config_path(app);
    state.file = path ? *path : fs::path();
  }
  return *state.file;
}

// Writes the record, with the state's lock held by the caller; the error
// text of a failed write (also logged). Nothing is written to a file left
// alone, nor without a folder: the answer says so (not logged again: the
// load said it once, and a move saves many times a second).
runtime::Result<void> write_pet_config_file(const shell::App& app, PetState& state, const PetConfig& config) {
  const fs::path& path = file_of(app, state);
  if (path.empty()) {
    auto where = pet_config_path(app);
    return runtime::Err("could not save the pet's settings: " +
                        (where ? std::string("no configuration folder") : where.error()));
  }
  if (state.left_alone)
    return runtime::Err(fmt::format("could not save the pet's settings to {}: {}", path.string(), state.left_alone_why));
  if (!state.writer) state.writer.emplace(path);
  write_pet_config_file_text(state.text, config);
  auto failed = state.writer->replace(state.text);
  // The folder is made only when it is missing (a move saves many times a
  // second); a failure to make it is left to the write to report.
  if (failed && failed->error == ENOENT && std::string_view(failed->step) == "write") {
    (void)platform::make_folders(path.parent_path());
    failed = state.writer->replace(state.text);
  }
  if (!failed) return {};
  const std::string cause = file_ops::os_error_text(failed->error);
  logging::error(kLogTarget, "[VelmPet] save config failed: {}", cause);
  return runtime::Err(fmt::format("could not save the pet's settings to {}: {}", path.string(), cause));
}

// The cache filled, with the state's lock held by the caller.
PetConfig& cached(const shell::App& app, PetState& state) {
  if (state.config) return *state.config;
  Loaded loaded = read_pet_config_file(file_of(app, state));
  state.left_alone = loaded.left_alone;
  state.left_alone_why = loaded.left_alone_why;
  state.config = loaded.config;
  if (loaded.write_back) (void)write_pet_config_file(app, state, *state.config);
  return *state.config;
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

runtime::Result<void> save_pet_config(const shell::App& app, const PetConfig& config) {
  auto state = pet_state(app);
  std::lock_guard lock(state->mutex);
  state->config = config;
  return write_pet_config_file(app, *state, config);
}

runtime::Result<PetConfig> update_pet_config(const shell::App& app, const std::function<void(PetConfig&)>& change) {
  auto state = pet_state(app);
  std::lock_guard lock(state->mutex);
  PetConfig& config = cached(app, *state);
  const PetConfig before = config;
  change(config);
  if (auto written = write_pet_config_file(app, *state, config); !written) {
    // Not saved, not kept: the run goes on with what the file holds.
    config = before;
    return runtime::Err(written.error());
  }
  return config;
}

}  // namespace app_core::velm_pet

#include "app_core/finder_extension/finder_extension.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <system_error>
#include <utility>
#include <vector>

#include "app_core/file_ops/local_fs.h"
#include "text/utf8.h"
#include "platform/process.h"
#include "runtime/log.h"

namespace app_core::finder_extension {
namespace {

namespace fs = std::filesystem;
using file_ops::path_exists;
using file_ops::path_text;

constexpr const char* kLaunchers[] = {"Contents/MacOS/launcher", "Contents/launcher"};
constexpr std::chrono::milliseconds kScriptTimeout{std::chrono::seconds(30)};

fs::path installed_bundle(const FinderExtensionPlaces& places) { return places.applications / kBundleName; }

// The entries of one folder in listing order: name and whether it is a
// folder itself (links are not). Nothing when it cannot be listed.
std::vector<std::pair<fs::path, bool>> list_folder(const fs::path& folder) {
  std::vector<std::pair<fs::path, bool>> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // an entry that cannot be read
    out.emplace_back(path, S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  return out;
}

// How a child program ended, as the one line the commands report: its
// error output, or that it was stopped at the time-out.
struct ToolOutcome {
  bool started = false;
  bool success = false;
  std::string text;  // the start error, or the error output
};

ToolOutcome run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  platform::SpawnOptions options;
  options.capture_limit = 1 << 20;
  auto run = platform::run_captured(argv, std::move(options), timeout);
  if (!run) return ToolOutcome{false, false, run.error()};
  if (run->timed_out) {
    return ToolOutcome{true, false,
                       fmt::format("{} did not finish within {} s", argv.front(),
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
  }
  return ToolOutcome{true, run->status.success(),
                     platform::with_child_end(run->status, text::utf8::lossy(run->stderr_text))};
}

// The words of one install step's failures: its log line and its answer,
// for a child that cannot start and for one that fails.
struct StepTexts {
  const char* start_log;
  const char* start_error;
  const char* failed_log;
  const char* failed_error;
};

runtime::Result<void> run_install_step(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                       const StepTexts& texts) {
  const ToolOutcome ran = run_tool(argv, timeout);
  if (ran.success) return {};
  const char* log = ran.started ? texts.failed_log : texts.start_log;
  const char* answer = ran.started ? texts.failed_error : texts.start_error;
  logging::error(kLogTarget, "[FinderExtension] {}: {}", log, ran.text);
  return runtime::Err(fmt::format("{}: {}", answer, ran.text));
}

runtime::Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return runtime::Err(file_ops::os_error_text(ec));
  return {};
}

}  // namespace

FinderExtensionPlaces finder_extension_places() {
  FinderExtensionPlaces places;
  places.dev_dir = VELMORA_FINDER_EXTENSION_DEV_DIR;
  return places;
}

bool is_valid_extension_bundle(const fs::path& bundle) {
  for (const char* launcher : kLaunchers) {
    if (path_exists(bundle / launcher)) return true;
  }
  return false;
}

void log_directory_tree(const fs::path& folder) {
  // Depth first without recursion, so a deep tree cannot exhaust the stack;
  // each folder is read whole before its entries are visited, so no more
  // than one folder is open at a time.
  std::vector<std::pair<std::vector<std::pair<fs::path, bool>>, std::size_t>> stack;
  stack.emplace_back(list_folder(folder), 0);
  while (!stack.empty()) {
    auto& [entries, next] = stack.back();
    if (next == entries.size()) {
      stack.pop_back();
      continue;
    }
    const auto [path, is_folder] = entries[next++];
    logging::info(kLogTarget, "[FinderExtension]   {}", path_text(path));
    if (is_folder) stack.emplace_back(list_folder(path), 0);
  }
}

runtime::Result<fs::path> locate_finder_extension(const shell::App& app, const FinderExtensionPlaces& places) {
  if (auto resources = app.path().resource_dir()) {
    const fs::path bundle = *resources / kResourceFolder / kBundleName;
    logging::info(kLogTarget, "[FinderExtension] Checking resource dir: {}", path_text(bundle));
    if (is_valid_extension_bundle(bundle)) {
      logging::info(kLogTarget, "[FinderExtension] Found valid extension in resource dir");
      return bundle;
    }
    if (path_exists(bundle)) {
      logging::info(kLogTarget, "[FinderExtension] Resource dir exists but launcher not found, listing contents...");
      log_directory_tree(*resources / kResourceFolder);
    }
  }
  std::string dev_candidate;
  if (!places.dev_dir.empty()) {
    const fs::path bundle = places.dev_dir / kResourceFolder / kBundleName;
    dev_candidate = path_text(bundle);
    logging::info(kLogTarget, "[FinderExtension] Checking dev path: {}", dev_candidate);
    if (is_valid_extension_bundle(bundle)) {
      logging::info(kLogTarget, "[FinderExtension] Found valid extension in dev path");
      return bundle;
    }
  }
  return runtime::Err("Finder extension not found or invalid. Checked:\n  - resource_dir\n  - dev_path: " +
                      dev_candidate);
}

std::string finder_window_script() {
  const std::string outer(12, ' ');
  const std::string inner(16, ' ');
  return "\n" + outer + "tell application \"Finder\"\n" + inner + "activate\n" + inner + "make new Finder window\n" +
         inner + "delay 0.5\n" + outer + "end tell\n" + outer;
}

runtime::Result<std::string> install_finder_extension(const shell::App& app) {
  return install_finder_extension_into(app, finder_extension_places());
}

runtime::Result<std::string> install_finder_extension_into(const shell::App& app,
                                                           const FinderExtensionPlaces& places) {
  logging::info(kLogTarget, "[FinderExtension] Installing Finder extension...");
  auto source = locate_finder_extension(app, places);
  if (!source) return runtime::Err(source.error());
  const fs::path destination = installed_bundle(places);
  logging::info(kLogTarget, "[FinderExtension] Source: {}, Destination: {}", path_text(*source),
                path_text(destination));

  // Anything at the destination, a dangling link included, goes first; a
  // link is removed itself, never followed.
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec) {
    logging::info(kLogTarget, "[FinderExtension] Removing existing installation...");
    if (auto removed = remove_tree(destination); !removed) {
      logging::error(kLogTarget, "[FinderExtension] Failed to remove existing installation: {}", removed.error());
      return runtime::Err("Failed to remove existing installation: " + removed.error());
    }
  }

  if (auto copied = run_install_step({"cp", "-R", source->string(), destination.string()}, places.copy_timeout,
                                     {"Failed to copy app bundle", "Failed to copy app bundle",
                                      "cp command failed", "Failed to install"});
      !copied)
    return runtime::Err(copied.error());

  const fs::path preferred = destination / kLaunchers[0];
  const fs::path launcher = path_exists(preferred) ? preferred : destination / kLaunchers[1];
  if (auto made = run_install_step({"chmod", "+x", launcher.string()}, places.tool_timeout,
                                   {"Failed to chmod launcher", "Failed to make launcher executable",
                                    "chmod command failed", "Failed to set permissions"});
      !made)
    return runtime::Err(made.error());
  logging::info(kLogTarget, "[FinderExtension] Installation successful!");
  return path_text(destination);
}

runtime::Result<void> uninstall_finder_extension() {
  return uninstall_finder_extension_from(finder_extension_places());
}

runtime::Result<void> uninstall_finder_extension_from(const FinderExtensionPlaces& places) {
  const fs::path bundle = installed_bundle(places);
  if (!path_exists(bundle)) return runtime::Err("Finder extension is not installed");
  if (auto removed = remove_tree(bundle); !removed) {
    logging::error(kLogTarget, "[FinderExtension] Failed to uninstall: {}", removed.error());
    return runtime::Err("Failed to uninstall: " + removed.error());
  }
  logging::info(kLogTarget, "[FinderExtension] Uninstallation successful!");
  return {};
}

bool check_finder_extension_installed() { return finder_extension_installed_in(finder_extension_places()); }

bool finder_extension_installed_in(const FinderExtensionPlaces& places) {
  return path_exists(installed_bundle(places));
}

runtime::Result<void> open_finder_toolbar_customization() {
  const ToolOutcome ran = run_tool({"osascript", "-e", finder_window_script()}, kScriptTimeout);
  if (!ran.success) return runtime::Err("Failed to open Finder: " + ran.text);
  return {};
}

}  // namespace app_core::finder_extension

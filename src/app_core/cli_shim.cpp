/*
 * Installs a small shell script that starts the application from a terminal, and reports where it
 * stands. Installing tries the user's bin folder first and a fallback folder under the data
 * directory only when writing there fails. `shim_slot` decides before each write whether a path is
 * free, ours or someone else's, and the status functions use the same test. `ShimEnvironment`
 * carries the process facts, so one snapshot serves both the installation and the status computed
 * after it. On launch the result is only logged.
 */
#include "app_core/cli_shim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <nlohmann/json.hpp>

#include "app_core/content_windows.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "platform/path_search.h"
#include "platform/system.h"
#include "records/record.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "platform/created_files.h"

namespace app_core::setup {
namespace {

constexpr std::string_view kTarget = "app_core::setup";
namespace fs = std::filesystem;

// Keeps unset apart from set-but-empty; the folder functions below treat both as missing. The text
// is copied because a later change to the environment may invalidate what getenv returned.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Stops at one character so the root folder stays "/": "/a//" becomes "/a" and "//" becomes "/".
std::string strip_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Writes `contents` to `target` through a temporary file in the same folder,
// mode 0755, so a terminal running the shim never sees half a file.
runtime::Result<void> write_executable(const fs::path& target, const std::string& contents) {
  // The call yields a value only on failure, so a true condition here is the error path.
  if (auto failed = platform::replace_file_atomically(target, contents, {0755, true})) {
    return runtime::Err(platform::os_error_text(failed->error));
  }
  return {};
}

// `what` prefixes a folder error only; a write error is passed on as it is.
runtime::Result<void> install_into(const fs::path& dir, const fs::path& shim, const std::string& script,
                                   const char* what) {
  std::error_code ec = platform::make_folders(dir, platform::kSharedFolderMode);
  if (ec) return runtime::Err(std::string(what) + platform::os_error_text(ec.value()));
  return write_executable(shim, script);
}

// Gives, for example, export PATH="$PATH:"'/home/u/.local/bin'. The double-quoted part lets the
// shell expand the old PATH, the single-quoted part keeps the folder literal, and the shell joins
// the two. Being appended, the folder yields to earlier entries with the same command name.
std::string path_setup_line(const fs::path& dir) {
  return "export PATH=\"$PATH:\"" + shell_single_quote(dir.string());
}

// Without a content window nothing is sent, and a failed send is ignored: the installation has
// already succeeded and does not depend on this notice.
void announce_path_setup(const shell::App& app, const std::string& command, const fs::path& shim) {
  auto window = find_content_window(app);
  if (!window) return;
  records::Json payload = records::Json::object();
  payload["command_name"] = command;
  payload["symlink_path"] = shim.string();
  payload["shell_config"] = std::string(kProfileFile);
  payload["export_command"] = path_setup_line(shim.parent_path());
  (void)window->emit("cli-path-setup-needed", payload);
}

std::string name_taken_text(const std::string& command, const fs::path& shim) {
  return "The name '" + command + "' is taken: " + shim.string() +
         " is not Velmora's command shim and was left as it is";
}

}  // namespace

ShimEnvironment ShimEnvironment::from_process() {
  ShimEnvironment e;
  e.home = env("HOME");
  e.xdg_data_home = env("XDG_DATA_HOME");
  e.path = env("PATH");
  e.exe = platform::current_exe();
  return e;
}

std::string lowercase_unicode(std::string_view text) { return text::utf8::to_lower(text); }

// The comparison runs on the lowercased name, so "Velmora" and "VELMORA" both give "velm". A name
// outside the two special cases is used whole in lower case.
std::string cli_command_name(std::string_view product_name) {
  std::string lower = lowercase_unicode(product_name);
  if (lower == "velmora") return "velm";
  if (lower == "marbleops") return "marbleo";
  return lower;
}

// An empty configured name becomes "app", so the command and folder names derived from it are not
// empty.
std::string app_product_name(const shell::App& app) {
  const auto& name = app.config().product_name;
  return name.empty() ? "app" : name;
}

// Inside single quotes a shell has no escape, so each quote closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'. Empty text gives '', which is still one argument.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The marker must stay on the second line, where `shim_slot` looks for it; moved elsewhere, our
// own shims would read as taken and never be replaced. `exec` replaces the shell, so the caller
// gets the application's own exit status, and the quoted "$@" keeps arguments with blanks in one
// piece.
std::string shim_script(const fs::path& exe) {
  return "#!/bin/sh\n" + std::string(kShimMarker) + "\nexec " + shell_single_quote(exe.string()) + " \"$@\"\n";
}

// Whatever exists but cannot be read and recognised counts as Taken, so in doubt a file is left
// alone. Ours says nothing about which executable the shim starts, so one that points to an older
// location can be replaced.
ShimSlot shim_slot(const fs::path& shim) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link, even a dangling one, is not a regular
  // file and ends up as Taken on the next line.
  if (::lstat(shim.c_str(), &st) != 0) return ShimSlot::Free;  // nothing there (or no folder to hold it)
  if (!S_ISREG(st.st_mode) || st.st_size > 4096) return ShimSlot::Taken;
  // The entry may change after lstat. O_NOFOLLOW then refuses a link, and O_NONBLOCK keeps the
  // open from waiting on a pipe that has no writer.
  const int fd = ::open(shim.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ShimSlot::Taken;
  char buf[4097];
  ssize_t n;
  // Repeats only when a signal interrupted the read. The largest accepted file, 4096 bytes, fits
  // the space offered; an empty file gives 0 and is Taken.
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return ShimSlot::Taken;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  // The marker on a line of its own, right after the interpreter line.
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos) return ShimSlot::Taken;
  const auto rest = text.substr(first_end + 1);
  // The whole second line must equal the marker. If no line end follows it, find gives npos and
  // the rest of the text is compared.
  return rest.substr(0, rest.find('\n')) == kShimMarker ? ShimSlot::Ours : ShimSlot::Taken;
}

bool is_velmora_executable(const fs::path& exe) { return exe.filename() == kExecutableName; }

// Compares text only: links are not resolved and a "~" in PATH is not expanded. Trailing slashes
// are dropped on both sides, so "/home/u/.local/bin/" in PATH matches the folder without the
// slash.
bool dir_on_path(const fs::path& dir, std::string_view path_var) {
  const std::string wanted = strip_trailing_slashes(dir.string());
  if (wanted.empty()) return false;
  std::size_t start = 0;
  // The last entry has no colon after it, so it is compared before the loop gives up. Empty
  // entries, as in "/a::/b", cannot match because `wanted` is not empty.
  for (;;) {
    auto colon = path_var.find(':', start);
    auto entry = path_var.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (strip_trailing_slashes(std::string(entry)) == wanted) return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

// An empty path means there is no usable HOME. Callers must test for it before appending a file
// name, or the result would be a relative path.
fs::path user_bin_dir(const ShimEnvironment& env) {
  if (!env.home || env.home->empty()) return {};
  return fs::path(*env.home) / ".local" / "bin";
}

fs::path fallback_bin_dir(const ShimEnvironment& env, std::string_view product_name) {
  if (!env.home || env.home->empty()) return {};
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  fs::path data = env.xdg_data_home && !env.xdg_data_home->empty() && (*env.xdg_data_home)[0] == '/'
                      ? fs::path(*env.xdg_data_home)
                      : fs::path(*env.home) / ".local" / "share";
  // Blanks are removed from the folder name: "My App" gives "Programs/MyApp/bin".
  std::string folder;
  for (char c : product_name)
    if (c != ' ') folder += c;
  return data / "Programs" / folder / "bin";
}

CliInstallStatus cli_install_status(const shell::App& app) {
  return cli_install_status(app_product_name(app), ShimEnvironment::from_process());
}

// Reads the disk and changes nothing. The first location wins: the fallback is looked at only when
// the primary path is free, so a foreign file there hides a shim in the fallback folder.
CliInstallStatus cli_install_status(std::string_view product_name, const ShimEnvironment& env) {
  CliInstallStatus status;
  status.command = cli_command_name(product_name);
  status.supported = true;
  status.method = std::string(kMethodUserBin);
  const fs::path primary_dir = user_bin_dir(env);
  if (primary_dir.empty()) {
    status.note = "HOME env var not set";
    return status;
  }
  const std::string path_var = env.path.value_or("");
  const fs::path primary = primary_dir / status.command;
  const fs::path fallback_dir = fallback_bin_dir(env, product_name);
  const fs::path fallback = fallback_dir / status.command;
  const ShimSlot primary_slot = shim_slot(primary);
  if (primary_slot == ShimSlot::Taken) {
    status.shim_path = primary.string();
    status.in_path = dir_on_path(primary_dir, path_var);
    status.note = name_taken_text(status.command, primary);
  } else if (primary_slot == ShimSlot::Ours) {
    status.installed = true;
    status.shim_path = primary.string();
    status.in_path = dir_on_path(primary_dir, path_var);
    if (!status.in_path)
      status.note = primary_dir.string() + " is not in PATH — add it in " + std::string(kProfileFile) +
                    ", then open a new terminal or sign out and back in";
  } else if (shim_slot(fallback) == ShimSlot::Ours) {
    status.installed = true;
    status.shim_path = fallback.string();
    status.method = std::string(kMethodFallback);
    status.in_path = dir_on_path(fallback_dir, path_var);
    if (!status.in_path) status.note = "Add this directory to your user PATH: " + fallback_dir.string();
  } else {
    // Neither location holds a shim; the path reported is the one an installation would try first.
    status.shim_path = primary.string();
    status.in_path = dir_on_path(primary_dir, path_var);
  }
  return status;
}

CliInstallResult install_cli_shim(const shell::App& app) { return install_cli_shim(app, ShimEnvironment::from_process()); }

CliInstallResult install_cli_shim(const shell::App& app, const ShimEnvironment& env) {
  const std::string product = app_product_name(app);
  const std::string command = cli_command_name(product);
  CliInstallResult result;
  // The status is read again after the attempt, so it shows what is on disk now and not what was
  // intended. `success` concerns this attempt only: it can be false while `status` reports a shim
  // from an earlier run.
  auto finish = [&](bool success, std::string message) {
    result.success = success;
    result.message = std::move(message);
    result.status = cli_install_status(product, env);
    return result;
  };
  // `exe` may hold an error instead of a path, so this test has to precede the dereferences below.
  if (!env.exe) return finish(false, "Could not determine current executable path: " + env.exe.error());
  // A harness, a test or a benchmark runs the same code: the shim must
  // always lead to the application itself, so only it writes one.
  if (!is_velmora_executable(*env.exe))
    return finish(false, "CLI not installed: " + env.exe->string() + " is not the " +
                             std::string(kExecutableName) + " executable");
  const fs::path primary_dir = user_bin_dir(env);
  if (primary_dir.empty()) return finish(false, "HOME env var not set");

  const std::string script = shim_script(*env.exe);
  const fs::path primary = primary_dir / command;
  // ~/.local/bin is shared with the user's own scripts and other tools:
  // only a shim of ours is ever replaced.
  if (shim_slot(primary) == ShimSlot::Taken) return finish(false, name_taken_text(command, primary));
  // No prefix is passed, since the failure text gets its own one below for use in the combined
  // message.
  auto first = install_into(primary_dir, primary, script, "");
  if (first) {
    logging::info(kTarget, "[CLI Install] Wrote shell shim: {} -> {}", primary.string(), env.exe->string());
    if (dir_on_path(primary_dir, env.path.value_or("")))
      return finish(true, "CLI '" + command + "' installed at " + primary.string() + " (already in PATH)");
    announce_path_setup(app, command, primary);
    return finish(true, "CLI '" + command + "' installed at " + primary.string() +
                            " — please add the directory to your PATH");
  }
  const std::string layer1 = "~/.local/bin write failed: " + first.error();
  const fs::path fallback_dir = fallback_bin_dir(env, product);
  const fs::path fallback = fallback_dir / command;
  // The folder is made here and not through `install_into`, so that a folder failure and a write
  // failure get different messages and the slot is tested between the two steps.
  std::error_code ec = platform::make_folders(fallback_dir, platform::kSharedFolderMode);
  if (ec)
    return finish(false, "Both install locations failed.\nLayer 1: " + layer1 + "\nLayer 2 (mkdir): " + platform::os_error_text(ec.value()));
  if (shim_slot(fallback) == ShimSlot::Taken) return finish(false, name_taken_text(command, fallback));
  if (auto second = write_executable(fallback, script); !second)
    return finish(false, "Both install locations failed.\nLayer 1: " + layer1 + "\nLayer 2 (write): " + second.error());
  logging::warn(kTarget, "[CLI Install] ~/.local/bin unwritable ({}), used fallback: {}", layer1, fallback.string());
  announce_path_setup(app, command, fallback);
  return finish(true, "CLI '" + command + "' installed at " + fallback.string() +
                          " — please add the directory to your PATH");
}

// Returns nothing, so a failed installation cannot stop the launch. The sweep for leftovers runs
// before the new write, and its 60-second age limit spares a file that another launch is still
// writing.
void install_cli_on_launch(const shell::App& app) {
  const ShimEnvironment env = ShimEnvironment::from_process();
  // Tested here as well as in `install_cli_shim`, so that another program does not reach the sweep
  // either. An unknown executable path goes on, and the installation reports it as its error.
  if (env.exe && !is_velmora_executable(*env.exe)) {
    logging::info(kTarget, "[CLI Install] Skipped: {} is not the {} executable", env.exe->string(),
                  kExecutableName);
    return;
  }
  logging::info(kTarget, "[CLI Install] Starting CLI install on launch...");
  // Temporary files a killed launch left beside the shim.
  for (const fs::path& dir : {user_bin_dir(env), fallback_bin_dir(env, app_product_name(app))})
    if (!dir.empty()) platform::remove_stale_temp_files(dir, std::chrono::seconds(60));
  auto result = install_cli_shim(app, env);
  if (result.success)
    logging::info(kTarget, "[CLI Install] {}", result.message);
  else
    logging::warn(kTarget, "[CLI Install] {}", result.message);
}

}  // namespace app_core::setup

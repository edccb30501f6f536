#include "app_core/cli_bridge/server.h"
#include "app_core/net/settings.h"
#include "app_core/lib/setup.h"

#include <fcntl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <algorithm>
#include <filesystem>
#include <locale.h>
#include <mutex>

#include "app_core/app_icon/app_icon.h"
#include "app_core/cli_shim.h"
#include "app_core/command_utils.h"
#include "app_core/deep_links.h"
#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/install.h"
#include "app_core/file_ops/cache.h"
#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/lib/launch_args.h"
#include "app_core/managed_states.h"
#include "app_core/lib/run_events.h"
#include "app_core/menu/app_menu.h"
#include "app_core/menu/menu_i18n.h"
#include "app_core/tray/tray.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "platform/atomic_file.h"
#include "platform/created_files.h"
#include "platform/leftovers.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace app_core {
namespace {

constexpr std::string_view kTarget = "app_core";
constexpr std::string_view kSetupTarget = "app_core::setup";

std::mutex g_argv_mutex;
std::vector<std::string> g_launch_argv;

std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + logging::quoted(*v) + ")" : "None";
}

// Step 1: the launch arguments go into the managed state before the
// interface can ask for them.
void store_launch_args(const shell::App& app) {
  std::vector<std::string> argv;
  {
    std::lock_guard lock(g_argv_mutex);
    argv = g_launch_argv;
  }
  auto matched = match_launch_args(argv);
  if (!matched) {
    logging::warn(kTarget, "[CLI] Failed to parse CLI args: {}", matched.error());
    return;
  }
  if (matched->empty()) return;
  logging::info(kTarget, "[CLI] Parsed args via plugin: url={}, file={}, input={}, summarize={}",
                debug_option(matched->url), debug_option(matched->file), debug_option(matched->input),
                debug_option(matched->summarize));
  app.state<cli::CLIArgsState>()->write([&](cli::CliArgs& stored) { stored = *matched; });
}

runtime::Result<void> create_dir(const std::filesystem::path& dir, const char* what) {
  if (const std::error_code ec = platform::make_folders(dir)) {
    auto text = fmt::format("Failed to create {} directory: {} ({})", what, file_ops::os_error_text(ec), dir.string());
    logging::error(kSetupTarget, "{}", text);
    return runtime::Err(text);
  }
  return {};
}

// Step 8: the menu bar in the system's language.
runtime::Result<void> install_app_menu(const shell::App& app) {
  auto bar = menu::build_app_menu(app, menu::current_menu_locale());
  if (!bar) return runtime::Err(bar.error());
  return app.set_menu(std::move(*bar));
}

}  // namespace

void set_launch_argv(std::vector<std::string> argv) {
  std::lock_guard lock(g_argv_mutex);
  g_launch_argv = std::move(argv);
}

std::string log_file_name(const std::string& product_name) {
  if (product_name.empty()) return "app.log";
  std::string stem = setup::lowercase_unicode(product_name);
  for (auto& c : stem) {
    if (c == ' ') c = '-';
  }
  return stem + ".log";
}

runtime::Result<void> ensure_app_directories(const shell::App& app) {
  logging::info(kSetupTarget, "Ensuring application directories exist...");
  auto dir = app.path().app_data_dir();
  if (!dir) return runtime::Err(dir.error());
  if (auto r = create_dir(*dir, "app data"); !r) return r;
  if (auto r = create_dir(*dir / "ffmpeg", "ffmpeg"); !r) return r;
  // Made by an earlier version with the umask's modes, these would let
  // another user change the programs the application runs from them.
  for (const auto& folder : {*dir, *dir / "ffmpeg", *dir / "libs"}) (void)platform::make_private_again(folder);
  // Another user who could write the config or cache folder could put a
  // link where the program writes next.
  if (auto config = app.path().app_config_dir()) (void)platform::make_private_again(*config);
  if (auto cache = app.path().app_cache_dir()) (void)platform::make_private_again(*cache);
  logging::info(kSetupTarget, "Application directories created successfully");
  return {};
}

runtime::Result<std::filesystem::path> log_file_path(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return runtime::Err(dir.error());
  return *dir / log_file_name(app.config().product_name);
}

runtime::Result<void> init_file_logging(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) {
    std::fputs("Failed to get app data directory\n", stderr);
    return {};  // the system runs on without a log file
  }
  auto fail = [](std::string text) -> runtime::Result<void> {
    std::fprintf(stderr, "%s\n", text.c_str());
    return runtime::Err(std::move(text));
  };
  if (const std::error_code ec = platform::make_folders(*dir))
    return fail("Failed to create app data directory: " + file_ops::os_error_text(ec));

  // The log names the addresses of the files the media server serves: it is
  // the user's alone (0600 from its creation, in the 0700 data folder), and
  // never a link or a FIFO that someone put in its place.
  const auto path = *log_file_path(app);
  auto open_error = [](const platform::RegularFile& file) {
    return file.not_regular ? std::string(platform::kNotRegularFileText) : file_ops::os_error_text(file.error);
  };
  // Opened for appending, never truncated; one file for every launch.
  platform::RegularFile log = platform::open_regular_file_for_write(path, O_CREAT | O_APPEND);
  if (!log) return fail("Failed to open log file: " + open_error(log));
  (void)platform::make_private_again(log.fd);  // one an earlier version made 0644 or 0666

  const char* spec = std::getenv(logging::kFilterEnv);
  auto filter = logging::Filter::parse(spec ? spec : "");
  filter.add("", logging::Level::Info);
  filter.add("tracing::span", logging::Level::Warn);
  if (!logging::install_file_logger(log.fd, std::move(filter))) {
    if (logging::logger_installed()) {
      std::fputs("a logger is already installed\n", stderr);
      std::abort();  // installing twice is a programming error
    }
    return fail("Failed to open log file: " + path.string());
  }
  log.fd = -1;  // the logger owns it now
  logging::info(kSetupTarget, "Log file initialized at: {}", logging::quoted(path.string()));
  return {};
}

// Temporary files that a launch killed mid-write left in the application
// data folder and the record store; a minute old at least, so a write of a
// second instance still in progress is never taken.
static void remove_stale_temp_files(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return;
  constexpr std::chrono::seconds kStale{60};
  std::size_t removed = platform::remove_stale_temp_files(*data, kStale);
  removed += platform::remove_stale_temp_files(*data / "local-history", kStale, [](std::string_view name) {
    constexpr std::string_view kSuffix = ".json.tmp";
    return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
  });
  if (removed > 0) logging::info(kSetupTarget, "Removed {} stale temporary files", removed);
}

// The folders where runs make their work and part folders beside their
// targets: the cache root (the one in effect and the default one) with its
// sub-folders, the download, export and screenshot folders in effect and
// their defaults. Nothing is created.
static std::vector<std::filesystem::path> work_folders(const shell::App& app) {
  std::vector<std::filesystem::path> roots;
  if (auto root = file_ops::get_cache_dir(app)) roots.push_back(*root);
  if (auto cache = app.path().app_cache_dir()) roots.push_back(*cache);
  std::vector<std::filesystem::path> out;
  auto add = [&](const std::filesystem::path& folder) {
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  };
  for (const auto& root : roots) {
    add(root);
    for (const char* name : file_ops::kCacheSubfolders) add(root / name);
    add(root / "exports");
  }
  if (auto data = app.path().app_data_dir()) add(*data / "downloads");
  for (const auto& [file, key] : {std::pair{file_ops::kDownloadConfigFile, file_ops::kDownloadConfigKey},
                                  std::pair{file_ops::kExportConfigFile, file_ops::kExportConfigKey},
                                  std::pair{file_ops::kScreenshotConfigFile, file_ops::kScreenshotConfigKey}})
    if (auto custom = file_ops::read_custom_dir(app, file, key)) add(*custom);
  return out;
}

// What runs killed outright left (platform/leftovers.h): a migration of the
// cache undone, the private copies of cookies and a run's proxy in the
// temporary folder, work and part folders beside downloads and exports.
// Those of a live run (another instance, the command line) are held and
// stay.
static void sweep_leftovers(const shell::App& app) {
  file_ops::finish_left_cache_migration(app);
  yt_dlp::sweep_left_run_files();
  std::size_t removed = 0;
  for (const auto& folder : work_folders(app)) removed += platform::sweep_work_leftovers(folder);
  if (removed > 0) logging::info(kSetupTarget, "Removed {} work folders and files that stopped runs left", removed);
}

runtime::Result<void> setup_app(const shell::App& app) {
  store_launch_args(app);
  if (auto r = ensure_app_directories(app); !r) return r;
  if (auto r = init_file_logging(app); !r) return r;
  remove_stale_temp_files(app);
  sweep_leftovers(app);
  // The user's own icon, when one is cached, on the windows open now.
  app_icon::apply_saved_app_icon(app);
  // The loopback bridge through which `velm` hands jobs to this window.
  cli_bridge::start_cli_bridge(app);
  // The network routes and extra authorities, logged now when set.
  (void)net::process_net_settings();

  // The companion agent drops its in-memory relay configuration.
  command_utils::reset_agent_relay_config();
  setup::install_cli_on_launch(app);

  // A Linux desktop may have no menu bar or tray host: a failure of either
  // is reported and the start goes on without it.
  if (auto menu = install_app_menu(app); !menu) {
    logging::warn(kTarget, "The application menu is not available: {}; continuing without it", menu.error());
  }
  // Registered even without a menu bar: the tray menu's choices use it too.
  app.on_menu_event(on_menu_event);
  if (auto tray = tray::create_tray(app); !tray) {
    logging::warn(kTarget, "The system tray is not available: {}; continuing without it", tray.error());
  } else {
    logging::info(kTarget, "System tray created successfully");
  }

  if (!app.window("main")) return runtime::Err("window `main` not found");
  logging::info(kTarget, "Starting Velmora application...");
  listen_for_deep_links(app);
  // FFmpeg and FFprobe are checked, and installed when missing, in the
  // background; the start does not wait for them.
  (void)runtime::spawn_blocking([ctx = ffmpeg::tool_context(app)] { ffmpeg::ffmpeg_launch_task(ctx); });
  // The updater and global-shortcut plug-ins are added right after this step
  // by the entry, which reports their failure itself.
  return {};
}

}  // namespace app_core

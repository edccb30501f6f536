// `velm check-update` and `velm upgrade` (`self-update`): neither signs in
// nor uses the run's client; the update commands build their own.
#include "app_core/cli_mode/flows.h"
#include "app_core/cli_mode/private_folders.h"
#include "app_core/self_update/commands.h"
#include "runtime/runtime.h"

namespace app_core::cli_mode {

int run_check_update(const CliConfig&, Console& console) {
  auto settings = self_update::update_settings_from_environment();
  return runtime::spawn_blocking([&] { return self_update::run_check_update(settings, console.out, console.err); })
      .wait();
}

int run_upgrade(const CliConfig&, Console& console) {
  auto settings = self_update::update_settings_from_environment();
  // An interrupted upgrade removes its download and its unpacked release.
  watch_for_interruptions();
  settings.folders.made = [](const std::filesystem::path& folder) { hold_private_folder(folder); };
  settings.folders.gone = [](const std::filesystem::path& folder) { release_private_folder(folder); };
  // After Ctrl+C or SIGTERM no request starts, and one in flight ends.
  settings.cancel = interruption_token();
  return runtime::spawn_blocking([&] { return self_update::run_upgrade(settings, console.out, console.err); }).wait();
}

}  // namespace app_core::cli_mode

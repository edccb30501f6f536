// JSON records of the command-line shim install: cli_get_install_status and
// cli_install_now. Both are written only, every key every time.
#pragma once

#include <optional>
#include <string>

#include "records/record.h"

namespace app_core::setup {

// Where the `velm` shim stands. `note` is null when nothing needs saying.
struct CliInstallStatus {
  bool installed = false;
  std::string command;
  std::string shim_path;  // "" when LOCALAPPDATA is not set
  bool in_path = false;
  std::string method;     // "windows-apps-alias" or "local-app-data"
  bool supported = true;  // always true
  std::optional<std::string> note;
};
VELM_RECORD(CliInstallStatus,
            field(&CliInstallStatus::installed, "installed"),
            field(&CliInstallStatus::command, "command"),
            field(&CliInstallStatus::shim_path, "shimPath"),
            field(&CliInstallStatus::in_path, "inPath"),
            field(&CliInstallStatus::method, "method"),
            field(&CliInstallStatus::supported, "supported"),
            field(&CliInstallStatus::note, "note"));

// Result of cli_install_now: a failed install is reported here, never as an
// error text. `status` is always the full nested record.
struct CliInstallResult {
  bool success = false;
  CliInstallStatus status;
  std::string message;
};
VELM_RECORD(CliInstallResult,
            field(&CliInstallResult::success, "success"),
            field(&CliInstallResult::status, "status"),
            field(&CliInstallResult::message, "message"));

}  // namespace app_core::setup

// The release manifest that the application's updater and `velm upgrade`
// read, and the settings of the update commands.
//
//   {"version": "1.4.0",
//    "platforms": {"linux-x86_64": {"url": "https://.../velmora-1.4.0-linux-x86_64.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
//
// On Linux the release artifact is an archive of the installation folder
// (install.h says how it replaces the installed one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/net/client.h"
#include "app_core/self_update/install.h"
#include "runtime/result.h"

namespace app_core::self_update {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct UpdateSettings {
  std::string manifest_url;    // the updater's first endpoint
  std::string public_key;      // base64 of the minisign ".pub" file
  std::string platform_key = std::string(kPlatformKey);
  std::string current_version;
  std::filesystem::path temp_dir;      // where the private download folder is made
  std::filesystem::path install_dir;   // the folder a release replaces
  std::string executable_name;         // must be in the unpacked release
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_artifact_bytes = 4ull << 30;  // announced or received
  std::uint64_t max_unpacked_bytes = 16ull << 30;
  net::Millis connect_timeout{30000};
  net::Millis stall_timeout{60000};
  int max_redirects = 5;
  // The folders the run makes (see FolderWatch).
  FolderWatch folders;
  // Ends the run's requests (an interrupted `velm upgrade` sends no more).
  runtime::CancelToken cancel;
};

// The manifest address and key of the updater configuration
// (VELMORA_UPDATER_ENDPOINTS, VELMORA_UPDATER_PUBKEY), the running version,
// the system's temporary folder, and the installation: VELMORA_INSTALL_DIR
// when set, else the folder of the running executable, whose file name is
// the one a release must carry.
UpdateSettings update_settings_from_environment();

struct ReleaseEntry {
  std::string version;
  std::optional<std::string> url;        // none when missing or not a text
  std::optional<std::string> signature;  // likewise
};

// The artifact's file name: the last segment of the address's path (query
// and fragment dropped, percent escapes kept as sent). Refused when empty,
// "." or "..", or holding "\", ":", a control character or a leading "-".
runtime::Result<std::string> artifact_file_name(std::string_view url);

}  // namespace app_core::self_update

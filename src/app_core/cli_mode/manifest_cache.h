// The cached command manifest (paths.h has its place). Reading it never
// touches the network; fetching and writing it belong to the procedure flows.
#pragma once

#include <optional>
#include <vector>

#include "app_core/cli_mode/help.h"
#include "app_core/cli_mode/records.h"

namespace app_core::cli_mode {

// The cache a manifest larger than this is not read.
inline constexpr std::size_t kMaxManifestBytes = 32u << 20;

// The cached manifest, or nothing when the path cannot be determined, the
// file is missing, unreadable, not a regular file, too large or not a valid
// payload.
std::optional<CliManifestPayload> load_cached_manifest();

// The manifest's commands as the top-level help lists them.
std::vector<ListedCommand> listed_commands(const CliManifestPayload& manifest);

}  // namespace app_core::cli_mode

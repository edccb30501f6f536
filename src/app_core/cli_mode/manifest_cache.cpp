/*
 * Reads the manifest from the cache file alone and reshapes its commands for the help listing;
 * neither the file's age nor the address it came from is checked here.
 */
#include "app_core/cli_mode/manifest_cache.h"

#include "app_core/cli_mode/paths.h"
#include "platform/regular_file.h"

namespace app_core::cli_mode {

std::optional<CliManifestPayload> load_cached_manifest() {
  auto path = cli_manifest_cache_path();
  if (!path) return std::nullopt;
  auto file = platform::read_regular_file(*path, kMaxManifestBytes);
  if (!file.ok()) return std::nullopt;
  auto payload = parse_cli_manifest_payload(file.bytes);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

std::vector<ListedCommand> listed_commands(const CliManifestPayload& manifest) {
  std::vector<ListedCommand> out;
  out.reserve(manifest.commands.size());
  // Hidden commands are copied too, flag included, so leaving them out is up to the caller.
  for (const auto& c : manifest.commands) out.push_back({c.command, c.summary, c.description, c.hidden});
  return out;
}

}  // namespace app_core::cli_mode

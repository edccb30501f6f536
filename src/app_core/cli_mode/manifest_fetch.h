// The service's command manifest over the network, with its cache: fresh
// for 24 hours, the stale copy kept for when the service answers with an
// error status. The cache belongs to the service it came from (a note beside
// it names the manifest address), and only a manifest that parses replaces
// it, through a temporary file and a rename.
//
// Procedure calls are built from the configured base address and the
// entry's path, never from the manifest's own `baseUrl`.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_core/cli_mode/records.h"
#include "app_core/net/client.h"
#include "runtime/result.h"

namespace app_core::cli_mode {

inline constexpr std::int64_t kManifestFreshSeconds = 86'400;

// The manifest of the service at `base_url`: the fresh cache without
// network, else one plain GET of `cli_manifest_url(base_url)`. May print one
// warning line on `err` (the stale cache served). Errors: "Failed to fetch
// manifest from <url>: ", "Failed to parse manifest: ", "Manifest fetch
// failed (HTTP <status>): <body>".
runtime::Result<CliManifestPayload> fetch_cli_manifest(const std::string& base_url, const net::Client& client,
                                                       std::ostream& err);

// The file beside the cache that names the manifest address it holds.
std::filesystem::path manifest_source_path(const std::filesystem::path& cache);

// `service_api_base(base)` and `path`; for a query call with pairs, "?" and
// the pairs "key=value" joined with "&", both percent-encoded.
std::string procedure_url(std::string_view base, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& args, bool query);

// One member per key in first-seen order, the last value winning; a value
// whose whole text is JSON is that value, any other a JSON string. Returned
// as compact JSON text.
std::string args_to_json_body(const std::vector<std::pair<std::string, std::string>>& args);

// "scheme://host:port" in lower case with the scheme's default port filled
// in; empty when `url` is no http(s) address.
std::string url_origin(std::string_view url);

}  // namespace app_core::cli_mode

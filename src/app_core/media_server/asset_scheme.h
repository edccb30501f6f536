// The shell's asset protocol: local files for the interface's own pages,
// "asset://localhost/<percent-encoded absolute path>", within the configured
// scope. The path is decoded, made absolute and resolved through its links
// before the scope decides, so neither ".." nor a link leads out of it.
// Paths under the web views' own data folders are refused whatever the
// scope says. Answers with byte ranges as `localfile` does.
#pragma once

#include <string>
#include <vector>

#include "shell/scheme.h"

namespace app_core::media_server {

struct AssetScope {
  std::vector<std::string> allow = {"**"};  // globs over absolute paths
  std::vector<std::string> deny;
};

// Globs over paths: "**" any run of characters, "*" any run without "/",
// "?" one character other than "/".
bool path_glob_match(std::string_view pattern, std::string_view path);

// The file an asset address names, when the scope admits it; else the reason.
runtime::Result<std::string> resolve_asset_path(const std::string& uri, const AssetScope& scope);

shell::SchemeHandler asset_protocol_closure(AssetScope scope, std::vector<std::string> trusted_origins);

}  // namespace app_core::media_server

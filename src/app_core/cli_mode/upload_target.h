// The address an audio file of ours is uploaded to before the service
// summarises it: asked of the service's tRPC interface (`file.getUploadUrl`).
#pragma once

#include <string>
#include <string_view>

#include "app_core/cli_mode/cli_config.h"
#include "runtime/result.h"

namespace app_core::cli_mode {

struct UploadTarget {
  std::string upload_url;  // where the file is sent with one PUT
  std::string file_url;    // where the service then reads it
};

// The tRPC base of an API base: trailing "/" dropped; kept when it ends in
// "/trpc", "/trpc" added after "/api", else "/api/trpc" added (exact case).
std::string trpc_base_url(std::string_view api_base);

// One GET of `<trpc base>/file.getUploadUrl?input=...` with the credential
// headers. Prints nothing; the error texts begin "Failed to request upload
// URL", "Failed to parse upload URL response: ", "tRPC error: ",
// "Unexpected tRPC response: " or "Missing <member> in tRPC response".
runtime::Result<UploadTarget> request_upload_url(const CliConfig& config, const std::string& file_name,
                                                 const std::string& content_type);

}  // namespace app_core::cli_mode

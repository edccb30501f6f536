// The loopback media server: registered local files over HTTP with byte
// ranges, for the web view's media elements.
//
// One route, "/video/{token}", with GET, HEAD and OPTIONS on 127.0.0.1 at a
// port chosen at launch. A file is reachable only through the token its
// registration made; nothing of the request path ever reaches the file
// system. The server runs on its own threads (see http_server.h) for the life
// of its `LocalServerData`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_core/managed_states.h"
#include "app_core/media_server/http_server.h"
#include "runtime/result.h"

namespace app_core::media_server {

inline constexpr std::string_view kLocalServerTarget = "app_core::local_server";

struct LocalServerOptions {
  // Page origins echoed in CORS answers besides the development server's
  // (the interface's own page origins).
  std::vector<std::string> trusted_origins;
  HttpServerOptions http;
  // A fixed port instead of the random choice (0: choose).
  unsigned short port = 0;
};

// A port in 15000..24999 free for TCP and UDP on both wildcard addresses
// (ten random tries), else one the system assigns that is free the same way
// (ten tries); "Failed to find an available port" otherwise.
runtime::Result<unsigned short> choose_local_server_port();

// Chooses the port, binds 127.0.0.1 there and starts serving. Errors:
// "Failed to find an available port", "Failed to bind to 127.0.0.1:<port>: <text>".
runtime::Result<std::shared_ptr<LocalServerData>> start_local_server(LocalServerOptions options = {});

// Files `path` and the file it names now under a new token; gives
// "http://127.0.0.1:<port>/video/<token>". Only that file is served there.
std::string register_local_server_file(LocalServerData& server, const std::string& path);

// The answers of the "/video/{token}" route (exposed for the tests).
HttpResponse answer_video_request(const RequestHead& request, LocalServerData& server,
                                  const std::vector<std::string>& trusted_origins);

}  // namespace app_core::media_server

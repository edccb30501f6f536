// The interface's commands that hand out URLs for media: remote URLs as
// `videoproxy` links, local files as media-server or `localfile` URLs.
//
// Tokens are fresh for every call (the same URL or path registered twice has
// two tokens, both valid); only the token ever appears in a URL. Entries stay
// until their map is cleared or the process ends; the media server's own map
// is never cleared, so its URLs stay valid for the run.
#pragma once

#include <memory>
#include <string>

#include "app_core/managed_states.h"
#include "runtime/result.h"

namespace app_core::media_server {

// Files `url` as it is (not checked or trimmed) and gives
// "videoproxy://localhost/<token>".
std::string register_proxy_url(std::shared_ptr<ProxyUrlMap> map, std::string url);
void clear_proxy_urls(std::shared_ptr<ProxyUrlMap> map);

// A URL of the loopback media server when it runs, else a `localfile` URL.
// Fails with "File not found: <filePath>" when the path has no metadata
// (links followed), and with "Not a regular file: <filePath>" for a folder,
// FIFO, device or socket. The path is stored as given, with the file it
// names now: only that file is served under the URL (served_file.h).
runtime::Result<std::string> register_local_file(std::shared_ptr<LocalServerState> server,
                                                 std::shared_ptr<LocalFileMap> files, std::string file_path);
// Forgets every `localfile` token; media-server URLs keep working.
void clear_local_file_map(std::shared_ptr<LocalFileMap> files);

}  // namespace app_core::media_server

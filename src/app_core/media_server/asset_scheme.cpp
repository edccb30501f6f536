/*
 * Answers requests for asset addresses by resolving the address to a real path, testing that path
 * against the scope's globs and handing an admitted one to the code that answers for `localfile`.
 * The handler queues each request as a blocking task. There an OPTIONS request is answered without
 * looking at the path, while the others go through resolve_asset_path, and a refusal becomes a 403
 * with the reason as plain text.
 */
#include "app_core/media_server/asset_scheme.h"

#include <filesystem>

#include "app_core/managed_states.h"
#include "app_core/media_server/cors.h"
#include "app_core/media_server/local_file_scheme.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "text/percent.h"

namespace app_core::media_server {

namespace {

constexpr const char* kTarget = "app_core::media_server";
constexpr std::string_view kPrefix = "asset://localhost/";

shell::SchemeResponse refused(int status, std::string text) {
  shell::SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(text);
  return r;
}

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.substr(0, 2) == "**") {
    for (std::size_t i = 0; i <= path.size(); ++i)
      if (path_glob_match(pattern.substr(2), path.substr(i))) return true;
    return false;
  }
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (path_glob_match(pattern.substr(1), path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  if (pattern[0] == '?') return path[0] != '/' && path_glob_match(pattern.substr(1), path.substr(1));
  return pattern[0] == path[0] && path_glob_match(pattern.substr(1), path.substr(1));
}

runtime::Result<std::string> resolve_asset_path(const std::string& uri, const AssetScope& scope) {
  if (uri.rfind(kPrefix, 0) != 0) return runtime::Err("not an asset address");
  std::string_view rest(uri);
  rest.remove_prefix(kPrefix.size());
  // Cut before decoding, so an encoded "%3F" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string decoded = text::percent_decode(rest, text::PlusIs::Literal);
  if (decoded.find('\0') != std::string::npos) return runtime::Err("invalid path");
  // The prefix already took one slash, so "home/a" and "%2Fhome%2Fa" both become "/home/a".
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  std::error_code ec;
  // Links and ".." resolved first: the scope judges the file that would be read.
  auto real = std::filesystem::weakly_canonical(std::filesystem::path(decoded), ec);
  if (ec) return runtime::Err("invalid path");
  const std::string path = real.string();
  // Deny goes first and so wins over an allow glob matching the same path; a path in neither list
  // is refused.
  for (const auto& d : scope.deny)
    if (path_glob_match(d, path)) return runtime::Err("path not allowed: " + path);
  for (const auto& a : scope.allow)
    if (path_glob_match(a, path)) return path;
  return runtime::Err("path not allowed: " + path);
}

shell::SchemeHandler asset_protocol_closure(AssetScope scope, std::vector<std::string> trusted_origins) {
  // Held by shared pointer because queued tasks use the lists after the handler call has returned.
  auto shared = std::make_shared<const AssetScope>(std::move(scope));
  auto trusted = std::make_shared<const std::vector<std::string>>(std::move(trusted_origins));
  return [shared, trusted](const shell::App&, shell::SchemeRequest request, shell::SchemeResponder responder) {
    runtime::spawn_blocking([shared, trusted, request = std::move(request), responder]() mutable {
      if (request.method == "OPTIONS") {
        // The preflight answer is the same as `localfile`'s.
        responder.respond(answer_localfile_request(request, LocalFileMap{}, *trusted));
        return;
      }
      auto path = resolve_asset_path(request.uri, *shared);
      if (!path) {
        logging::warn(kTarget, "[Asset Protocol] refused: {}", path.error());
        responder.respond(refused(403, path.error()));
        return;
      }
      auto origin_header = request.header("origin");
      auto origin = allowed_origin(origin_header ? std::optional<std::string_view>(*origin_header) : std::nullopt,
                                   *trusted);
      responder.respond(answer_local_path_request(request, *path, origin));
    });
  };
}

}  // namespace app_core::media_server

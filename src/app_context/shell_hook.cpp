/*
 * Adapts the permission model and the embedded files to the callbacks the shell takes. Each
 * factory returns a closure that shares ownership of its read-only data, so the caller may drop
 * its own pointers.
 */
#include "app_context/shell_hook.h"

#include "app_context/page_protocol.h"

namespace app_context {

shell::PermissionCheck make_permission_check(std::shared_ptr<const PermissionModel> model) {
  return [model = std::move(model)](const std::string& plugin, const std::string& command,
                                    const std::string& window,
                                    const std::string& origin) -> runtime::Result<void> {
    // An empty optional means the call is allowed; otherwise its text becomes the error.
    if (auto denial = model->deny_reason(plugin, command, window, origin))
      return runtime::Err(std::move(*denial));
    return {};
  };
}

std::string page_request_path(std::string_view uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  auto path = uri.find_first_of("/?#", scheme + 3);
  if (path == std::string_view::npos) return "/";
  std::string_view rest = uri.substr(path);
  return rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
}

shell::SchemeHandler make_page_protocol_handler(std::shared_ptr<const EmbeddedAssets> assets,
                                                SecurityConfig security) {
  // Copies of the closure share this one configuration.
  auto config = std::make_shared<const SecurityConfig>(std::move(security));
  // Lookups only read the table and decode in memory, so the handler answers
  // on the calling thread.
  return [assets = std::move(assets), config](const shell::App&, shell::SchemeRequest request,
                                               shell::SchemeResponder responder) {
    shell::SchemeResponse response;
    if (request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS") {
      response.status = 405;
      response.headers = config->headers;
      responder.respond(std::move(response));
      // Without this return the request would go on to be served and answered a second time.
      return;
    }
    auto page = serve_page(*assets, *config, page_request_path(request.uri));
    if (!page) {
      response.status = 404;
      response.headers = config->headers;
      response.body = page.error();
    } else {
      response.status = page->status;
      response.headers = std::move(page->headers);
      // For a page that was found, HEAD and OPTIONS get the same status and headers as GET, with
      // the body left empty.
      if (request.method == "GET") response.body = std::move(page->body);
    }
    responder.respond(std::move(response));
  };
}

}  // namespace app_context

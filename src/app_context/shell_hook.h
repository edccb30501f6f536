// Joins the context to the shell stand-in: the permission check of plug-in
// calls and the page protocol that serves the embedded interface.
#pragma once

#include <memory>

#include "app_context/capability.h"
#include "app_context/config.h"
#include "app_context/embedded_assets.h"
#include "shell/app.h"

namespace app_context {

// For `App::set_permission_check`: allows what the model admits, else fails
// with "Command plugin:<name>|<command> not allowed by ACL".
shell::PermissionCheck make_permission_check(std::shared_ptr<const PermissionModel> model);

// For `App::register_scheme` of the page protocol: answers from the table
// with the configured headers (and the policy on HTML pages); 404 with the
// error text when no fallback finds a file. Only GET, HEAD and OPTIONS.
shell::SchemeHandler make_page_protocol_handler(std::shared_ptr<const EmbeddedAssets> assets,
                                                SecurityConfig security);

// The path part of a page-protocol URI ("velmora://localhost/a/b?x" -> "/a/b?x").
std::string page_request_path(std::string_view uri);

}  // namespace app_context

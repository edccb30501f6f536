// Second launches and deep links.
//
// Only one windowed instance runs. A second launch hands its arguments to
// `on_second_instance`, which brings a content window to the front and tells
// the interface what the launch asked for ("oauth-callback", "deep-link-url"
// or "cli-args"). A link of a configured scheme also raises the shell event
// "deep-link://new-url", which `on_deep_link` passes on without bringing a
// window forward. A sign-in callback that reaches both paths is delivered
// once: its code can be exchanged only once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class App;
struct Event;
}  // namespace shell

namespace app_core {
namespace cli {
struct CliArgs;
}

// The brands' link schemes: "velmora-desktop", "quintex", "kovix", "marbleo".
bool is_app_deep_link_scheme(std::string_view scheme);
// The text before the first "://" (or the whole text) is a brand scheme or
// "velm"; a text that begins with "://" is not.
bool is_app_deep_link(std::string_view text);
// "<brand scheme>://oauth/callback" with any slashes around the path and any
// query or fragment after it.
bool is_oauth_landing_link(std::string_view text);
// Some "&"-separated field after the first "?" begins with "code=", "error=" or "ticket=".
bool is_oauth_callback_query(std::string_view text);

// A link as the deep-link plug-in reports it: an absolute URL (scheme,
// ":", rest without white space or control characters), serialised with the
// scheme in lower case; nothing when the text is not one.
std::optional<std::string> parse_absolute_url(std::string_view text);

// The single-instance plug-in's callback (the working folder is unused).
void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
// The listener of "deep-link://new-url" (payload: a JSON array of links).
void on_deep_link(const shell::App& app, const shell::Event& event);
// A launch's arguments (program path first) read the simple way: "-u"/"--url",
// "-f"/"--file" and "summarize" take the next argument (a later one
// replaces an earlier one, a flag at the end is ignored); the first other
// argument not beginning with "-" is the input. Never fails.
cli::CliArgs parse_gui_args(const std::vector<std::string>& args);
// Adds the application-wide listener for "deep-link://new-url".
void listen_for_deep_links(const shell::App& app);

}  // namespace app_core

// Plug-ins: a named bundle of commands with an optional setup step.
//
// Calls named "plugin:<name>|<command>" reach the plug-in's `invoke` only
// after the application's permission check allows them; `invoke` answers
// through the resolver and returns false for a command it does not know (the
// shell then rejects the call with "Command <command> not found"). `setup`
// runs once: when the application starts, or at once for a plug-in added
// while it runs; an error fails the start (or the `add_plugin` call).
// `on_event` hears the run events (a window destroyed, moved, files dropped
// on it...) of every window, the way the application's callback does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/event.h"
#include "shell/invoke.h"

namespace shell {

class App;

struct Plugin {
  std::string name;                   // "llm", "finder-ext", "store", ...
  std::vector<std::string> commands;  // names its invoke handler knows, for listings
  std::function<bool(const App&, InvokeMessage, Resolver)> invoke;  // unset: no commands
  std::function<runtime::Result<void>(const App&)> setup;
  // Hears every run event (window events included) on the main thread,
  // before the application's run-event callback; unset: none.
  std::function<void(const App&, const RunEvent&)> on_event;
  // What the plug-in was configured with (an object; empty when none).
  nlohmann::json settings = nlohmann::json::object();
};

}  // namespace shell

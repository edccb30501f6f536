// The command dispatch: every command the interface calls, matched by its
// exact name, its arguments read by key, its body run at once (sync) or as a
// task on the shared runtime (async), and one reply.
//
// The table itself is in commands.cpp: find a command there by its name.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace app_core::dispatch {

struct Command;

// The application's own commands and the commands of the plug-ins "llm" and
// "finder-ext", each in the dispatcher that answers them.
std::span<const Command> app_commands();
std::span<const Command> llm_plugin_commands();
std::span<const Command> finder_ext_plugin_commands();

// Whether the calling page may use application commands at all: the
// application's own pages in its own windows. Refused calls are rejected
// with "Command <name> not allowed by ACL".
using AppCommandGate = std::function<bool(const std::string& window, const std::string& origin)>;

// The application's invoke handler; false (and no reply) for a name that is
// not one of its commands.
shell::InvokeHandler make_invoke_handler(AppCommandGate gate);

// Adds the program's own plug-ins "llm", "finder-ext" and "velm-pet" (which
// has no commands: its setup opens the pet at launch and its hook handles
// the pet window's events), each answering through its dispatcher.
runtime::Result<void> register_program_plugins(const shell::App& app);

// Runs one matched command: sync in this call, async as a task.
bool dispatch(std::span<const Command> table, const shell::App& app, shell::InvokeMessage message,
              shell::Resolver resolver);

}  // namespace app_core::dispatch

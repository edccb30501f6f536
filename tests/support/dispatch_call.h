// One command through an application's real dispatch, answered as the
// invoke harness writes it: {"ok": value} or {"error": text} ({"error":
// "no reply"} when none came in time).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/oneshot.h"
#include "shell/app.h"

namespace test_support {

// A pending reply, once it came (or the wait ran out).
template <class Duration = std::chrono::seconds>
nlohmann::ordered_json reply_json(const runtime::OneShot<shell::InvokeReply>& pending,
                                  Duration wait = std::chrono::seconds(120)) {
  using Json = nlohmann::ordered_json;
  auto reply = pending.wait_for(wait);
  if (!reply) return Json{{"error", "no reply"}};
  if (*reply) return Json{{"ok", (**reply).value()}};
  return Json{{"error", reply->error()}};
}

template <class Duration = std::chrono::seconds>
nlohmann::ordered_json call_command(const shell::App& app, const std::string& command,
                                    nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                                    Duration wait = std::chrono::seconds(120)) {
  return reply_json(app.invoke(shell::InvokeMessage::from_wire(command, std::move(args))), wait);
}

// The same for a command that carries its work to the main thread: `pump`
// runs the main thread's queue (e.g. `HeadlessApp::pump`) while the reply is
// awaited, as the event loop would.
template <class Pump, class Duration = std::chrono::seconds>
nlohmann::ordered_json call_command_pumping(const shell::App& app, Pump&& pump, const std::string& command,
                                            nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                                            Duration wait = std::chrono::seconds(120)) {
  auto pending = app.invoke(shell::InvokeMessage::from_wire(command, std::move(args)));
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!pending.is_set() && std::chrono::steady_clock::now() < end) {
    pump();
    (void)pending.wait_for(std::chrono::milliseconds(2));
  }
  pump();  // what the command queued before it answered
  return reply_json(pending, std::chrono::milliseconds(0));
}

}  // namespace test_support

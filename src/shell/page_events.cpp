#include "shell/page_events.h"

#include <algorithm>

#include "shell/app.h"

namespace shell {

std::uint64_t PageListeners::add(const std::string& label, const std::string& event, std::uint64_t callback) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  by_window_[label].push_back({id, event, callback});
  return id;
}

bool PageListeners::remove(const std::string& label, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = by_window_.find(label);
  if (it == by_window_.end()) return false;
  auto& list = it->second;
  auto gone = std::remove_if(list.begin(), list.end(),
                             [&](const Listener& l) { return l.id == id && l.event == event; });
  bool removed = gone != list.end();
  list.erase(gone, list.end());
  return removed;
}

void PageListeners::drop_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  by_window_.erase(label);
}

std::vector<std::uint64_t> PageListeners::callbacks(const std::string& label, const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  auto it = by_window_.find(label);
  if (it == by_window_.end()) return out;
  for (const auto& l : it->second)
    if (l.event == event) out.push_back(l.callback);
  return out;
}

bool PageListeners::any(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = by_window_.find(label);
  return it != by_window_.end() && !it->second.empty();
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

namespace {

runtime::Result<std::string> event_arg(const nlohmann::ordered_json& args) {
  auto it = args.find("event");
  if (it == args.end() || !it->is_string()) return runtime::Err("missing required key event");
  auto name = it->get<std::string>();
  if (!is_valid_event_name(name))
    return runtime::Err("invalid event name `" + name +
                        "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed");
  return name;
}

runtime::Result<std::uint64_t> number_arg(const nlohmann::ordered_json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) return runtime::Err(std::string("missing required key ") + key);
  return it->get<std::uint64_t>();
}

nlohmann::ordered_json payload_arg(const nlohmann::ordered_json& args) {
  auto it = args.find("payload");
  return it == args.end() ? nlohmann::ordered_json() : *it;
}

// "main", or {"kind": ..., "label": "main"}.
runtime::Result<std::string> target_arg(const nlohmann::ordered_json& args) {
  auto it = args.find("target");
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  if (it != args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string())
    return (*it)["label"].get<std::string>();
  return runtime::Err("missing required key target");
}

}  // namespace

Plugin event_plugin(std::shared_ptr<PageListeners> listeners) {
  Plugin p;
  p.name = "event";
  p.commands = {"emit", "emit_to", "listen", "unlisten"};
  p.invoke = [listeners](const App& app, InvokeMessage m, Resolver r) {
    const auto& args = m.args;
    if (m.command == "listen") {
      auto event = event_arg(args);
      auto callback = number_arg(args, "handler");
      if (!event) return r.reject(event.error()), true;
      if (!callback) return r.reject(callback.error()), true;
      r.resolve(listeners->add(m.window, *event, *callback));
      return true;
    }
    if (m.command == "unlisten") {
      auto event = event_arg(args);
      auto id = number_arg(args, "eventId");
      if (!event) return r.reject(event.error()), true;
      if (!id) return r.reject(id.error()), true;
      listeners->remove(m.window, *event, *id);
      r.resolve(nullptr);
      return true;
    }
    if (m.command == "emit") {
      auto event = event_arg(args);
      if (!event) return r.reject(event.error()), true;
      auto sent = app.emit(*event, payload_arg(args));
      sent ? r.resolve(nullptr) : r.reject(sent.error());
      return true;
    }
    if (m.command == "emit_to") {
      auto event = event_arg(args);
      auto target = target_arg(args);
      if (!event) return r.reject(event.error()), true;
      if (!target) return r.reject(target.error()), true;
      auto sent = app.emit_to(*target, *event, payload_arg(args));
      sent ? r.resolve(nullptr) : r.reject(sent.error());
      return true;
    }
    return false;
  };
  return p;
}

}  // namespace shell

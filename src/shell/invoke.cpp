#include "shell/invoke.h"

#include <cctype>
#include <mutex>

#include "shell/scheme.h"

namespace shell {

InvokeMessage InvokeMessage::from_wire(std::string wire_name, nlohmann::ordered_json args) {
  InvokeMessage message;
  message.args = std::move(args);
  constexpr std::string_view kPrefix = "plugin:";
  auto bar = wire_name.find('|');
  // "plugin:|x" names no plug-in: it stays one (unknown) name, so it can
  // never reach the application command "x".
  if (wire_name.rfind(kPrefix, 0) == 0 && bar != std::string::npos && bar > kPrefix.size()) {
    message.plugin = wire_name.substr(kPrefix.size(), bar - kPrefix.size());
    message.command = wire_name.substr(bar + 1);
  } else {
    message.command = std::move(wire_name);
  }
  return message;
}

std::string InvokeMessage::wire_name() const {
  return plugin.empty() ? command : "plugin:" + plugin + "|" + command;
}

namespace {

// Hands one value to a sink, once. When the last handle goes away without a
// value, the sink gets `fallback()`, so the other side never waits forever.
template <class T>
struct ReplyOnce {
  std::mutex mutex;
  bool sent = false;
  std::function<void(T)> sink;
  std::function<T()> fallback;

  bool send(T value) {
    std::function<void(T)> target;
    {
      std::lock_guard lock(mutex);
      if (sent) return false;
      sent = true;
      target = std::move(sink);
    }
    if (target) target(std::move(value));
    return true;
  }

  bool done() {
    std::lock_guard lock(mutex);
    return sent;
  }

  ~ReplyOnce() {
    if (!sent && sink) sink(fallback());
  }
};

}  // namespace

// ---- Resolver ----

struct Resolver::State : ReplyOnce<InvokeReply> {};

Resolver::Resolver(std::function<void(InvokeReply)> sink, std::string command)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->fallback = [command = std::move(command)]() -> InvokeReply {
    return runtime::Err("Command " + command + " ended without a reply");
  };
}

bool Resolver::reply(InvokeReply reply) { return state_->send(std::move(reply)); }
bool Resolver::resolve(const nlohmann::ordered_json& value) { return reply(JsonText::of(value)); }
bool Resolver::resolve(JsonText text) { return reply(std::move(text)); }

// ---- JsonText ----

JsonText JsonText::of(const nlohmann::ordered_json& value) {
  return verbatim(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::ordered_json JsonText::value() const { return nlohmann::ordered_json::parse(text_); }
bool Resolver::reject(std::string error) { return reply(runtime::Err(std::move(error))); }

bool Resolver::replied() const { return state_->done(); }

// ---- Schemes ----

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const auto& [key, value] : headers)
    if (same(key, name)) return value;
  return std::nullopt;
}

std::string SchemeResponse::read_all() {
  if (!stream) return body;
  std::string all;
  while (auto chunk = stream()) all += *chunk;
  return all;
}

struct SchemeResponder::State : ReplyOnce<SchemeResponse> {};

SchemeResponder::SchemeResponder(std::function<void(SchemeResponse)> sink)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->fallback = [] {
    SchemeResponse response;
    response.status = 500;
    response.body = "no response";
    return response;
  };
}

bool SchemeResponder::respond(SchemeResponse response) { return state_->send(std::move(response)); }
bool SchemeResponder::responded() const { return state_->done(); }

}  // namespace shell

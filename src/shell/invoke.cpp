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

// Builds the value as the parser walks the text, appending every member of
// an object (a repeated key included) instead of assigning by key.
class KeepRepeatedKeys final : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  using Json = nlohmann::ordered_json;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    auto& members = static_cast<Json::object_t::Container&>(open_.back()->get_ref<Json::object_t&>());
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Json root;

 private:
  // Where the next value goes: the root, an array's new element or the
  // member whose key was just read. Containers are only appended to while
  // they are the innermost open one, so the pointers stay valid.
  Json* slot() {
    if (open_.empty()) return &root;
    Json& top = *open_.back();
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().emplace_back();
      return &top.get_ref<Json::array_t&>().back();
    }
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    *slot() = std::forward<V>(v);
    return true;
  }
  bool open(Json empty) {
    Json* at = slot();
    *at = std::move(empty);
    open_.push_back(at);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;
  Json* member_ = nullptr;
};

}  // namespace

std::optional<nlohmann::ordered_json> parse_call_json(std::string_view text) {
  KeepRepeatedKeys builder;
  if (!nlohmann::ordered_json::sax_parse(text, &builder)) return std::nullopt;
  return std::move(builder.root);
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

#include "app_core/llm/chat_exchange.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace app_core::llm {

using Json = nlohmann::ordered_json;

std::string build_chat_body(const LlmChatRequest& request) {
  Json messages = Json::array();
  if (request.system) messages.push_back(Json{{"role", "system"}, {"content", *request.system}});
  messages.push_back(Json{{"role", "user"}, {"content", request.user}});
  Json body = Json::object();
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["max_tokens"] = request.max_tokens;
  const double temperature = static_cast<double>(request.temperature);
  body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
  body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  body["stream_options"] = Json{{"include_usage", true}};
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

uint64_t count_of(const Json* v) {
  if (!v || !v->is_number()) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return v->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v->get<int64_t>());
  const double d = v->get<double>();
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

double rate_of(const Json* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

}  // namespace

std::optional<ChatStreamEvent> parse_sse_line(std::string_view line) {
  line = trim_text(line);
  if (!line.starts_with("data:")) return std::nullopt;
  const std::string_view rest = trim_text(line.substr(5));
  ChatStreamEvent event;
  if (rest == "[DONE]") {
    event.done = true;
    return event;
  }
  Json value = Json::parse(rest.begin(), rest.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (const Json* error = member(value, "error")) {
    const Json* message = member(*error, "message");
    event.error = message && message->is_string() ? message->get<std::string>()
                                                  : error->dump(-1, ' ', false, Json::error_handler_t::replace);
    return event;
  }
  if (const Json* choices = member(value, "choices"); choices && choices->is_array()) {
    for (const Json& choice : *choices) {
      if (const Json* delta = member(choice, "delta")) {
        if (const Json* c = member(*delta, "content"); c && c->is_string()) event.content += c->get<std::string>();
        if (const Json* r = member(*delta, "reasoning_content"); r && r->is_string())
          event.reasoning += r->get<std::string>();
      }
      if (const Json* f = member(choice, "finish_reason"); f && f->is_string())
        event.finish_reason = f->get<std::string>();
    }
  }
  if (const Json* timings = member(value, "timings")) {
    ServerTimings t;
    t.prompt_n = count_of(member(*timings, "prompt_n"));
    t.prompt_per_second = rate_of(member(*timings, "prompt_per_second"));
    t.predicted_n = count_of(member(*timings, "predicted_n"));
    t.predicted_per_second = rate_of(member(*timings, "predicted_per_second"));
    event.timings = t;
  }
  return event;
}

}  // namespace app_core::llm

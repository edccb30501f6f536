/*
 * Writes the request body for a streamed chat and turns a line of the reply into a
 * ChatStreamEvent. parse_sse_line first runs TokenLineReader, a SAX handler that gathers the texts
 * without building a document. When the handler meets something it does not cover, it stops with
 * needs_full_reading set, and the line is parsed again into a Json value and read through member,
 * count_of and rate_of. Both ways read the choices, so a change to the rules of one belongs in the
 * other too.
 */
#include "app_core/llm/chat_exchange.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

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
  // JSON has no NaN or infinity, so such a temperature is written as null. Widening keeps the
  // float's value: 0.7f goes out as about 0.69999999, not 0.7.
  body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json(nullptr);
  body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  body["stream_options"] = Json{{"include_usage", true}};
  // With the replace handler, invalid UTF-8 in the prompt becomes U+FFFD; the default handler
  // would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Null for a missing key and also for a value that is no object, so callers need no type check of
// their own. The pointer refers into `value` and lasts no longer than it.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Examples: -3 gives 0, 12.9 gives 12, the string "12" gives 0 and 1e30 gives the largest
// uint64_t.
uint64_t count_of(const Json* v) {
  if (!v || !v->is_number()) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return v->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v->get<int64_t>());
  const double d = v->get<double>();
  if (!(d > 0)) return 0;
  // The literal rounds to 2^64 as a double, so a value that passes on to the cast fits; casting a
  // larger one would be undefined.
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

double rate_of(const Json* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

// The token lines of a stream, read without building a document: only the
// choices' "delta" texts and "finish_reason" are taken, with the same rules
// as the full reading below (per choice the last occurrence of a member
// counts, and only strings). A line with "error" or "timings" at the top, or
// whose top is no object, is left to the full reading.
class TokenLineReader final : public nlohmann::json_sax<Json> {
 public:
  ChatStreamEvent event;
  // Tells a deliberate stop from a syntax error, since sax_parse returns false for both.
  bool needs_full_reading = false;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return value(nullptr); }

  bool start_object(std::size_t) override {
    if (!open_.empty() && top_level_member_needs_full_reading()) return false;
    Frame next = Frame::Other;
    if (open_.empty()) next = Frame::Top;
    else if (open_.back() == Frame::Choices) next = Frame::Choice;
    else if (open_.back() == Frame::Choice && key_ == "delta") next = Frame::Delta;
    if (next == Frame::Choice) {
      // The scratch texts start empty for a new choice; one without a "delta" would otherwise add
      // the previous choice's text again.
      forget_delta();
      finish_reason_.reset();
    } else if (next == Frame::Delta) {
      forget_delta();
    }
    open_.push_back(next);
    return true;
  }
  bool end_object() override {
    if (open_.back() == Frame::Choice) {
      // Texts are added only when the choice closes, so that a repeated member has already
      // replaced its earlier value. Choices "He" and "llo" give "Hello"; a choice without a finish
      // reason leaves the earlier one.
      event.content += content_;
      event.reasoning += reasoning_;
      if (finish_reason_) event.finish_reason = finish_reason_;
    }
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (open_.empty()) return stop_for_full_reading();
    if (top_level_member_needs_full_reading()) return false;
    if (open_.back() == Frame::Choice && key_ == "delta") forget_delta();
    // Only an array directly under the top's "choices" holds choices; an array nested in it
    // becomes Other and its objects are skipped.
    open_.push_back(open_.back() == Frame::Top && key_ == "choices" ? Frame::Choices : Frame::Other);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    key_ = name;
    if (open_.back() == Frame::Top && key_ == "choices") {
      // A later "choices" replaces an earlier one.
      event.content.clear();
      event.reasoning.clear();
      event.finish_reason.reset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Frame { Top, Choices, Choice, Delta, Other };

  bool stop_for_full_reading() {
    needs_full_reading = true;
    return false;
  }
  // A value of the top's "error" or "timings" is next: noted for the caller.
  bool top_level_member_needs_full_reading() {
    if (open_.back() == Frame::Top && (key_ == "error" || key_ == "timings")) needs_full_reading = true;
    return needs_full_reading;
  }
  bool value(const string_t* text) {
    // A bare value such as 5 has no top object; the full reading then finds no members and returns
    // an empty event, not nullopt.
    if (open_.empty()) return stop_for_full_reading();
    if (top_level_member_needs_full_reading()) return false;
    if (open_.back() == Frame::Delta) {
      // Assigned, not appended: the last "content" wins, and a null or number after a string
      // empties it.
      if (key_ == "content") content_ = text ? *text : std::string();
      else if (key_ == "reasoning_content") reasoning_ = text ? *text : std::string();
    } else if (open_.back() == Frame::Choice && key_ == "finish_reason") {
      if (text) finish_reason_ = *text;
      else finish_reason_.reset();
    } else if (open_.back() == Frame::Choice && key_ == "delta") {
      forget_delta();  // a later "delta" that is no object replaces the earlier one
    }
    return true;
  }
  void forget_delta() {
    content_.clear();
    reasoning_.clear();
  }

  std::vector<Frame> open_;
  // One name for all depths. It is read only while the innermost frame is an object, where a key
  // call has just set it, so a name left over from a closed inner object does not matter.
  std::string key_;
  std::string content_, reasoning_;
  std::optional<std::string> finish_reason_;
};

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
  TokenLineReader reader;
  if (Json::sax_parse(rest.begin(), rest.end(), &reader)) return std::move(reader.event);
  if (!reader.needs_full_reading) return std::nullopt;  // not JSON
  Json value = Json::parse(rest.begin(), rest.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // An error ends the reading: choices and timings on the same line are dropped.
  // {"message":"busy"} gives busy, while a plain string "busy" is dumped as JSON and keeps its
  // quotes.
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

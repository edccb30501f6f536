// A streamed chat posted straight to llama-server, the peer of the local-model
// benchmarks: the request body the relay sends (`build_chat_body`), posted
// with the system's HTTP client to the server's chat endpoint. While timed,
// the event stream is only kept as it comes and its content events counted;
// `answer_of` reads the reply's text from the kept stream afterwards, so
// every timed chat is held to its answer without the peer paying for the
// reading. Link `app_core_llm` beside `bench_support`.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_core/llm/chat_exchange.h"
#include "app_core/llm/llama_supervision.h"
#include "app_core/net/client.h"

namespace bench_support {

struct DirectChat {
  bool ok = false;      // the server answered 200 and the stream ended
  std::string stream;   // the event stream, whole, as it came
  int pieces = 0;       // content events
  double first_piece_s = 0;  // from the request to the first content event
};

inline DirectChat post_chat(const app_core::llm::LlamaEndpoint& ep, const app_core::llm::LlmChatRequest& r) {
  using Clock = std::chrono::steady_clock;
  DirectChat chat;
  app_core::net::Request req;
  req.method = app_core::net::Method::Post;
  req.url = ep.base_url + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + ep.api_key}, {"Content-Type", "application/json"}};
  req.body = app_core::llm::build_chat_body(r);
  const auto start = Clock::now();
  std::size_t scanned = 0;  // where the next line starts
  req.on_body = [&](std::string_view piece) {
    chat.stream.append(piece);
    std::size_t nl;
    while ((nl = chat.stream.find('\n', scanned)) != std::string::npos) {
      const std::string_view line(chat.stream.data() + scanned, nl - scanned);
      if (line.find("\"content\":\"") != std::string_view::npos && chat.pieces++ == 0)
        chat.first_piece_s = std::chrono::duration<double>(Clock::now() - start).count();
      scanned = nl + 1;
    }
    return true;
  };
  static const app_core::net::Client client;
  auto res = client.fetch(req);
  chat.ok = res && res->status == 200;
  return chat;
}

// The reply's text in a kept event stream: the content of every "data:"
// event joined, read as a program of its own would read it (each event's
// JSON parsed whole). Empty when an event is not JSON or no "[DONE]" ended it.
inline std::string answer_of(const std::string& stream) {
  std::string text;
  bool done = false;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t nl = stream.find('\n', at);
    if (nl == std::string::npos) nl = stream.size();
    std::string_view line(stream.data() + at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line == "[DONE]") {
      done = true;
      continue;
    }
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) return {};
    if (!event.contains("choices") || !event["choices"].is_array()) continue;
    for (const auto& choice : event["choices"])
      if (choice.contains("delta") && choice["delta"].contains("content") && choice["delta"]["content"].is_string())
        text += choice["delta"]["content"].get<std::string>();
  }
  return done ? text : std::string();
}

}  // namespace bench_support

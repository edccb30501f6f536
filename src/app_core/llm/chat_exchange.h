// The wire form of a chat with llama-server: the JSON body of the streamed
// chat-completion request and the reading of one line of its event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/llm/backend.h"

namespace app_core::llm {

// Compact JSON: messages (system first when given, then user), stream,
// max_tokens, temperature (the float widened to double), thinking off,
// usage in the stream.
std::string build_chat_body(const LlmChatRequest& request);

struct ServerTimings {
  uint64_t prompt_n = 0;
  double prompt_per_second = 0;
  uint64_t predicted_n = 0;
  double predicted_per_second = 0;
};

struct ChatStreamEvent {
  std::optional<ServerTimings> timings;
  std::string content;
  std::string reasoning;
  std::optional<std::string> finish_reason;
  std::optional<std::string> error;
  bool done = false;  // "[DONE]"
};

// Nothing for a line that carries no event (not "data:", not JSON).
std::optional<ChatStreamEvent> parse_sse_line(std::string_view line);

}  // namespace app_core::llm

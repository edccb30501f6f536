// The in-process engine: a GGUF chat model loaded into this process with
// libllama, one model held at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/llm/backend.h"

namespace app_core::llm {

inline constexpr std::string_view kInProcessEngineName = "libllama";

// The engine's request: the messages with thinking off, and the token limit.
struct InProcessMessage {
  std::string role;
  std::string content;
};
struct InProcessRequest {
  std::vector<InProcessMessage> messages;
  bool enable_thinking = false;
  uint64_t max_new_tokens = 0;
};
InProcessRequest in_process_request(const LlmChatRequest& request);

// The shared engine and a fresh handle on it.
std::shared_ptr<LlmBackend> in_process_backend();
std::shared_ptr<LlmBackend> make_in_process_backend();

// The key of the model the engine holds now (a hub id or a GGUF path);
// waits while a model loads.
std::optional<std::string> loaded_model_key();

}  // namespace app_core::llm

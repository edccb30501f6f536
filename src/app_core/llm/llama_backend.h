// The llama-server back end: one chat attempt against the child (ensure the
// server, post the chat, read its event stream under the chat's time limit
// and cancel flag) and the back end that runs up to two attempts before it
// hands the chat to the in-process engine.
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "app_core/llm/backend.h"
#include "app_core/llm/llama_supervision.h"

namespace app_core::llm {

// The outcome of one attempt: the answer, a failure worth another attempt
// (nothing was streamed yet), or the chat's final error.
struct RetryableFailure {
  std::string message;
};
using AttemptOutcome = std::variant<std::string, RetryableFailure, LlmError>;

// How an attempt finds its server; tests give the program and pid file.
struct ServerSource {
  std::function<runtime::Result<LlamaEndpoint>(const std::filesystem::path& gguf, const CancelFlag&)>
      ensure;
};

AttemptOutcome llama_chat_inner(const ServerSource& source, const std::filesystem::path& gguf,
                                const LlmChatRequest& request, const OnChunk& on_chunk,
                                const CancelFlag& cancel, std::chrono::steady_clock::time_point start);

// The name of the engine that answered the calling thread's last chat
// through `backend`: the fall-back engine's ("libllama") when the
// llama-server back end handed the chat on to it, else `backend.name()`.
std::string answering_engine_name(const LlmBackend& backend);

std::shared_ptr<LlmBackend> make_llama_cpp_backend();
// With its own way to the server and to the fall-back engine (tests).
std::shared_ptr<LlmBackend> make_llama_cpp_backend(ServerSource source, std::shared_ptr<LlmBackend> fallback);

}  // namespace app_core::llm

// The in-process engine: a GGUF chat model loaded into this process with
// libllama, one model held at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/llm/backend.h"
#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/download.h"
#include "runtime/result.h"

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
  // The likeliest token at every step instead of the engine's own sampling,
  // so a chat's tokens are known in advance (a benchmark compares the engine
  // with llama-server on equal work this way). Chats of the application
  // never set it.
  bool greedy = false;
};
InProcessRequest in_process_request(const LlmChatRequest& request);

// One GGUF model loaded into this process, shared by the chats that use it.
struct LoadedModel;
// The cache key of a model source: the GGUF file's path, or the hub id.
std::string model_cache_key(const llm_weights::ModelSpec& source);

// What a hub id needs: the hub cache folder, the hub's base URL (asked for
// only when a hub model is loaded) and where download progress goes.
struct HubAccess {
  std::function<runtime::Result<std::filesystem::path>()> cache_dir;
  std::function<std::string()> endpoint;
  llm_weights::ProgressSink report;
  runtime::CancelToken cancel;  // stops a download of the model
};

// The model named by a model spec, from the one-model cache or loaded now
// (the previous model is dropped first). A hub id is resolved to its GGUF
// file in the hub cache folder (downloaded and verified there when missing,
// see hub_model.h) and loaded from it.
// `cancel` stops a hub model's download (the chat's cancel reaches it).
runtime::Result<std::shared_ptr<LoadedModel>> load_in_process_model(const shell::App& app, std::string_view spec,
                                                                    runtime::CancelToken cancel = {});
runtime::Result<std::shared_ptr<LoadedModel>> load_in_process_model_from(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& app_data_dir, std::string_view spec, const HubAccess& hub);

// The shared engine and a fresh handle on it.
std::shared_ptr<LlmBackend> in_process_backend();
// `greedy`: its chats sample greedily (InProcessRequest::greedy).
std::shared_ptr<LlmBackend> make_in_process_backend(bool greedy = false);

// The key of the model the engine holds now (a hub id or a GGUF path);
// waits while a model loads.
std::optional<std::string> loaded_model_key();

}  // namespace app_core::llm

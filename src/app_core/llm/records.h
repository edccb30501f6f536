// Records of the `llm` plug-in: chat arguments (read), results, event payloads
// and status (written). Every JSON key is camelCase. `GpuDevice` never travels
// as JSON; its text form goes into the device probe's log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace app_core::llm {

inline constexpr std::string_view kDefaultModelId = "Qwen/Qwen3.5-4B";
// What a chat request starts from before the arguments fill it in.
inline constexpr uint64_t kDefaultMaxTokens = 512;
inline constexpr float kDefaultTemperature = 0.7f;
inline constexpr uint64_t kDefaultTimeoutSecs = 600;

inline constexpr std::string_view kChunkEvent = "llm:chunk";
// The llama-server back end's `backendName`.
inline constexpr std::string_view kLlamaServerBackendName = "llama.cpp";

// Argument `args` of `llm_chat_text`. Optional keys that are missing or null
// keep the request's defaults above; in array form every element is needed.
struct LlmChatTextArgs {
  std::string user;
  std::optional<std::string> system;
  std::optional<uint64_t> max_tokens;   // errors name "usize"
  std::optional<float> temperature;
  std::optional<uint64_t> timeout_secs;
  std::optional<std::string> model_id;
};
VELM_RECORD(LlmChatTextArgs, field(&LlmChatTextArgs::user, "user"),
            field(&LlmChatTextArgs::system, "system"),
            field(&LlmChatTextArgs::max_tokens, "maxTokens").usize(),
            field(&LlmChatTextArgs::temperature, "temperature"),
            field(&LlmChatTextArgs::timeout_secs, "timeoutSecs"),
            field(&LlmChatTextArgs::model_id, "modelId"));

// Argument `args` of `llm_chat_text_stream`: `requestId`, then the chat keys.
struct LlmChatTextStreamArgs {
  std::string request_id;
  std::string user;
  std::optional<std::string> system;
  std::optional<uint64_t> max_tokens;
  std::optional<float> temperature;
  std::optional<uint64_t> timeout_secs;
  std::optional<std::string> model_id;
};
VELM_RECORD(LlmChatTextStreamArgs, field(&LlmChatTextStreamArgs::request_id, "requestId"),
            field(&LlmChatTextStreamArgs::user, "user"),
            field(&LlmChatTextStreamArgs::system, "system"),
            field(&LlmChatTextStreamArgs::max_tokens, "maxTokens").usize(),
            field(&LlmChatTextStreamArgs::temperature, "temperature"),
            field(&LlmChatTextStreamArgs::timeout_secs, "timeoutSecs"),
            field(&LlmChatTextStreamArgs::model_id, "modelId"));

// Argument `args` of `llm_cancel`.
struct LlmCancelArgs {
  std::string request_id;
};
VELM_RECORD(LlmCancelArgs, field(&LlmCancelArgs::request_id, "requestId"));

// A chat request with the defaults applied.
struct ChatSettings {
  std::optional<std::string> system;
  uint64_t max_tokens = kDefaultMaxTokens;
  float temperature = kDefaultTemperature;
  uint64_t timeout_secs = kDefaultTimeoutSecs;
  std::string model_id = std::string(kDefaultModelId);
};
ChatSettings chat_settings(const LlmChatTextArgs& args);
ChatSettings chat_settings(const LlmChatTextStreamArgs& args);

// Absent, blank, "bundled" and "Qwen/Qwen3.5-4B" all ask for the default model.
bool is_default_model_id(const std::optional<std::string>& model_id);

struct LlmChatTextResult {
  std::string text;
  std::string model_id;
  std::string backend_name;
};
VELM_RECORD(LlmChatTextResult, field(&LlmChatTextResult::text, "text"),
            field(&LlmChatTextResult::model_id, "modelId"),
            field(&LlmChatTextResult::backend_name, "backendName"));

struct LlmChatTextStreamResult {
  std::string text;
  std::string model_id;
  std::string backend_name;
  std::string request_id;
};
VELM_RECORD(LlmChatTextStreamResult, field(&LlmChatTextStreamResult::text, "text"),
            field(&LlmChatTextStreamResult::model_id, "modelId"),
            field(&LlmChatTextStreamResult::backend_name, "backendName"),
            field(&LlmChatTextStreamResult::request_id, "requestId"));

// Payload of "llm:chunk".
struct LlmChunkPayload {
  std::string request_id;
  std::string delta;
  bool done = false;
};
VELM_RECORD(LlmChunkPayload, field(&LlmChunkPayload::request_id, "requestId"),
            field(&LlmChunkPayload::delta, "delta"), field(&LlmChunkPayload::done, "done"));

// Result of `llm_status`.
struct LlmStatus {
  std::string backend_name;
  std::string default_model_id = std::string(kDefaultModelId);
  bool default_model_loaded = false;
  bool healthy = false;
};
VELM_RECORD(LlmStatus, field(&LlmStatus::backend_name, "backendName"),
            field(&LlmStatus::default_model_id, "defaultModelId"),
            field(&LlmStatus::default_model_loaded, "defaultModelLoaded"),
            field(&LlmStatus::healthy, "healthy"));

// One device of the llama-server device listing.
struct GpuDevice {
  std::string id;    // the text before ": " in the listing
  std::string name;
  uint64_t total_mib = 0;
};

// `GpuDevice { id: "Vulkan0", name: "…", total_mib: 8192 }`, and a list as
// "[" entries joined by ", " "]".
void append_gpu_device_text(std::string& out, const GpuDevice& device);
std::string gpu_devices_text(const std::vector<GpuDevice>& devices);

}  // namespace app_core::llm

// The commands of the `llm` plug-in: chats (plain and streamed), their
// cancellation, the back end's status and the weights commands.
#pragma once

#include <optional>
#include <string>

#include "app_core/llm/backend.h"
#include "app_core/llm/records.h"
#include "app_core/llm_weights/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::llm {

bool llm_cancel(const LlmCancelArgs& args);
LlmStatus llm_status();
runtime::Result<LlmChatTextResult> llm_chat_text(const shell::App& app, const LlmChatTextArgs& args);
runtime::Result<LlmChatTextStreamResult> llm_chat_text_stream(const shell::App& app,
                                                              const LlmChatTextStreamArgs& args);
runtime::Result<llm_weights::WeightsStatus> llm_model_status(const shell::App& app,
                                                             const std::optional<std::string>& model_id);
runtime::Result<llm_weights::WeightsStatus> llm_ensure_model(const shell::App& app,
                                                             const std::optional<std::string>& model_id);
runtime::Result<llm_weights::WeightsLocation> llm_model_location(const shell::App& app,
                                                                 const std::optional<std::string>& model_id);

// Sets the request's model spec from the model id: "bundled" for the
// default model with its weights present, "gguf:<path>" for a verified
// catalogue file, else the trimmed id (an empty id keeps the default).
void select_chat_model(const shell::App& app, LlmChatRequest& request, const std::optional<std::string>& model_id);
// Makes sure a default or catalogue model's weights are there (may download).
runtime::Result<void> ensure_weights_for_chat(const shell::App& app, const std::optional<std::string>& model_id);

}  // namespace app_core::llm

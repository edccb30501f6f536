#include "app_core/llm/in_process.h"

namespace app_core::llm {

InProcessRequest in_process_request(const LlmChatRequest& request) {
  InProcessRequest out;
  if (request.system) out.messages.push_back({"system", *request.system});
  out.messages.push_back({"user", request.user});
  out.max_new_tokens = request.max_tokens;
  return out;
}

namespace {
class InProcessBackend final : public LlmBackend {
 public:
  ChatOutcome chat_text(const shell::App&, LlmChatRequest) override { return LlmError::backend_not_available(); }
  ChatOutcome chat_text_stream(const shell::App&, LlmChatRequest, OnChunk, CancelFlag cancel) override {
    if (cancel && cancel->load()) return LlmError::cancelled();
    return LlmError::backend_not_available();
  }
  std::string_view name() const override { return kInProcessEngineName; }
  bool is_healthy() override { return true; }
};
}  // namespace

std::shared_ptr<LlmBackend> make_in_process_backend() { return std::make_shared<InProcessBackend>(); }
std::shared_ptr<LlmBackend> in_process_backend() {
  static auto* shared = new std::shared_ptr<LlmBackend>(make_in_process_backend());
  return *shared;
}
std::optional<std::string> loaded_model_key() { return std::nullopt; }

}  // namespace app_core::llm

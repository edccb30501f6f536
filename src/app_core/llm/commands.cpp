/*
 * Runs the chat and weights commands on top of the back end and the llm_weights module. A chat
 * goes through fixed steps: build_request fills in the settings, ensure_weights_for_chat gets the
 * weights, select_chat_model turns the model id into a spec, and the back end from llm_backend
 * answers. The order matters because select_chat_model looks for files that the step before may
 * have just fetched. Streamed chats also register a cancel flag, which llm_cancel sets by request
 * id.
 */
#include "app_core/llm/commands.h"

#include <nlohmann/json.hpp>

#include "app_core/llm/chat_registry.h"
#include "app_core/llm/in_process.h"
#include "app_core/llm/llama_backend.h"
#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/download.h"
#include "app_core/llm_weights/files.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::llm {

namespace lw = llm_weights;

namespace {

constexpr std::string_view kTarget = "app_core::llm";

// Unset options keep the defaults of LlmChatRequest. The model stays at its default here as well
// and is settled later by select_chat_model.
template <class Args>
LlmChatRequest build_request(const Args& args) {
  LlmChatRequest request;
  request.user = args.user;
  request.system = args.system;
  if (args.max_tokens) request.max_tokens = *args.max_tokens;
  if (args.temperature) request.temperature = *args.temperature;
  if (args.timeout_secs) request.timeout_secs = *args.timeout_secs;
  return request;
}

void emit_llm_chunk(const shell::App& app, const std::string& request_id, LlmChunk chunk) {
  const LlmChunkPayload payload{request_id, std::move(chunk.delta), chunk.done};
  // A failed emit is only logged; the chat goes on and its full text still comes back as the
  // command's result.
  if (auto sent = app.emit(std::string(kChunkEvent), nlohmann::ordered_json::parse(records::to_json(payload)));
      !sent)
    logging::warn(kTarget, "[llm] emit llm:chunk failed: {}", sent.error());
}

}  // namespace

bool llm_cancel(const LlmCancelArgs& args) { return cancel_chat_request(args.request_id); }

LlmStatus llm_status() {
  // Asking for the status also chooses the back end when no chat has done so yet.
  auto backend = llm_backend();
  LlmStatus status;
  status.backend_name = std::string(backend->name());
  status.healthy = backend->is_healthy();
  status.default_model_loaded = loaded_model_key() == std::string(kDefaultModelId);
  return status;
}

void select_chat_model(const shell::App& app, LlmChatRequest& request, const std::optional<std::string>& model_id) {
  const std::string t(text::utf8::trim(model_id ? std::string_view(*model_id) : std::string_view()));
  const lw::ModelLookup lookup = lw::lookup_llm_model(t);
  // A default model whose weights path does not resolve falls through to the end, where a blank id
  // leaves request.model unchanged and a named one is passed on as given.
  if (lookup.kind == lw::ModelLookup::Kind::Default && lw::resolve_weights_path(app)) {
    request.model = "bundled";
    return;
  }
  if (lookup.kind == lw::ModelLookup::Kind::Catalogue) {
    // A catalogue file that does not verify is not used by path; the trimmed id becomes the spec
    // instead.
    if (auto path = lw::verify_weights_file(app, *lookup.row)) {
      request.model = "gguf:" + text::utf8::lossy(path->string());
      return;
    }
  }
  if (!t.empty()) request.model = t;
}

runtime::Result<void> ensure_weights_for_chat(const shell::App& app, const std::optional<std::string>& model_id) {
  const lw::ModelLookup lookup = lw::lookup_llm_model(model_id);
  switch (lookup.kind) {
    // Nothing is fetched for an unlisted id; select_chat_model hands it to the back end as the
    // spec.
    case lw::ModelLookup::Kind::Unlisted: return {};
    case lw::ModelLookup::Kind::Catalogue: {
      auto status = lw::ensure_weights(app, model_id);
      if (!status) return runtime::Err(status.error());
      return {};
    }
    case lw::ModelLookup::Kind::Default: {
      // Weights that are already found spare the call to ensure_default_weights.
      if (lw::resolve_weights_path(app)) return {};
      auto status = lw::ensure_default_weights(app);
      if (!status) return runtime::Err(status.error());
      return {};
    }
  }
  return {};
}

runtime::Result<LlmChatTextResult> llm_chat_text(const shell::App& app, const LlmChatTextArgs& args) {
  LlmChatRequest request = build_request(args);
  if (auto ready = ensure_weights_for_chat(app, args.model_id); !ready) return runtime::Err(ready.error());
  select_chat_model(app, request, args.model_id);
  auto backend = llm_backend();
  LlmChatTextResult result;
  // Taken before the request is moved into the back end. It is the resolved spec, for example
  // "bundled", and not the id the caller gave.
  result.model_id = request.model;
  ChatOutcome outcome = backend->chat_text(app, std::move(request));
  if (auto* error = std::get_if<LlmError>(&outcome)) return runtime::Err(error->text());
  result.backend_name = answering_engine_name(*backend);
  result.text = std::move(std::get<std::string>(outcome));
  return result;
}

runtime::Result<LlmChatTextStreamResult> llm_chat_text_stream(const shell::App& app,
                                                              const LlmChatTextStreamArgs& args) {
  LlmChatRequest request = build_request(args);
  if (auto ready = ensure_weights_for_chat(app, args.model_id); !ready) return runtime::Err(ready.error());
  select_chat_model(app, request, args.model_id);
  CancelFlag cancel = register_chat_request(args.request_id);
  auto backend = llm_backend();
  LlmChatTextStreamResult result;
  result.model_id = request.model;
  result.request_id = args.request_id;
  // Holds `app` by address, which works because chat_text_stream returns only when the chat has
  // ended.
  OnChunk on_chunk = [app = &app, id = args.request_id](LlmChunk chunk) { emit_llm_chunk(*app, id, std::move(chunk)); };
  ChatOutcome outcome = backend->chat_text_stream(app, std::move(request), std::move(on_chunk), cancel);
  // Comes before the outcome is examined, so that a failed or cancelled chat also leaves the
  // registry.
  unregister_chat_request(args.request_id);
  if (auto* error = std::get_if<LlmError>(&outcome)) return runtime::Err(error->text());
  result.backend_name = answering_engine_name(*backend);
  result.text = std::move(std::get<std::string>(outcome));
  return result;
}

runtime::Result<lw::WeightsStatus> llm_model_status(const shell::App& app, const std::optional<std::string>& model_id) {
  const lw::ModelLookup lookup = lw::lookup_llm_model(model_id);
  switch (lookup.kind) {
    // An unlisted id has no catalogue row or manifest to check against, so its status is made from
    // the id alone.
    case lw::ModelLookup::Kind::Unlisted: return lw::pending_weights_status(model_id);
    case lw::ModelLookup::Kind::Catalogue: return lw::weights_status(app, *lookup.row);
    case lw::ModelLookup::Kind::Default: return lw::verify_bundled_weights(app, lw::fetch_weights_manifest());
  }
  return lw::pending_weights_status(model_id);
}

runtime::Result<lw::WeightsStatus> llm_ensure_model(const shell::App& app, const std::optional<std::string>& model_id) {
  return lw::ensure_weights(app, model_id);
}

runtime::Result<lw::WeightsLocation> llm_model_location(const shell::App& app,
                                                        const std::optional<std::string>& model_id) {
  return lw::weights_location(app, model_id);
}

}  // namespace app_core::llm

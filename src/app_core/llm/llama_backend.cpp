#include "app_core/llm/llama_backend.h"

#include <fmt/core.h>

#include "app_core/llm/chat_exchange.h"
#include "app_core/llm/in_process.h"
#include "app_core/llm/llama_supervision.h"
#include "app_core/llm/loopback_http.h"
#include "app_core/llm_weights/download.h"
#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/files.h"
#include "app_core/utf8.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::llm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "app_core::llm::llama_backend";
constexpr auto kWaitSlice = 250ms;

bool is_set(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

AttemptOutcome llama_chat_inner(const ServerSource& source, const fs::path& gguf, const LlmChatRequest& request,
                                const OnChunk& on_chunk, const CancelFlag& cancel, Clock::time_point start) {
  auto endpoint = source.ensure(gguf, cancel);
  if (!endpoint) return RetryableFailure{endpoint.error()};
  if (is_set(cancel)) return LlmError::cancelled();

  const auto limit = std::chrono::seconds(request.timeout_secs);
  const auto deadline = start + limit;
  auto remaining = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };

  auto stream = LoopbackStream::post(endpoint->base_url + "/v1/chat/completions",
                                     {{"Authorization", "Bearer " + endpoint->api_key},
                                      {"Content-Type", "application/json"}},
                                     build_chat_body(request));

  std::string content, reasoning, buffer;
  bool finished = false;
  bool timed_out_before_head = false;

  // The head: bounded by the chat's limit and watched for a cancel.
  std::optional<LoopbackStream::Head> head;
  while (!head) {
    if (is_set(cancel)) return LlmError::cancelled();
    if (stream->failed()) return RetryableFailure{"request failed: " + *stream->failed()};
    if (Clock::now() > deadline) {
      timed_out_before_head = true;
      break;
    }
    head = stream->wait_head(std::min<std::chrono::milliseconds>(kWaitSlice, std::max(remaining(), 0ms)));
  }
  if (head && (head->status < 200 || head->status > 299)) {
    const std::string body = stream->rest_of_body(5s);
    return LlmError::engine(fmt::format("llama-server HTTP {}: {}", llm_weights::status_with_reason(head->status), body));
  }

  while (head && !finished) {
    if (is_set(cancel)) return LlmError::cancelled();
    if (Clock::now() > deadline) break;
    std::string piece;
    const auto event =
        stream->next(std::min<std::chrono::milliseconds>(kWaitSlice, std::max(remaining(), 0ms)), piece);
    if (event == LoopbackStream::Event::Pending) continue;
    if (event == LoopbackStream::Event::End) break;
    if (event == LoopbackStream::Event::Failed) {
      const std::string why = stream->failed().value_or("stream ended");
      if (!content.empty() || !reasoning.empty()) return LlmError::engine("llama-server stream broke: " + why);
      return RetryableFailure{"stream broke: " + why};
    }
    buffer += piece;
    std::size_t nl;
    while (!finished && (nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = utf8::lossy(std::string_view(buffer).substr(0, nl + 1));
      buffer.erase(0, nl + 1);
      auto ev = parse_sse_line(line);
      if (!ev) continue;
      if (ev->error) return LlmError::engine(*ev->error);
      reasoning += ev->reasoning;
      if (!ev->content.empty()) {
        content += ev->content;
        on_chunk(LlmChunk{ev->content, false});
      }
      if (ev->finish_reason && *ev->finish_reason == "length")
        logging::warn(kTarget, "[llm] hit max_tokens {} (content {} chars, reasoning {} chars)", request.max_tokens,
                      char_count(content), char_count(reasoning));
      if (ev->timings)
        logging::info(kTarget, "[llm] llama-server: read {} tokens at {:.1f}/s, wrote {} tokens at {:.1f}/s, {:.1f}s total",
                      ev->timings->prompt_n, ev->timings->prompt_per_second, ev->timings->predicted_n,
                      ev->timings->predicted_per_second, seconds_since(start));
      if (ev->done) finished = true;
    }
  }
  stream.reset();  // closes the connection

  if (!finished && (timed_out_before_head || Clock::now() > deadline)) {
    if (!trim_text(content).empty()) {
      logging::warn(kTarget, "[llm] timeout after {}s with partial summary ({} chars)", request.timeout_secs,
                    char_count(content));
    } else {
      std::string from_reasoning = split_reasoning("", reasoning);
      if (from_reasoning.empty()) return LlmError::timeout(request.timeout_secs);
      logging::warn(kTarget, "[llm] timeout, using reasoning text as summary ({} chars)",
                    char_count(from_reasoning));
    }
  }
  if (!trim_text(content).empty()) {
    if (content.find("</think>") != std::string::npos) return split_reasoning(content, reasoning);
    return content;
  }
  std::string answer = split_reasoning("", reasoning);
  if (answer.empty()) return LlmError::engine("model returned no text (content and reasoning both empty)");
  on_chunk(LlmChunk{answer, false});
  return answer;
}

namespace {

class LlamaCppBackend final : public LlmBackend {
 public:
  LlamaCppBackend(ServerSource source, std::shared_ptr<LlmBackend> fallback)
      : source_(std::move(source)), fallback_(std::move(fallback)) {}

  ChatOutcome chat_text(const shell::App& app, LlmChatRequest request) override {
    return chat_text_stream(app, std::move(request), [](LlmChunk) {}, new_cancel_flag());
  }

  ChatOutcome chat_text_stream(const shell::App& app, LlmChatRequest request, OnChunk on_chunk,
                               CancelFlag cancel) override {
    if (is_set(cancel)) return LlmError::cancelled();
    const auto weights = llm_weights::find_bundled_weights(llm_weights::resource_dir(app),
                                                            llm_weights::app_data_dir(app));
    const auto spec = llm_weights::parse_model_spec(request.model, weights);
    const auto* local = std::get_if<llm_weights::LocalGguf>(&spec);
    if (!local) {
      logging::info(kTarget, "[llm] {} is not a GGUF, using {}", request.model, fallback()->name());
      return fallback()->chat_text_stream(app, std::move(request), std::move(on_chunk), std::move(cancel));
    }
    const fs::path model = local->path();
    const auto start = Clock::now();
    std::string last_failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      AttemptOutcome outcome = llama_chat_inner(source(app), model, request, on_chunk, cancel, start);
      if (auto* error = std::get_if<LlmError>(&outcome)) {
        if (error->kind == LlmError::Kind::Cancelled)
          logging::info(kTarget, "[llm] cancelled after {:.1f}s", static_cast<float>(seconds_since(start)));
        return *error;
      }
      if (auto* answer = std::get_if<std::string>(&outcome)) {
        on_chunk(LlmChunk{"", true});
        return std::move(*answer);
      }
      last_failure = std::get<RetryableFailure>(outcome).message;
      logging::warn(kTarget, "[llm] llama-server attempt {} failed: {}", attempt + 1, last_failure);
      reset_failed_server();
    }
    if (is_set(cancel)) return LlmError::cancelled();
    logging::warn(kTarget, "[llm] llama-server unusable ({}), falling back to {}", last_failure, fallback()->name());
    return fallback()->chat_text_stream(app, std::move(request), std::move(on_chunk), std::move(cancel));
  }

  std::string_view name() const override { return kLlamaServerBackendName; }
  bool is_healthy() override { return true; }

 private:
  ServerSource source(const shell::App& app) const {
    if (source_.ensure) return source_;
    return ServerSource{[&app](const fs::path& gguf, const CancelFlag& cancel) {
      return ensure_llama_server(app, gguf, cancel);
    }};
  }
  std::shared_ptr<LlmBackend> fallback() const { return fallback_ ? fallback_ : in_process_backend(); }

  ServerSource source_;
  std::shared_ptr<LlmBackend> fallback_;
};

}  // namespace

std::shared_ptr<LlmBackend> make_llama_cpp_backend() { return make_llama_cpp_backend({}, nullptr); }

std::shared_ptr<LlmBackend> make_llama_cpp_backend(ServerSource source, std::shared_ptr<LlmBackend> fallback) {
  return std::make_shared<LlamaCppBackend>(std::move(source), std::move(fallback));
}

}  // namespace app_core::llm

#include "text/http_status.h"
#include "app_core/llm/llama_backend.h"

#include <fmt/core.h>

#include <atomic>

#include "app_core/llm/chat_exchange.h"
#include "app_core/llm/in_process.h"
#include "app_core/llm/llama_supervision.h"
#include "app_core/llm/loopback_http.h"
#include "app_core/net/client.h"
#include "app_core/llm_weights/download.h"
#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/files.h"
#include "text/utf8.h"
#include "runtime/cancel.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace app_core::llm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "app_core::llm::llama_backend";
// How often a running chat looks at its cancel flag.
constexpr auto kWaitSlice = 250ms;
// How much of an error answer's text goes into the message, and how long it
// may take to arrive.
constexpr std::size_t kErrorBodyBytes = 64u << 10;
constexpr auto kErrorBodyWait = 5s;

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
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return LlmError::timeout(request.timeout_secs);
  // libcurl's clock may end a transfer up to a millisecond early: its limit
  // lies a little past the chat's, so the chat's is what ends it.
  const auto client_limit = left + 5ms;

  // The exchange runs on this thread and each token reaches `on_chunk` from
  // the client's body callback, with no hand-over between threads (for a
  // fast model that hand-over cost a tenth of its speed). A periodic check
  // turns the chat's cancel flag, or an error answer whose text takes too
  // long, into a cancel of the request.
  auto abort = std::make_shared<runtime::CancelSource>();
  auto error_text_until = std::make_shared<std::atomic<Clock::rep>>(Clock::time_point::max().time_since_epoch().count());
  runtime::TimerHandle watch = runtime::shared().run_every(kWaitSlice, [cancel, abort, error_text_until] {
    if (is_set(cancel) || Clock::now().time_since_epoch().count() > error_text_until->load()) abort->cancel();
  });

  int status = 0;
  std::string content, reasoning, buffer, error_body;
  std::optional<LlmError> engine_error;
  // The stream's own end markers: "[DONE]", or a choice's finish reason
  // (the last event of a reply; "[DONE]" may follow it). A stream that
  // stops before either, or inside a line, is cut, whatever the transport says.
  bool finished = false;
  bool reply_ended = false;
  std::optional<std::string> unreadable_line;

  net::Request req;
  req.method = net::Method::Post;
  req.url = endpoint->base_url + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + endpoint->api_key}, {"Content-Type", "application/json"}};
  req.body = build_chat_body(request);
  req.total_timeout = client_limit;
  req.cancel = abort->token();
  req.on_head = [&](const net::ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) error_text_until->store((Clock::now() + kErrorBodyWait).time_since_epoch().count());
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      // An error answer: its text, up to a bound, for the message.
      error_body.append(piece.substr(0, kErrorBodyBytes - std::min(kErrorBodyBytes, error_body.size())));
      return error_body.size() < kErrorBodyBytes;
    }
    buffer.append(piece);
    std::size_t at = 0, nl;
    while ((nl = buffer.find('\n', at)) != std::string::npos) {
      const std::string_view line = std::string_view(buffer).substr(at, nl + 1 - at);
      at = nl + 1;
      auto ev = text::utf8::is_valid(line) ? parse_sse_line(line) : parse_sse_line(text::utf8::lossy(line));
      if (!ev) {
        // A data line that is no event lost a piece of the reply.
        if (trim_text(line).starts_with("data:") && !unreadable_line) unreadable_line = std::string(trim_text(line));
        continue;
      }
      if (ev->error) {
        engine_error = LlmError::engine(*ev->error);
        return false;
      }
      reasoning += ev->reasoning;
      if (!ev->content.empty()) {
        content += ev->content;
        on_chunk(LlmChunk{ev->content, false});
      }
      if (ev->finish_reason) reply_ended = true;
      if (ev->finish_reason && *ev->finish_reason == "length")
        logging::warn(kTarget, "[llm] hit max_tokens {} (content {} chars, reasoning {} chars)", request.max_tokens,
                      char_count(content), char_count(reasoning));
      if (ev->timings)
        logging::info(kTarget, "[llm] llama-server: read {} tokens at {:.1f}/s, wrote {} tokens at {:.1f}/s, {:.1f}s total",
                      ev->timings->prompt_n, ev->timings->prompt_per_second, ev->timings->predicted_n,
                      ev->timings->predicted_per_second, seconds_since(start));
      if (ev->done) {
        finished = true;
        return false;  // nothing after it is read: the connection closes
      }
    }
    buffer.erase(0, at);
    return true;
  };
  auto res = loopback_client().fetch(req);
  watch.cancel();

  if (engine_error) return *engine_error;
  if (status != 0 && (status < 200 || status > 299)) {
    // A text that broke off, or did not end in time, is no text; one cut at
    // the bound is kept up to there.
    const bool read_whole = res || error_body.size() >= kErrorBodyBytes;
    return LlmError::engine(fmt::format("llama-server HTTP {}: {}", text::status_with_reason(status),
                                        read_whole ? error_body : std::string()));
  }
  if (!finished && (is_set(cancel) || abort->token().cancelled())) return LlmError::cancelled();
  // The request has no time limit but the chat's.
  const bool whole = finished || reply_ended;
  const bool out_of_time =
      !whole && (Clock::now() >= deadline || (!res && res.error().kind == net::ErrorKind::Timeout));
  if (!res && status == 0 && !out_of_time) return RetryableFailure{"request failed: " + res.error().message};
  std::string broke;
  if (unreadable_line)
    broke = "a data line that is not an event: " + text::utf8::lossy(unreadable_line->substr(0, 120));
  else if (!whole && !out_of_time)
    broke = !res                           ? res.error().message
            : !trim_text(buffer).empty() ? "the stream ended inside a line"
                                         : "the stream ended without its end marker (no finish_reason, no [DONE])";
  if (!broke.empty()) {
    if (!content.empty() || !reasoning.empty()) return LlmError::engine("llama-server stream broke: " + broke);
    return RetryableFailure{"stream broke: " + broke};
  }

  if (out_of_time) {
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

// The engine that answered this thread's last chat through the llama-server
// back end (a chat runs on one thread from start to end).
thread_local std::string answered_by;

class LlamaCppBackend final : public LlmBackend {
 public:
  LlamaCppBackend(ServerSource source, std::shared_ptr<LlmBackend> fallback)
      : source_(std::move(source)), fallback_(std::move(fallback)) {}

  ChatOutcome chat_text(const shell::App& app, LlmChatRequest request) override {
    return chat_text_stream(app, std::move(request), [](LlmChunk) {}, new_cancel_flag());
  }

  ChatOutcome chat_text_stream(const shell::App& app, LlmChatRequest request, OnChunk on_chunk,
                               CancelFlag cancel) override {
    answered_by = kLlamaServerBackendName;
    if (is_set(cancel)) return LlmError::cancelled();
    const auto weights = llm_weights::find_bundled_weights(llm_weights::resource_dir(app),
                                                            llm_weights::app_data_dir(app));
    const auto spec = llm_weights::parse_model_spec(request.model, weights);
    const auto* local = std::get_if<llm_weights::LocalGguf>(&spec);
    if (!local) {
      logging::info(kTarget, "[llm] {} is not a GGUF, using {}", request.model, fallback()->name());
      answered_by = fallback()->name();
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
    answered_by = fallback()->name();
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

std::string answering_engine_name(const LlmBackend& backend) {
  if (dynamic_cast<const LlamaCppBackend*>(&backend) && !answered_by.empty()) return answered_by;
  return std::string(backend.name());
}

std::shared_ptr<LlmBackend> make_llama_cpp_backend() { return make_llama_cpp_backend({}, nullptr); }

std::shared_ptr<LlmBackend> make_llama_cpp_backend(ServerSource source, std::shared_ptr<LlmBackend> fallback) {
  return std::make_shared<LlamaCppBackend>(std::move(source), std::move(fallback));
}

}  // namespace app_core::llm

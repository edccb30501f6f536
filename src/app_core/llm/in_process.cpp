/*
 * Runs a GGUF chat model inside this process through libllama and answers chats from it, streamed
 * or whole. A chat resolves its model spec to a file, loads that file into a one-model cache
 * unless it is already held, then builds an EngineStream that renders, tokenizes and decodes the
 * prompt and hands out the reply piece by piece. The cache is shared by all backends in the
 * process and guarded by one mutex, while each stream has its own context and sampler and keeps
 * its model alive through a shared pointer. The engine must be started before any libllama
 * function is called, which the loader does just before it reads the file. Cancel and time-out
 * reach a running decode through an abort callback.
 */
#include "app_core/llm/in_process.h"


#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm/hub_model.h"
#include "app_core/llm/llama_module.h"
#include "app_core/llm_weights/files.h"
#include "app_core/net/hf_mirror.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace app_core::llm {

namespace fs = std::filesystem;
namespace lw = llm_weights;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLoaderTarget = "app_core::llm::loader";
constexpr std::string_view kBackendTarget = "app_core::llm::backend";

// The engine's own messages go to our log at debug level.
void engine_log(ggml_log_level level, const char* text, void*) {
  // A null or blank message is dropped; trailing line ends are cut because each message becomes a
  // log entry of its own.
  if (!text) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // An engine error is logged as a warning, since the failed call is reported separately by its
  // caller; every other level, the engine's warnings included, goes to debug.
  const auto ours = level == GGML_LOG_LEVEL_ERROR ? logging::Level::Warn : logging::Level::Debug;
  if (logging::enabled(ours, kLoaderTarget)) logging::write(ours, kLoaderTarget, "[llama] " + std::string(line));
}

// libllama's functions, from the module loaded by `init_engine`.
const LlamaApi* loaded_api = nullptr;
// Dereferences the pointer without a check, so it may be called only after init_engine has
// succeeded. A LoadedModel exists only after that point, so code holding one meets the condition.
const LlamaApi& llama() { return *loaded_api; }

// Loads the engine's module once and starts the library; the error names
// the module's file, and every later call answers it again.
runtime::Result<void> init_engine() {
  // The static is initialised once even when several threads arrive together, and it stores a
  // failure as well as a success: a module that failed to load is not tried again in this process.
  static const runtime::Result<void> started = []() -> runtime::Result<void> {
    auto api = llama_api();
    if (!api) return runtime::Err("the in-process engine is unavailable: " + api.error());
    // Must be set before the next two lines, which go through llama(). The log hook then comes
    // before backend_init so that start-up messages reach our log too.
    loaded_api = *api;
    llama().log_set(engine_log, nullptr);
    llama().backend_init();
    return {};
  }();
  return started;
}

// The mutex guards both fields. The key describes the model only while the model is non-null; both
// are set together after a successful load and cleared together on a switch.
struct ModelCache {
  std::mutex mutex;
  std::string key;
  std::shared_ptr<struct LoadedModel> model;
};
ModelCache& model_cache() {
  static ModelCache* cache = new ModelCache();  // lives until the process ends
  return *cache;
}

// A null flag counts as not cancelled. Relaxed order is enough because no other data is read on
// the strength of the flag.
bool is_set(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// Limits longer than this (about 136 years) count as this: the deadline must
// stay representable.
constexpr uint64_t kLongestLimitSecs = 1ULL << 32;

// How often a chat's cancel flag is looked at while its model loads.
constexpr std::chrono::milliseconds kCancelCheck{250};

}  // namespace

// One GGUF model loaded into this process.
struct LoadedModel {
  // Owned: the destructor frees it, which is why copying is deleted (two copies would free it
  // twice).
  llama_model* model = nullptr;
  std::string chat_template;  // empty: the model names none
  explicit LoadedModel(llama_model* m) : model(m) {
    if (const char* t = llama().model_chat_template(m, nullptr)) chat_template = t;
  }
  ~LoadedModel() { llama().model_free(model); }
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
};

// The system message, when there is one, comes first, as chat templates expect. Thinking and
// greedy keep their defaults of false; the backend sets greedy afterwards.
InProcessRequest in_process_request(const LlmChatRequest& request) {
  InProcessRequest out;
  if (request.system) out.messages.push_back({"system", *request.system});
  out.messages.push_back({"user", request.user});
  out.max_new_tokens = request.max_tokens;
  return out;
}

std::string model_cache_key(const lw::ModelSpec& source) {
  // The lossy conversion keeps the key valid UTF-8 for the log even if the path holds other bytes.
  // The path that opens the file is taken from the spec itself, not from this key.
  if (const auto* g = std::get_if<lw::LocalGguf>(&source)) return text::utf8::lossy(g->path().string());
  return std::get<lw::HubModel>(source).id;
}

// Returns the cached model when the key matches, otherwise finds the file, starts the engine and
// loads it. The lock is held throughout, download included, so a second caller asking for the same
// model waits and then finds it cached, and two loads never run at once. Any failure after a
// switch has begun leaves the cache empty; the next call starts over.
runtime::Result<std::shared_ptr<LoadedModel>> load_in_process_model_from(
    const std::optional<fs::path>& resource_dir, const std::optional<fs::path>& app_data_dir,
    std::string_view spec, const HubAccess& hub) {
  const auto weights = lw::find_bundled_weights(resource_dir, app_data_dir);
  const lw::ModelSpec source = lw::parse_model_spec(spec, weights);
  const std::string key = model_cache_key(source);
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.model && cache.key == key) return cache.model;
  if (cache.model) {
    logging::info(kLoaderTarget, "[llm] model switch: {} \xe2\x86\x92 {}, dropping previous", cache.key, key);
    // Released before the new load so that two sets of weights need not be in memory together. A
    // chat still running on the old model holds its own reference, so the weights are freed when
    // that chat ends.
    cache.model.reset();
    cache.key.clear();
  }
  fs::path path;
  std::string file;
  if (const auto* gguf = std::get_if<lw::LocalGguf>(&source)) {
    path = gguf->path();
    file = gguf->file;
  } else {
    // The engine's hub settings are handed over directly, not through the
    // process environment: setting variables while other threads may read
    // the environment is not safe, and libllama reads none of them.
    if (!hub.cache_dir) return runtime::Err("LLM hub model " + key + ": no model-hub cache folder");
    auto cache_dir = hub.cache_dir();
    if (!cache_dir) return runtime::Err(cache_dir.error());
    // Asked for only here, after the cache check, so a local file or an already loaded model never
    // causes an endpoint lookup.
    const std::string endpoint = hub.endpoint ? hub.endpoint() : std::string();
    lw::DownloadSettings settings;
    settings.cancel = hub.cancel;
    auto found = hub_gguf_file(key, *cache_dir, endpoint, hub.report, settings);
    if (!found) return runtime::Err(found.error());
    path = *found;
    file = text::utf8::lossy(found->filename().string());
  }
  // Runs after the file is resolved and before the first llama() call below, which would otherwise
  // dereference a null pointer.
  if (auto started = init_engine(); !started) return runtime::Err(started.error());
  logging::info(kLoaderTarget, "[llm] loading {}", key);
  llama_model_params params = llama().model_default_params();
  // Keeps all layers on the processor.
  params.n_gpu_layers = 0;
  llama_model* model = llama().model_load_from_file(path.c_str(), params);
  if (!model) return runtime::Err("LLM GGUF load failed (" + file + "): the file could not be read as a GGUF model");
  logging::info(kLoaderTarget, "[llm] model {} ready", key);
  // The cache is filled only now that the load has succeeded, so a key is never stored without its
  // model.
  cache.model = std::make_shared<LoadedModel>(model);
  cache.key = key;
  return cache.model;
}

runtime::Result<std::shared_ptr<LoadedModel>> load_in_process_model(const shell::App& app, std::string_view spec,
                                                                    runtime::CancelToken cancel) {
  HubAccess hub;
  hub.cancel = std::move(cancel);
  // The callbacks hold the app by reference, which is sound because the HubAccess is used only
  // within this call.
  hub.cache_dir = [&app] { return hf_mirror::hf_cache_dir(app); };
  hub.endpoint = [] { return hf_mirror::race_hf_endpoint(); };
  hub.report = [&app](const lw::ModelProgressPayload& p) { lw::emit_model_progress(app, p); };
  return load_in_process_model_from(lw::resource_dir(app), lw::app_data_dir(app), spec, hub);
}

std::optional<std::string> loaded_model_key() {
  // Takes the same lock as a load, so the answer is never a half-finished switch.
  auto& cache = model_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.model) return std::nullopt;
  return cache.key;
}

namespace {

// One reply of the engine, produced token by token on the caller's thread.
class EngineStream {
 public:
  // One step of the reply. A Chunk carries text and, on the last one, possibly a finish_reason;
  // End carries nothing; Failure carries only the error. After a Chunk with a finish_reason or a
  // Failure, the next call gives End.
  struct Item {
    enum class Kind { Chunk, End, Failure } kind = Kind::End;
    std::string content;
    std::optional<std::string> finish_reason;
    std::string error;
  };

  // The prompt is processed here, on the caller's thread. `deadline` stops
  // that processing (and, until `clear_deadline`, every later decode) once
  // passed, as the cancel flag does at any time.
  static runtime::Result<std::unique_ptr<EngineStream>> start(std::shared_ptr<LoadedModel> model,
                                                              const InProcessRequest& request, CancelFlag cancel,
                                                              Clock::time_point deadline) {
    // Kept on the heap because prepare registers the object's address with the engine as callback
    // data; the stream must not move afterwards. If prepare fails, the destructor frees whatever
    // had been made by then.
    auto s = std::unique_ptr<EngineStream>(new EngineStream(std::move(model), std::move(cancel), deadline));
    if (auto ok = s->prepare(request); !ok) return runtime::Err(ok.error());
    return s;
  }
  // From here on only the cancel flag stops a decode.
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  // A decode was stopped because the deadline had passed.
  bool past_deadline() const { return past_deadline_; }
  // Either pointer can be null when prepare stopped early. The context is freed here, before the
  // member model_ is released, because a context must not outlive its model.
  ~EngineStream() {
    if (sampler_) llama().sampler_free(sampler_);
    if (ctx_) llama().free(ctx_);
  }

  // Samples tokens until there is text to hand out or the reply ends. Tokens that give no complete
  // character yet are gathered in pending_ and the loop goes on, so one call may decode several
  // tokens.
  Item next() {
    if (ended_) return {Item::Kind::End, {}, {}, {}};
    for (;;) {
      // Reached only when the limit is 0, since the last permitted token ends the stream further
      // down. The result is then an empty chunk marked "length".
      if (produced_ >= max_new_) {
        ended_ = true;
        Item item{Item::Kind::Chunk, flush_pending(true), std::string("length"), {}};
        return item;
      }
      const llama_token token = llama().sampler_sample(sampler_, ctx_, -1);
      ++produced_;
      // An end token has no text of its own, but bytes held back earlier may remain. They go out
      // as a last "stop" chunk, and the call after that gives End.
      if (llama().vocab_is_eog(vocab_, token)) {
        ended_ = true;
        std::string rest = flush_pending(true);
        if (!rest.empty()) return {Item::Kind::Chunk, std::move(rest), std::string("stop"), {}};
        return {Item::Kind::End, {}, {}, {}};
      }
      char buf[256];
      const int n = llama().token_to_piece(vocab_, token, buf, sizeof buf, 0, false);
      if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
      // batch_get_one stores this pointer rather than the token, so the variable has to live until
      // decode returns.
      llama_token t = token;
      // The last permitted token is not decoded, as nothing will be sampled after it: with a limit
      // of 3, three tokens are sampled and two are decoded.
      if (produced_ < max_new_) {
        const int rc = llama().decode(ctx_, llama().batch_get_one(&t, 1));
        if (rc != 0) {
          ended_ = true;
          return {Item::Kind::Failure, {}, {}, rc == 2 ? "generation aborted" : "llama_decode failed (" + std::to_string(rc) + ")"};
        }
      }
      std::string text = flush_pending(false);
      if (!text.empty() || produced_ >= max_new_) {
        Item item{Item::Kind::Chunk, std::move(text), {}, {}};
        if (produced_ >= max_new_) {
          ended_ = true;
          // No later token can complete a cut character now, so the held bytes are flushed as
          // well.
          item.content += flush_pending(true);
          item.finish_reason = "length";
        }
        return item;
      }
    }
  }

 private:
  EngineStream(std::shared_ptr<LoadedModel> model, CancelFlag cancel, Clock::time_point deadline)
      : model_(std::move(model)), cancel_(std::move(cancel)), deadline_(deadline) {}

  // Called by the engine between the steps of a decode.
  static bool should_abort(void* data) {
    auto* self = static_cast<EngineStream*>(data);
    // The cancel flag is tested first, so past_deadline_ is set only when time alone stopped the
    // decode. A deadline of time_point::max() means none, and the clock is then not read.
    if (is_set(self->cancel_)) return true;
    if (self->deadline_ != Clock::time_point::max() && Clock::now() > self->deadline_) {
      self->past_deadline_ = true;
      return true;
    }
    return false;
  }

  runtime::Result<void> prepare(const InProcessRequest& request) {
    vocab_ = llama().model_get_vocab(model_->model);
    std::vector<llama_chat_message> messages;
    // These entries point into the request's strings, so the request must stay unchanged until the
    // template has been applied.
    for (const auto& m : request.messages) messages.push_back({m.role.c_str(), m.content.c_str()});
    const char* tmpl = model_->chat_template.empty() ? "chatml" : model_->chat_template.c_str();
    std::string prompt(4096, '\0');
    // The call returns the full length needed, even when the buffer is too small. A 10000-byte
    // prompt returns 10000, which exceeds 4096, so the buffer grows and the template is applied
    // again. The true argument ends the prompt with the opening of the assistant's turn. A
    // negative result means the template is not recognised.
    int n = llama().chat_apply_template(tmpl, messages.data(), messages.size(), true, prompt.data(),
                                      static_cast<int32_t>(prompt.size()));
    if (n > static_cast<int>(prompt.size())) {
      prompt.resize(static_cast<std::size_t>(n));
      n = llama().chat_apply_template(tmpl, messages.data(), messages.size(), true, prompt.data(), n);
    }
    if (n < 0) return runtime::Err("the model's chat template is not supported");
    prompt.resize(static_cast<std::size_t>(n));
    // Thinking off: a reasoning model's template gets an empty thought.
    if (!request.enable_thinking && model_->chat_template.find("<think>") != std::string::npos)
      prompt += "<think>\n\n</think>\n\n";

    // Usually large enough at about one token per byte plus a few special ones. If not, tokenize
    // returns the needed count as a negative number, and the call is repeated with exactly that
    // size.
    std::vector<llama_token> tokens(prompt.size() + 8);
    int count = llama().tokenize(vocab_, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), true, true);
    if (count < 0) {
      tokens.resize(static_cast<std::size_t>(-count));
      count = llama().tokenize(vocab_, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                             static_cast<int32_t>(tokens.size()), true, true);
    }
    if (count <= 0) return runtime::Err("the prompt could not be tokenized");
    tokens.resize(static_cast<std::size_t>(count));

    const uint64_t train_ctx = static_cast<uint64_t>(std::max(llama().model_n_ctx_train(model_->model), 1));
    // Leaves room for at least one new token, which also keeps the subtraction below from
    // wrapping. With a context of 4096, a prompt of 4000 tokens and a request for 500, max_new_
    // becomes 96.
    if (tokens.size() + 1 > train_ctx) return runtime::Err("the prompt is longer than the model's context");
    max_new_ = std::min<uint64_t>(request.max_new_tokens, train_ctx - tokens.size());

    llama_context_params cp = llama().context_default_params();
    cp.n_ctx = static_cast<uint32_t>(tokens.size() + max_new_ + 1);
    // The whole prompt is passed to a single decode, so the batch must hold all of it. The engine
    // works through it in pieces of at most 512: a prompt of 4000 tokens gives n_batch 4000 and
    // n_ubatch 512.
    cp.n_batch = static_cast<uint32_t>(std::max<std::size_t>(tokens.size(), 32));
    cp.n_ubatch = std::min<uint32_t>(cp.n_batch, 512);
    // Half the hardware threads, between 1 and 8: 12 gives 6 and 32 gives 8. An unknown count is
    // reported as 0 and gives 1.
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.no_perf = true;
    cp.abort_callback = &EngineStream::should_abort;
    cp.abort_callback_data = this;
    ctx_ = llama().init_from_model(model_->model, cp);
    if (!ctx_) return runtime::Err("the engine could not make a context for the chat");

    llama_sampler_chain_params sp = llama().sampler_chain_default_params();
    sp.no_perf = true;
    // The chain takes ownership of the samplers added to it, so freeing the chain in the
    // destructor frees them too.
    sampler_ = llama().sampler_chain_init(sp);
    if (request.greedy) {
      llama().sampler_chain_add(sampler_, llama().sampler_init_greedy());
    } else {
      add_default_samplers();
    }

    // Leaves the scores of the prompt's last token in the context, which the first next() samples
    // from. Code 2 means the abort callback stopped it; the callers check their flag and clock to
    // tell a cancel from a time-out.
    const int rc = llama().decode(ctx_, llama().batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size())));
    if (rc == 2) return runtime::Err("generation aborted");
    if (rc != 0) return runtime::Err("llama_decode failed (" + std::to_string(rc) + ")");
    return {};
  }

  // The engine's own sampling.
  void add_default_samplers() {
    // The order matters: the first three narrow the candidates, the temperature reshapes what is
    // left, and the last one draws the token. The default seed stands for a random one, so the
    // same prompt can give different replies.
    llama().sampler_chain_add(sampler_, llama().sampler_init_top_k(40));
    llama().sampler_chain_add(sampler_, llama().sampler_init_top_p(0.95f, 1));
    llama().sampler_chain_add(sampler_, llama().sampler_init_min_p(0.05f, 1));
    llama().sampler_chain_add(sampler_, llama().sampler_init_temp(0.8f));
    llama().sampler_chain_add(sampler_, llama().sampler_init_dist(LLAMA_DEFAULT_SEED));
  }

  // The text decoded so far, keeping back a character cut between tokens.
  std::string flush_pending(bool all) {
    if (all) return text::utf8::lossy(std::exchange(pending_, {}));
    const auto fault = text::utf8::first_fault(pending_);
    // A character cut at the end stays for the next token. With "caf" followed by the first of the
    // two bytes of "é", "caf" is returned and that one byte is kept.
    std::size_t keep = fault && fault->truncated ? fault->index : pending_.size();
    std::string out = text::utf8::lossy(std::string_view(pending_).substr(0, keep));
    pending_.erase(0, keep);
    return out;
  }

  // Keeps the weights alive for this stream even after the cache has switched to another model.
  std::shared_ptr<LoadedModel> model_;
  CancelFlag cancel_;
  Clock::time_point deadline_;
  bool past_deadline_ = false;
  const llama_vocab* vocab_ = nullptr;
  llama_context* ctx_ = nullptr;
  llama_sampler* sampler_ = nullptr;
  uint64_t max_new_ = 0;
  uint64_t produced_ = 0;
  bool ended_ = false;
  std::string pending_;
};

// Holds no model itself: each chat asks the shared cache, so separate backends still use the same
// loaded model and differ only in how they sample.
class InProcessBackend final : public LlmBackend {
 public:
  explicit InProcessBackend(bool greedy) : greedy_(greedy) {}

  // Passes each piece to on_chunk as it arrives and returns the whole text. The closing chunk with
  // the true flag is sent only on success; an error or a cancel returns without it, possibly after
  // some pieces have been delivered.
  ChatOutcome chat_text_stream(const shell::App& app, LlmChatRequest request, OnChunk on_chunk,
                               CancelFlag cancel) override {
    if (is_set(cancel)) return LlmError::cancelled();
    // A hub model may have to be downloaded first: a periodic look at the
    // cancel flag stops that download rather than letting it run on.
    auto stop_load = std::make_shared<runtime::CancelSource>();
    // The lambda holds copies of both pointers, so a tick that is still running when this function
    // returns touches nothing that is gone.
    runtime::TimerHandle watch = runtime::run_every(kCancelCheck, [cancel, stop_load] {
      if (is_set(cancel)) stop_load->cancel();
    });
    auto model = load_in_process_model(app, request.model, stop_load->token());
    watch.cancel();
    // A stopped download comes back as an ordinary load error, so the flag decides whether it is
    // reported as a cancel.
    if (!model) return is_set(cancel) ? LlmError::cancelled() : LlmError::dispatch(model.error());
    // The clock starts once the model is loaded. Processing the prompt counts
    // towards the limit: a long transcript on a slow processor must not hold
    // the chat for longer than its time-out before the first token.
    const auto start = Clock::now();
    // The cap keeps start + limit from overflowing: 2^32 seconds is about 4.3e18 nanoseconds,
    // below the signed 64-bit maximum of about 9.2e18.
    const auto limit = std::chrono::seconds(std::min<uint64_t>(request.timeout_secs, kLongestLimitSecs));
    auto stream = EngineStream::start(*model, request_of(request), cancel, start + limit);
    if (!stream) {
      if (is_set(cancel)) return LlmError::cancelled();
      if (Clock::now() - start > limit) return LlmError::timeout(request.timeout_secs);
      return LlmError::engine(stream.error());
    }
    // Between tokens the limit is looked at after each piece instead, so a
    // piece that arrives late still counts.
    (*stream)->clear_deadline();
    std::string content, reasoning;
    for (;;) {
      EngineStream::Item item = (*stream)->next();
      if (item.kind == EngineStream::Item::Kind::End) break;
      // Tested before Failure, because a cancel in mid-decode arrives as a failed item. End is
      // tested earlier still, so a reply that has already finished is returned even if the cancel
      // comes at that moment.
      if (is_set(cancel)) return LlmError::cancelled();
      if (item.kind == EngineStream::Item::Kind::Failure) return LlmError::engine(item.error);
      if (item.finish_reason == "length" && logging::enabled(logging::Level::Warn, kBackendTarget))
        logging::warn(kBackendTarget, "[llm] hit max_tokens {} (content {} chars, reasoning {} chars)",
                      request.max_tokens, char_count(content), char_count(reasoning));
      if (!item.content.empty()) {
        content += item.content;
        on_chunk(LlmChunk{item.content, false});
      }
      if (Clock::now() - start > limit) {
        // Past the limit, text already received counts as the answer. With a limit of 60 seconds,
        // a piece arriving at 61 is still delivered, then the loop stops and the chat ends as a
        // success.
        if (!trim_text(content).empty()) {
          logging::warn(kBackendTarget, "[llm] timeout after {}s with partial summary ({} chars)",
                        request.timeout_secs, char_count(content));
          break;
        }
        std::string answer = split_reasoning("", reasoning);
        if (answer.empty()) return LlmError::timeout(request.timeout_secs);
        logging::warn(kBackendTarget, "[llm] timeout, using reasoning text as summary ({} chars)",
                      char_count(answer));
        on_chunk(LlmChunk{answer, false});
        content = std::move(answer);
        break;
      }
    }
    if (trim_text(content).empty()) {
      std::string answer = split_reasoning("", reasoning);
      if (answer.empty()) return LlmError::engine("model returned no text (content and reasoning both empty)");
      on_chunk(LlmChunk{answer, false});
      content = std::move(answer);
    }
    on_chunk(LlmChunk{"", true});
    return content;
  }

  // Unlike the streamed chat, this never clears the deadline, so the limit can also interrupt a
  // decode between tokens. The clock again starts after the model is loaded.
  ChatOutcome chat_text(const shell::App& app, LlmChatRequest request) override {
    auto model = load_in_process_model(app, request.model);
    if (!model) return LlmError::dispatch(model.error());
    // The time-out interrupts the prompt's processing and the generation
    // alike: no partial answer.
    const auto deadline =
        Clock::now() + std::chrono::seconds(std::min<uint64_t>(request.timeout_secs, kLongestLimitSecs));
    // The new flag is not shared with anyone, so only the deadline can abort this stream.
    auto stream = EngineStream::start(*model, request_of(request), new_cancel_flag(), deadline);
    if (!stream) {
      if (Clock::now() > deadline) return LlmError::timeout(request.timeout_secs);
      return LlmError::engine(stream.error());
    }
    std::string content;
    for (;;) {
      if (Clock::now() > deadline) return LlmError::timeout(request.timeout_secs);
      EngineStream::Item item = (*stream)->next();
      if (item.kind == EngineStream::Item::Kind::End) break;
      if (item.kind == EngineStream::Item::Kind::Failure) {
        // An aborted decode gives the same failure whatever stopped it; this tells the time-out
        // from an engine error.
        if ((*stream)->past_deadline()) return LlmError::timeout(request.timeout_secs);
        return LlmError::engine(item.error);
      }
      content += item.content;
    }
    std::string answer = split_reasoning(content, "");
    if (answer.empty()) return LlmError::engine("empty LLM response");
    return answer;
  }

  std::string_view name() const override { return kInProcessEngineName; }
  // Does not start the engine or look for a model; a missing module shows up as a dispatch error
  // of the first chat.
  bool is_healthy() override { return true; }

 private:
  InProcessRequest request_of(const LlmChatRequest& request) const {
    InProcessRequest out = in_process_request(request);
    out.greedy = greedy_;
    return out;
  }

  bool greedy_;
};

}  // namespace

std::shared_ptr<LlmBackend> make_in_process_backend(bool greedy) { return std::make_shared<InProcessBackend>(greedy); }

std::shared_ptr<LlmBackend> in_process_backend() {
  // Allocated once and never deleted, so the shared backend stays valid for code still running
  // while the process exits.
  static auto* shared = new std::shared_ptr<LlmBackend>(make_in_process_backend());
  return *shared;
}

}  // namespace app_core::llm

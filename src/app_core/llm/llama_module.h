// The in-process engine's library, libllama and ggml, lives in a module
// loaded on first use (libvelm_llama.so): a start that never runs the
// engine maps neither. The module answers a table of the libllama functions
// the engine calls.
#pragma once

#include <llama.h>

#include <cstddef>

#include "runtime/result.h"

namespace app_core::llm {

#define VELMORA_LLAMA_FUNCTIONS(X)                                                                                \
  X(log_set) X(backend_init) X(model_default_params) X(model_load_from_file) X(model_free) X(model_chat_template) \
  X(model_get_vocab) X(model_n_ctx_train) X(context_default_params) X(init_from_model) X(free)                     \
  X(chat_apply_template) X(tokenize) X(token_to_piece) X(vocab_is_eog) X(batch_get_one) X(decode)                 \
  X(sampler_chain_default_params) X(sampler_chain_init) X(sampler_chain_add) X(sampler_init_top_k)                \
  X(sampler_init_top_p) X(sampler_init_min_p) X(sampler_init_temp) X(sampler_init_dist) X(sampler_init_greedy) X(sampler_sample)         \
  X(sampler_free)

// `api.decode` is `llama_decode`, and so on.
struct LlamaApi {
  std::size_t size = sizeof(LlamaApi);
#define VELMORA_LLAMA_MEMBER(name) decltype(&::llama_##name) name = nullptr;
  VELMORA_LLAMA_FUNCTIONS(VELMORA_LLAMA_MEMBER)
#undef VELMORA_LLAMA_MEMBER
};

// The module's table, loaded the first time; the error names the module's
// file ("libvelm_llama.so was not found beside the program ...").
runtime::Result<const LlamaApi*> llama_api();

}  // namespace app_core::llm

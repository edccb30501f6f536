// The entry of libvelm_llama.so (see llama_module.h): libllama's functions
// by their addresses in this module's link.
#include "app_core/llm/llama_module.h"
#include "platform/module.h"

namespace {

app_core::llm::LlamaApi make_table() {
  app_core::llm::LlamaApi api;
#define VELMORA_LLAMA_ADDRESS(name) api.name = &::llama_##name;
  VELMORA_LLAMA_FUNCTIONS(VELMORA_LLAMA_ADDRESS)
#undef VELMORA_LLAMA_ADDRESS
  return api;
}

const app_core::llm::LlamaApi kTable = make_table();

}  // namespace

VELMORA_MODULE_TABLE(kTable)

/*
 * Fetches the engine's function table from the platform's module loader by name.
 */
#include "app_core/llm/llama_module.h"

#include "platform/module.h"

namespace app_core::llm {

runtime::Result<const LlamaApi*> llama_api() {
  return platform::module_table<LlamaApi>(VELM_LLAMA_MODULE_NAME, VELM_LLAMA_MODULE);
}

}  // namespace app_core::llm

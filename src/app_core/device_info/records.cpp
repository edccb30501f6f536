#include "app_core/device_info/records.h"

#include "app_core/stt/engine.h"

namespace app_core::device_info {

std::string llm_accelerator(const std::optional<std::string>& device_id) {
  if (!device_id) return "cpu";
  if (device_id->starts_with("MTL")) return "metal";
  if (device_id->starts_with("Vulkan")) return "vulkan";
  return "gpu";
}

std::string stt_provider(const std::optional<std::string>& env_value) {
  return stt::sherpa_provider_from(env_value ? env_value->c_str() : nullptr);
}

}  // namespace app_core::device_info

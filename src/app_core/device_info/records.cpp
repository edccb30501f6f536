#include "app_core/device_info/records.h"

namespace app_core::device_info {

std::string llm_accelerator(const std::optional<std::string>& device_id) {
  if (!device_id) return "cpu";
  if (device_id->starts_with("MTL")) return "metal";
  if (device_id->starts_with("Vulkan")) return "vulkan";
  return "gpu";
}

std::string stt_provider(const std::optional<std::string>& env_value) {
  if (!env_value) return "cpu";
  std::string_view value = *env_value;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return "cpu";
  std::string lowered(value);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace app_core::device_info

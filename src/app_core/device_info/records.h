// Result of `local_device_info` (camelCase, written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"

namespace app_core::device_info {

struct LocalDeviceInfo {
  uint64_t total_memory_mb = 0;      // bytes / 1,048,576, rounded down
  uint64_t available_memory_mb = 0;
  std::string cpu_brand;
  uint64_t cpu_cores = 0;            // logical processors
  std::string os = "linux";          // the real system, not a fixed name
  std::string arch = "x86_64";
  std::string llm_accelerator = "cpu";
  std::optional<std::string> llm_device;  // null when no device was chosen
  std::string stt_provider = "cpu";
};
VELM_RECORD(LocalDeviceInfo, field(&LocalDeviceInfo::total_memory_mb, "totalMemoryMb"),
            field(&LocalDeviceInfo::available_memory_mb, "availableMemoryMb"),
            field(&LocalDeviceInfo::cpu_brand, "cpuBrand"),
            field(&LocalDeviceInfo::cpu_cores, "cpuCores"), field(&LocalDeviceInfo::os, "os"),
            field(&LocalDeviceInfo::arch, "arch"),
            field(&LocalDeviceInfo::llm_accelerator, "llmAccelerator"),
            field(&LocalDeviceInfo::llm_device, "llmDevice"),
            field(&LocalDeviceInfo::stt_provider, "sttProvider"));

inline constexpr std::string_view kSttProviderEnv = "VELMORA_SHERPA_PROVIDER";

// From the id of the device the local model runs on: none gives "cpu", an id
// beginning "MTL" gives "metal", one beginning "Vulkan" "vulkan", else "gpu".
std::string llm_accelerator(const std::optional<std::string>& device_id);
// The speech provider from the environment value: trimmed and lower-cased
// when set and not blank, else "cpu".
std::string stt_provider(const std::optional<std::string>& env_value);

}  // namespace app_core::device_info

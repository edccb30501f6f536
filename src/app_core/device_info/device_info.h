// The device report: memory, processor, system, where the local model runs
// (or would run under llama-server) and the speech library's provider.
#pragma once

#include <string_view>

#include "app_core/device_info/records.h"

namespace app_core::device_info {

LocalDeviceInfo local_device_info();

// Readers of /proc, split out for tests: MemTotal and MemAvailable in bytes,
// the first "model name" and the number of "processor" entries.
struct MemoryFigures {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
MemoryFigures parse_meminfo(std::string_view text);
struct CpuFigures {
  std::string brand;
  uint64_t processors = 0;
};
CpuFigures parse_cpuinfo(std::string_view text);

}  // namespace app_core::device_info

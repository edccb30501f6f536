#include "app_core/device_info/device_info.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_core/llm/llama_server.h"
#include "app_core/llm/llama_supervision.h"
#include "text/utf8.h"
#include "platform/system.h"

namespace app_core::device_info {

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// "Key:   12345 kB" -> bytes.
uint64_t kib_value(std::string_view rest) {
  uint64_t v = 0;
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
  return v * 1024;
}

}  // namespace

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("MemTotal:")) out.total_bytes = kib_value(std::string_view(line).substr(9));
    else if (line.starts_with("MemAvailable:")) out.available_bytes = kib_value(std::string_view(line).substr(13));
  }
  return out;
}

CpuFigures parse_cpuinfo(std::string_view text) {
  CpuFigures out;
  bool have_brand = false;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = text::utf8::trim(std::string_view(line).substr(0, colon));
    if (key == "processor") ++out.processors;
    else if (key == "model name" && !have_brand) {
      out.brand = std::string(text::utf8::trim(std::string_view(line).substr(colon + 1)));
      have_brand = true;
    }
  }
  return out;
}

LocalDeviceInfo local_device_info() {
  const MemoryFigures memory = parse_meminfo(read_all("/proc/meminfo"));
  const CpuFigures cpu = parse_cpuinfo(read_all("/proc/cpuinfo"));
  LocalDeviceInfo info;
  if (auto program = llm::bundled_llama_server_path()) {
    const llm::Accelerator accelerator = llm::current_llm_device(*program);
    info.llm_accelerator = accelerator.kind;
    info.llm_device = accelerator.device;
  }
  info.total_memory_mb = memory.total_bytes >> 20;
  info.available_memory_mb = memory.available_bytes >> 20;
  info.cpu_brand = cpu.brand;
  info.cpu_cores = cpu.processors;
  std::optional<std::string> provider;
  if (const char* env = std::getenv(std::string(kSttProviderEnv).c_str())) provider = env;
  info.stt_provider = stt_provider(provider);
  std::string os = platform::os_name();
  for (char& c : os)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  info.os = os.empty() ? "linux" : os;
  return info;
}

}  // namespace app_core::device_info

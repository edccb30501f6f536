// Keeping a llama-server with the wanted GGUF file running: reuse, restart
// after a crash, replacement on a model switch, the one device probe per
// process and the fall-back to the processor when a GPU start fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_core/llm/backend.h"
#include "app_core/llm/llama_server.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::llm {

// A chat's hold on the running server: while it lives, the server is not
// replaced or reset under the chat.
class ServerLease {
 public:
  ServerLease() = default;
  explicit ServerLease(ServerSlot* slot) : slot_(slot) {}
  ServerLease(ServerLease&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  ServerLease& operator=(ServerLease&& o) noexcept;
  ~ServerLease() { release(); }
  void release();

 private:
  ServerSlot* slot_ = nullptr;
};

struct LlamaEndpoint {
  std::string base_url;
  std::string api_key;
  ServerLease lease;
};

// "llama-server is not bundled" or the start's error. A waiting model
// switch gives up with "LLM cancelled" once `cancel` is set.
runtime::Result<LlamaEndpoint> ensure_llama_server(const shell::App& app, const std::filesystem::path& gguf,
                                                   const CancelFlag& cancel = nullptr);
// Same, with the program and pid file given (tests).
runtime::Result<LlamaEndpoint> ensure_llama_server_with(const std::optional<std::filesystem::path>& program,
                                                        const std::filesystem::path& gguf,
                                                        const std::optional<std::filesystem::path>& pid_file,
                                                        const CancelFlag& cancel = nullptr);

// After a failed attempt: a crashed server is dropped (and a crash off the
// processor turns later starts to the processor); a running one is ended
// unless another chat still streams from it.
void reset_failed_server();
// Whether two spellings name the same model file as a running server is
// matched: part by part, a slash and a backslash alike, "." parts and repeated
// separators left out, ".." kept as written.
bool same_model_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs "--list-devices" (30 s at most); none when the run failed.
std::optional<std::vector<GpuDevice>> list_llama_devices(
    const std::filesystem::path& program, const std::optional<std::filesystem::path>& backend_library);
DeviceSelection detect_device_selection(const std::filesystem::path& program);
// The process-wide selection, probed at the first call.
DeviceSelection device_selection(const std::filesystem::path& program);
bool llama_force_cpu();
void set_llama_force_cpu();

// What the device report shows: the running server's accelerator, else
// the processor after a failed GPU start, else the probe's choice.
Accelerator current_llm_device(const std::filesystem::path& program);

}  // namespace app_core::llm

// The llama-server child: finding the program, its device listing and GPU
// choice, its command line, the start on a free loopback port with a fresh
// key and the readiness wait, the process-wide slot of the running server,
// the clean-up of a server left by an earlier run and the stop at exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/llm/records.h"
#include "platform/process.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::llm {

// Where the server runs: "metal", "vulkan", "gpu" or "cpu", and the GPU's name.
struct Accelerator {
  std::string kind = "cpu";
  std::optional<std::string> device;
  std::string describe() const;  // "cpu" or "vulkan (NVIDIA GeForce RTX 4070)"
};

struct DeviceSelection {
  std::optional<GpuDevice> gpu;
  std::optional<std::filesystem::path> backend_library;
};

// The server's most recent output lines, oldest first, at most 30.
struct OutputBuffer {
  std::mutex mutex;
  std::deque<std::string> lines;
};
inline constexpr std::size_t kOutputLines = 30;
inline constexpr std::size_t kQuotedOutputLines = 6;

// One running server. Destroying it kills the child's process group.
struct LlamaServer {
  std::unique_ptr<platform::Process> child;
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string api_key;   // 32 lower-case hex digits, this start only
  std::filesystem::path model_path;
  Accelerator accelerator;
  std::shared_ptr<OutputBuffer> output;
};

// Settings a test may shorten: VELMORA_LLAMA_READY_TIMEOUT_SECS (300) and
// VELMORA_LLAMA_PROBE_TIMEOUT_SECS (30).
std::chrono::milliseconds ready_timeout();
std::chrono::milliseconds probe_timeout();

// The program: VELMORA_LLAMA_SERVER when set (the only place then; empty
// means none), else "llama-server" beside the executable, else the build in
// the dependency cache (${VELMORA_DEPS_DIR:-${XDG_CACHE_HOME:-~/.cache}/velmora-deps}/llama.cpp-*/bin).
std::optional<std::filesystem::path> bundled_llama_server_path();

// The folders the program loads its back ends from (its own and "gpu"
// in it), checked with it at every start.
std::vector<std::string> llama_library_folders(const std::filesystem::path& program);
std::optional<std::filesystem::path> llama_server_beside(const std::filesystem::path& exe);
// "gpu/libggml-vulkan.so" beside the program, when it is a regular file.
std::optional<std::filesystem::path> vulkan_backend_present(const std::filesystem::path& program);

std::vector<GpuDevice> parse_list_devices(std::string_view listing);
const GpuDevice* pick_gpu_device(const std::vector<GpuDevice>& devices);
Accelerator parse_gpu_backend(const std::optional<GpuDevice>& gpu);

// "bind: ..." or "local_addr: ...".
runtime::Result<uint16_t> pick_free_port();
// The command line after the program. The key is not on it: it travels in
// the child's environment (LLAMA_API_KEY), which other users cannot read.
std::vector<std::string> llama_server_args(const std::filesystem::path& model, uint16_t port,
                                           const std::optional<std::string>& device_id);
// A fresh UUID v4 as 32 lower-case hex digits.
std::string new_api_key();

// The last 6 lines joined with " | ".
std::string recent_server_output(const std::shared_ptr<OutputBuffer>& output);
// One line of the child's output: logged at a level chosen from its words,
// then kept (the oldest dropped past 30). Blank lines are skipped.
void forward_server_line(std::string_view line, const std::shared_ptr<OutputBuffer>& output);
// The level a line is logged at: 2 warn, 3 info, 4 debug (logging::Level).
int server_line_level(std::string_view line);

// "<app data>/llama-server.pid"; none when the folder cannot be resolved.
std::optional<std::filesystem::path> llama_server_pid_file(const shell::App& app);
// The pid file holds the child's id and its start time (clock ticks since
// boot, from /proc): a leftover is killed only when a process with that id,
// that start time and the program name "llama-server" still runs.
void write_pid_file(const std::filesystem::path& file, pid_t pid);
bool pid_file_names_our_server(std::string_view text, pid_t* pid_out);
// At most once per process: kills the server an earlier run left and
// deletes the pid file.
void kill_leftover_llama_server(const shell::App& app);
void kill_leftover_llama_server_once(const std::optional<std::filesystem::path>& pid_file);
// The check itself, every time it is called (tests).
void kill_leftover_llama_server_at(const std::optional<std::filesystem::path>& pid_file);

// Starts the program and waits until GET /health answers 2xx.
runtime::Result<LlamaServer> spawn_llama_server(const std::filesystem::path& program,
                                                const std::filesystem::path& model,
                                                const std::optional<std::filesystem::path>& pid_file,
                                                const DeviceSelection& selection);

// The process-wide slot of the running server. Hold `mutex` to read or
// change `server`.
// `active_chats` counts the chats streaming from `server` now: a server is
// never replaced or reset while another chat reads from it.
struct ServerSlot {
  std::mutex mutex;
  std::condition_variable released;
  std::optional<LlamaServer> server;
  int active_chats = 0;
};
ServerSlot& llama_server_slot();

// At exit: takes the server out of the slot and kills it, unless another
// task holds the slot (the child then dies with the process).
void stop_llama_server();

// The child's exit status as the messages show it: "exit code: 1",
// "exit code: 0xc0000005", "signal SIGXFSZ (File too large)".
std::string exit_status_text(const platform::ExitStatus& status);

}  // namespace app_core::llm

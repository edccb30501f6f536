/*
 * Gives each chat an endpoint on one shared llama-server child, which is started, reused or
 * replaced as needed. A request locks the process-wide slot and drops a server that has exited. It
 * then joins the running one if the model path matches, or waits for its chats to end before
 * starting another. The returned lease keeps the count of active chats raised until it is
 * released, and the release wakes waiting requests. The device comes from a probe cached for the
 * process, unless an earlier GPU failure has forced the processor. The slot stays locked through
 * probe and start, so other requests queue behind them.
 */
#include "app_core/llm/llama_supervision.h"

#include <atomic>
#include <mutex>

#include "text/utf8.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::llm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "app_core::llm::llama_server";

// Goes from false to true and never back, so one GPU failure keeps later starts on the processor.
// Relaxed order is enough, as no other data is published through the flag.
std::atomic<bool> g_force_cpu{false};

struct SelectionCell {
  std::mutex mutex;
  std::optional<DeviceSelection> value;
};
// Allocated once and never freed, so the cell can still be used while statics are being destroyed
// at exit.
SelectionCell& selection_cell() {
  static SelectionCell* cell = new SelectionCell();
  return *cell;
}

std::string devices_text(const std::vector<GpuDevice>& devices) { return gpu_devices_text(devices); }

// The parts of a path as they are compared: either slash separates, empty
// parts and "." parts go (but a leading "."), and ".." stays a part of its
// own (through a link it need not lead back to the same folder).
std::vector<std::string> path_parts(const fs::path& p) {
  std::string text = p.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> parts;
  // The root is a part of its own, so "/m/a.gguf" and "m/a.gguf" stay different.
  if (text.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    std::string part = text.substr(at, end - at);
    // "./m//a.gguf" gives ".", "m" and "a.gguf": the first "." stands at position 0 and stays, the
    // empty part between the two slashes goes.
    if (!part.empty() && (part != "." || (parts.empty() && at == 0))) parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

}  // namespace

bool same_model_path(const fs::path& a, const fs::path& b) { return path_parts(a) == path_parts(b); }

ServerLease& ServerLease::operator=(ServerLease&& o) noexcept {
  if (this != &o) {
    // The hold kept so far is given back first; if it were just overwritten, its count would never
    // come down.
    release();
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

// Clearing the pointer makes a second call do nothing, so an early release followed by the
// destructor lowers the count once. It locks the slot, so a thread holding that mutex must not
// release or destroy a live lease.
void ServerLease::release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    --slot_->active_chats;
  }
  slot_->released.notify_all();
  slot_ = nullptr;
}

bool llama_force_cpu() { return g_force_cpu.load(std::memory_order_relaxed); }
void set_llama_force_cpu() { g_force_cpu.store(true, std::memory_order_relaxed); }

std::optional<std::vector<GpuDevice>> list_llama_devices(const fs::path& program,
                                                         const std::optional<fs::path>& backend_library) {
  platform::SpawnOptions opts;
  opts.search_path = false;
  opts.working_dir = program.parent_path().string();
  opts.library_folders = llama_library_folders(program);
  // Drops a value inherited from the app's own environment, so that it cannot stand in for the
  // library chosen here.
  opts.unset_env = {"GGML_BACKEND_PATH"};
  if (backend_library) opts.set_env = {{"GGML_BACKEND_PATH", backend_library->string()}};
  auto run = platform::run_captured({program.string(), "--list-devices"}, opts, probe_timeout());
  if (!run) {
    logging::warn(kTarget, "[llama-server] --list-devices failed to start: {}",
                  platform::start_failure_reason(run.error(), program.string()));
    return std::nullopt;
  }
  if (run->timed_out) {
    logging::warn(kTarget, "[llama-server] --list-devices timed out");
    return std::nullopt;
  }
  if (!run->status.success()) {
    logging::warn(kTarget, "[llama-server] --list-devices exited with {} ({})", exit_status_text(run->status),
                  text::utf8::trim(text::utf8::lossy(run->stderr_text)));
    return std::nullopt;
  }
  // The listing is looked for in both streams. The line break keeps the last line of one from
  // running into the first line of the other.
  return parse_list_devices(text::utf8::lossy(run->stdout_text) + "\n" + text::utf8::lossy(run->stderr_text));
}

DeviceSelection detect_device_selection(const fs::path& program) {
  DeviceSelection selection;
  selection.backend_library = vulkan_backend_present(program);
  auto devices = list_llama_devices(program, selection.backend_library);
  // A failed probe still gives a selection when the back-end library is there: the library is set
  // and the GPU is not.
  if (!devices && !selection.backend_library) return {};
  const std::vector<GpuDevice> list = devices.value_or(std::vector<GpuDevice>{});
  logging::info(kTarget, "[llama-server] devices: {}", devices_text(list));
  if (const GpuDevice* gpu = pick_gpu_device(list)) selection.gpu = *gpu;
  return selection;
}

// The lock is held during the probe, so callers arriving together wait for one result. A failed
// probe is kept too, and later calls get the stored value whatever `program` they pass.
DeviceSelection device_selection(const fs::path& program) {
  auto& cell = selection_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.value) cell.value = detect_device_selection(program);
  return *cell.value;
}

runtime::Result<LlamaEndpoint> ensure_llama_server_with(const std::optional<fs::path>& program,
                                                        const fs::path& gguf,
                                                        const std::optional<fs::path>& pid_file,
                                                        const CancelFlag& cancel) {
  if (!program) return runtime::Err("llama-server is not bundled");
  auto& slot = llama_server_slot();
  std::unique_lock lock(slot.mutex);
  for (;;) {
    if (!slot.server) break;
    const auto status = slot.server->child ? slot.server->child->try_wait() : std::optional<platform::ExitStatus>();
    if (status || !slot.server->child) {
      logging::warn(kTarget, "[llama-server] server had exited, restarting: {}",
                    recent_server_output(slot.server->output));
      slot.server.reset();
      break;
    }
    if (same_model_path(slot.server->model_path, gguf)) {
      ++slot.active_chats;
      // The lease only ever lowers the count, so the count is raised here first, once per lease
      // and still under the lock.
      return LlamaEndpoint{slot.server->base_url, slot.server->api_key, ServerLease(&slot)};
    }
    // Another model is wanted: wait until no chat streams from this one.
    if (slot.active_chats > 0) {
      if (cancel && cancel->load(std::memory_order_relaxed)) return runtime::Err("LLM cancelled");
      // Waiting gives up the lock, which a lease needs for its release. The 250 ms bound lets a
      // set `cancel` be noticed without a notification, and the loop then looks at the server
      // afresh, since another request may have replaced it.
      slot.released.wait_for(lock, 250ms);
      continue;
    }
    logging::info(kTarget, "[llama-server] model switch \xe2\x86\x92 {}", text::utf8::lossy(gguf.string()));
    slot.server->child->kill_tree();
    slot.server.reset();
    break;
  }
  // Comes before the start, which is given the same pid file; done afterwards, it could take the
  // new child for a leftover.
  kill_leftover_llama_server_once(pid_file);

  const DeviceSelection selection = llama_force_cpu() ? DeviceSelection{} : device_selection(*program);
  auto started = spawn_llama_server(*program, gguf, pid_file, selection);
  // Only a start that used a GPU gets a second try. The flag stays set even if the processor start
  // fails as well.
  if (!started && selection.gpu) {
    logging::warn(kTarget, "[llama-server] GPU start failed, falling back to CPU: {}", started.error());
    set_llama_force_cpu();
    started = spawn_llama_server(*program, gguf, pid_file, DeviceSelection{});
  }
  if (!started) return runtime::Err(started.error());
  slot.server = std::move(*started);
  ++slot.active_chats;
  return LlamaEndpoint{slot.server->base_url, slot.server->api_key, ServerLease(&slot)};
}

runtime::Result<LlamaEndpoint> ensure_llama_server(const shell::App& app, const fs::path& gguf,
                                                   const CancelFlag& cancel) {
  return ensure_llama_server_with(bundled_llama_server_path(), gguf, llama_server_pid_file(app), cancel);
}

void reset_failed_server() {
  auto& slot = llama_server_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.server) return;
  const auto status = slot.server->child ? slot.server->child->try_wait() : std::optional<platform::ExitStatus>();
  const bool exited = status.has_value();
  logging::warn(kTarget, "[llama-server] request failed (server {}): {}", exited ? "crashed" : "still running",
                recent_server_output(slot.server->output));
  // Must come before the reset, which destroys the accelerator record read here.
  if (exited && slot.server->accelerator.kind != "cpu") set_llama_force_cpu();
  // A server that still runs and serves another chat stays: ending it would
  // break that chat's stream.
  if (!exited && slot.active_chats > 0) return;
  if (!exited && slot.server->child) slot.server->child->kill_tree();
  slot.server.reset();
}

// Waits while a start holds the slot. The slot is unlocked again before a possible first probe,
// which can take as long as the probe's time limit.
Accelerator current_llm_device(const fs::path& program) {
  {
    auto& slot = llama_server_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.server) return slot.server->accelerator;
  }
  if (llama_force_cpu()) return Accelerator{};
  return parse_gpu_backend(device_selection(program).gpu);
}

}  // namespace app_core::llm

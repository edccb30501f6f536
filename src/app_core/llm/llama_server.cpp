/*
 * Finds a llama-server program, starts it as a child on a loopback port and waits until it answers
 * its health check. The start joins a picked port, a fresh key and a device selection into one
 * LlamaServer, which owns the child and is handed to the caller. The callbacks for the child's
 * output and the start-up code share one buffer under its mutex, so a failed start can quote the
 * last lines. A pid file written right after the spawn lets a later run end a server left behind;
 * that clean-up has to come before a new start overwrites the record. One process-wide slot holds
 * the server that stop_llama_server ends.
 */
#include "app_core/llm/llama_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "app_core/llm/loopback_http.h"
#include "text/utf8.h"
#include "platform/folders.h"
#include "platform/atomic_file.h"
#include "platform/loopback.h"
#include "platform/path_search.h"
#include "platform/random_id.h"
#include "platform/state_file.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "platform/created_files.h"
#include "platform/folders.h"

namespace app_core::llm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "app_core::llm::llama_server";
constexpr std::string_view kProgram = "llama-server";

std::chrono::milliseconds seconds_setting(const char* name, long fallback) {
  long secs = fallback;
  if (const char* env = std::getenv(name); env && *env) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // The whole value has to be a number: "45" gives 45 seconds, while "45s", "-1" and an empty
    // value keep the fallback. "0" is accepted as zero seconds.
    if (end && *end == '\0' && v >= 0) secs = v;
  }
  return std::chrono::seconds(secs);
}

// Digits only, after at most one plus sign: "+7" gives 7, while "-7", " 7" and "" give nothing.
// Callers trim first. A number past 64 bits fails in from_chars and gives nothing too.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
std::optional<uint64_t> process_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');  // the name may hold blanks and ")"
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The cut dropped fields 1 and 2, the pid and the name, so the first word read is field 3. The
  // last turn leaves field 22 in `field`.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  return parse_u64(field);
}

// Takes the file name behind the exe link, and the kernel's comm name where the link can't be
// read. The kernel cuts comm to 15 characters, which "llama-server" with its 12 still fits.
std::string process_name(pid_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) return exe.filename().string();
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

}  // namespace

// Bounds the wait in spawn_llama_server and is read from the environment at each call. With 0 the
// start gives up after the first pass that finds the server not ready.
std::chrono::milliseconds ready_timeout() { return seconds_setting("VELMORA_LLAMA_READY_TIMEOUT_SECS", 300); }
std::chrono::milliseconds probe_timeout() { return seconds_setting("VELMORA_LLAMA_PROBE_TIMEOUT_SECS", 30); }

std::string Accelerator::describe() const { return device ? kind + " (" + *device + ")" : kind; }

std::optional<fs::path> llama_server_beside(const fs::path& exe) {
  const fs::path dir = exe.parent_path();
  // A bare program name has no parent folder; joining onto the empty path would look in the
  // current directory instead.
  if (dir.empty()) return std::nullopt;
  fs::path p = dir / std::string(kProgram);
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;  // a link to the program counts as the program
  return std::nullopt;
}

std::optional<fs::path> bundled_llama_server_path() {
  // Once set, the variable decides alone: an empty value, or one that names no regular file, ends
  // the search with nothing instead of moving on to the folders below.
  if (const char* env = std::getenv("VELMORA_LLAMA_SERVER")) {
    if (!*env) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(env, ec)) return fs::path(env);
    return std::nullopt;
  }
  if (auto exe = platform::current_exe())
    if (auto beside = llama_server_beside(*exe)) return beside;
  const auto dependencies = platform::dependency_dir();
  if (!dependencies) return std::nullopt;
  const fs::path deps = *dependencies;
  std::error_code ec;
  std::vector<fs::path> found;
  // The checks in the body write to the same `ec`, but increment sets it anew before the condition
  // is tested, so a file missing from one folder doesn't end the scan. A failed increment does.
  for (fs::directory_iterator it(deps, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("llama.cpp-") || name.ends_with(".lock")) continue;
    // A build folder counts only with its ".complete" marker, so one that is still being filled is
    // not picked.
    if (!fs::exists(it->path() / ".complete", ec)) continue;
    fs::path p = it->path() / "bin" / std::string(kProgram);
    if (fs::is_regular_file(p, ec)) found.push_back(p);
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  // The newest build only another user could have changed (one they added
  // under a name that sorts last) is passed over for the newest good one;
  // with none good, the newest is named, and its start is refused with the
  // reason.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    auto why = platform::why_others_can_change(*it);
    if (!why) return *it;
    logging::warn(kTarget, "[llama-server] passing over {}: another user could change it: {}",
                  text::utf8::lossy(it->string()), *why);
  }
  return found.back();
}

// The second folder is the one vulkan_backend_present looks in; the two have to agree on the "gpu"
// layout.
std::vector<std::string> llama_library_folders(const fs::path& program) {
  const fs::path bin = program.parent_path();
  return {bin.string(), (bin / "gpu").string()};
}

std::optional<fs::path> vulkan_backend_present(const fs::path& program) {
  const fs::path dir = program.parent_path();
  if (dir.empty()) return std::nullopt;
  fs::path lib = dir / "gpu" / "libggml-vulkan.so";
  std::error_code ec;
  if (fs::is_regular_file(lib, ec)) return lib;
  return std::nullopt;
}

// Reads the text of a device listing. Under the heading, "Vulkan0: Card A (8192 MiB, 8000 MiB
// free)" becomes id "Vulkan0", name "Card A" and total_mib 8192. Lines that don't fit are skipped,
// so a listing without the heading gives an empty list.
std::vector<GpuDevice> parse_list_devices(std::string_view listing) {
  std::vector<GpuDevice> out;
  bool in_section = false;
  std::size_t start = 0;
  while (start < listing.size()) {
    const auto nl = listing.find('\n', start);
    std::string_view line =
        listing.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? listing.size() : nl + 1;
    line = text::utf8::trim(line);
    if (line.starts_with("Available devices:")) {
      in_section = true;
      continue;
    }
    // Text before the heading may hold ": " as well and must not be taken for a device.
    if (!in_section || line.empty()) continue;
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, colon);
    const std::string_view tail = line.substr(colon + 2);
    // An id is a single word, so a line such as "load time: 5 ms" drops out here. The three
    // prefixes leave out entries that are not a GPU of this machine.
    if (id.find(' ') != std::string_view::npos || id.starts_with("BLAS") || id.starts_with("CPU") ||
        id.starts_with("RPC"))
      continue;
    GpuDevice device;
    device.id = std::string(id);
    std::string_view memory;
    // The blank before the bracket matters: "Card(TM) 5 (8192 MiB" keeps its "(TM)" and is cut
    // only where the memory begins.
    if (const auto paren = tail.find(" ("); paren != std::string_view::npos) {
      device.name = std::string(text::utf8::trim(tail.substr(0, paren)));
      memory = tail.substr(paren + 2);
    } else {
      device.name = std::string(text::utf8::trim(tail));
    }
    std::istringstream words{std::string(memory)};
    std::string first;
    // Memory that is missing or doesn't start with a plain number counts as 0; the device is still
    // listed.
    if (words >> first) device.total_mib = parse_u64(first).value_or(0);
    out.push_back(std::move(device));
  }
  return out;
}

// Prefers a device whose name suggests a discrete card and falls back to the first one listed;
// memory size plays no part. The result points into `devices`, so it holds only while that vector
// lives unchanged. An empty list gives null.
const GpuDevice* pick_gpu_device(const std::vector<GpuDevice>& devices) {
  static constexpr std::string_view kKeywords[] = {"nvidia",    "geforce",    "rtx",     "gtx",      "quadro",
                                                   "radeon rx", "radeon pro", "arc(tm)", "intel arc"};
  if (devices.empty()) return nullptr;
  // Devices form the outer loop, so with several matches the order of the listing decides, not the
  // order of the keywords.
  for (const auto& d : devices) {
    std::string lower = d.name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto k : kKeywords)
      if (lower.find(k) != std::string::npos) return &d;
  }
  return &devices.front();
}

// The id's prefix names the kind: "Vulkan0" gives "vulkan", "MTL0" gives "metal" and an unknown
// prefix gives "gpu". Without a GPU the Accelerator keeps its default values.
Accelerator parse_gpu_backend(const std::optional<GpuDevice>& gpu) {
  Accelerator a;
  if (!gpu) return a;
  a.kind = gpu->id.starts_with("MTL") ? "metal" : gpu->id.starts_with("Vulkan") ? "vulkan" : "gpu";
  a.device = gpu->name;
  return a;
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed before the return, so the port is not reserved;
// spawn_llama_server checks who listens on it later.
runtime::Result<uint16_t> pick_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::Err(std::string("bind: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return runtime::Err(std::string("bind: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return runtime::Err(std::string("local_addr: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Without a device id the server gets "--device none" and keeps the model off the GPU. The API key
// is not among the arguments, since other users can read a process's command line; it travels in
// the environment.
std::vector<std::string> llama_server_args(const fs::path& model, uint16_t port,
                                           const std::optional<std::string>& device_id) {
  return {"-m",    model.string(), "--host", "127.0.0.1", "--port", std::to_string(port),
          "-c",    "40960",        "-np",    "1",         "-cram",  "0",
          "--no-webui", "-rea",    "off",    "--offline", "--sleep-idle-seconds", "900",
          "--device", device_id.value_or("none")};
}

std::string new_api_key() { return platform::random_uuid_hex(); }

// Joins the newest kQuotedOutputLines lines, oldest first, for an error message. The lock is
// needed because the output callbacks may append at the same time.
std::string recent_server_output(const std::shared_ptr<OutputBuffer>& output) {
  if (!output) return {};
  std::lock_guard lock(output->mutex);
  const auto& lines = output->lines;
  // The comparison comes first because the sizes are unsigned: subtracting from a shorter buffer
  // would wrap round to a huge index.
  const std::size_t first = lines.size() > kQuotedOutputLines ? lines.size() - kQuotedOutputLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += " | ";
    out += lines[i];
  }
  return out;
}

int server_line_level(std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string first, second;
  words >> first >> second;
  // The level letter is expected as the second word, after a time stamp: "0.01 W text" is a
  // warning. This test comes first, so an error line that mentions "loading model" stays a
  // warning.
  if (second == "E" || second == "W") return static_cast<int>(logging::Level::Warn);
  for (std::string_view k : {"print_timing", "offloaded", "using device", "listening on", "loading model"})
    if (line.find(k) != std::string_view::npos) return static_cast<int>(logging::Level::Info);
  return static_cast<int>(logging::Level::Debug);
}

void forward_server_line(std::string_view raw, const std::shared_ptr<OutputBuffer>& output) {
  // The trimming below decodes whole characters from the end, so the line is made valid UTF-8
  // first.
  std::string line = text::utf8::lossy(raw);
  while (!line.empty()) {
    std::size_t i = line.size() - 1;
    // Cut trailing white space (ASCII and the multi-byte kinds alike).
    std::size_t start = i;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    // `start` is now at the first byte of the last character. For the wide blank U+3000 (E3 80 80)
    // it went back two bytes, so the erase removes all three.
    std::size_t pos = start;
    const char32_t cp = text::utf8::decode(line, pos);
    if (!text::utf8::is_white_space(cp)) break;
    line.erase(start);
  }
  if (line.empty()) return;
  const auto level = static_cast<logging::Level>(server_line_level(line));
  if (logging::enabled(level, kTarget)) logging::write(level, kTarget, "[llama-server] " + line);
  // The buffer takes each non-blank line whatever its log level, so a failed start can quote lines
  // that the log leaves out.
  if (!output) return;
  std::lock_guard lock(output->mutex);
  while (output->lines.size() >= kOutputLines) output->lines.pop_front();
  output->lines.push_back(std::move(line));
}

std::string exit_status_text(const platform::ExitStatus& status) {
  // A signal by name and meaning, as every child's end is told.
  if (status.signalled()) return status.describe();
  // A negative code is shown as its 32-bit pattern: -1 reads 0xffffffff.
  if (status.code < 0) return fmt::format("exit code: 0x{:x}", static_cast<uint32_t>(status.code));
  return fmt::format("exit code: {}", status.code);
}

std::optional<fs::path> llama_server_pid_file(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  // Without a data folder there is no pid file, and both the record and the leftover clean-up are
  // skipped.
  if (!dir) return std::nullopt;
  return *dir / "llama-server.pid";
}

// Writes the pid and, on a second line, the process's start time, as in "1234\n567890". Failures
// are ignored: the server runs all the same, but a later run may not recognise it.
void write_pid_file(const fs::path& file, pid_t pid) {
  std::string text = std::to_string(pid);
  if (auto start = process_start_time(pid)) text += "\n" + std::to_string(*start);
  (void)platform::make_folders(file.parent_path());
  (void)platform::replace_file_atomically(file, text);
}

bool pid_file_names_our_server(std::string_view text, pid_t* pid_out) {
  const auto nl = text.find('\n');
  const auto pid = parse_u64(text::utf8::trim(text.substr(0, nl)));
  // 0 and numbers beyond a 32-bit pid are refused, because kill reads zero and negative values as
  // process groups, zero being the caller's own.
  if (!pid || *pid == 0 || *pid > 0x7fffffffULL) return false;
  *pid_out = static_cast<pid_t>(*pid);
  // Without the start time we cannot tell our server from another process
  // that got the id since: leave it alone.
  if (nl == std::string_view::npos) return false;
  const auto recorded = parse_u64(text::utf8::trim(text.substr(nl + 1)));
  const auto actual = process_start_time(*pid_out);
  // A process that got the same pid later has another start time, so a mismatch means our server
  // is gone. A start time that can't be read counts as a mismatch.
  if (!recorded || !actual || *recorded != *actual) return false;
  std::string name = process_name(*pid_out);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name == kProgram;
}

void kill_leftover_llama_server_at(const std::optional<fs::path>& pid_file) {
  if (!pid_file) return;
  // Two numbers and a line feed; a FIFO or a device in its place is kept
  // aside, never waited on.
  const auto read = platform::read_state_file(*pid_file, 4096, kTarget);
  if (!read.text) return;
  const std::string& text = *read.text;
  const auto first = text.substr(0, text.find('\n'));
  if (!parse_u64(text::utf8::trim(first))) return;  // not a number: leave the file
  pid_t pid = 0;
  // `pid` is filled in even when the check fails, so it may be used only inside this branch.
  if (pid_file_names_our_server(text, &pid)) {
    logging::info(kTarget, "[llama-server] killing leftover server pid {}", pid);
    // Our servers lead their own process group: end it with its children.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    else ::kill(pid, SIGKILL);
  }
  std::error_code ec;
  // A record that starts with a number is removed whether or not anything was killed, as it names
  // no running server of ours any more.
  fs::remove(*pid_file, ec);
}

void kill_leftover_llama_server_once(const std::optional<fs::path>& pid_file) {
  // The first call in the process does the work, even if it has no file to look at; later ones
  // return at once. Without this, a call after a start would find this run's own server in the
  // file and kill it.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  kill_leftover_llama_server_at(pid_file);
}

void kill_leftover_llama_server(const shell::App& app) { kill_leftover_llama_server_once(llama_server_pid_file(app)); }

// Blocks the calling thread until the server is ready, has exited or has run out of time. On
// success the caller owns the child through the returned LlamaServer; the failures after the spawn
// either kill the child's tree or find it already ended.
runtime::Result<LlamaServer> spawn_llama_server(const fs::path& program, const fs::path& model,
                                                const std::optional<fs::path>& pid_file,
                                                const DeviceSelection& selection) {
  auto port = pick_free_port();
  if (!port) return runtime::Err(port.error());
  LlamaServer server;
  server.api_key = new_api_key();
  server.model_path = model;
  server.accelerator = parse_gpu_backend(selection.gpu);
  server.output = std::make_shared<OutputBuffer>();

  std::vector<std::string> argv{program.string()};
  const auto args = llama_server_args(model, *port, selection.gpu ? std::optional(selection.gpu->id) : std::nullopt);
  argv.insert(argv.end(), args.begin(), args.end());

  platform::SpawnOptions opts;
  opts.search_path = false;
  opts.working_dir = program.parent_path().string();
  opts.library_folders = llama_library_folders(program);
  // Settings inherited from the app's own environment must not reach the child: it has to use the
  // key made above, and a backend library only if the selection names one.
  opts.unset_env = {"GGML_BACKEND_PATH", "LLAMA_API_KEY", "LLAMA_ARG_API_KEY_FILE"};
  opts.set_env = {{"LLAMA_API_KEY", server.api_key}};
  if (selection.gpu && selection.backend_library)
    opts.set_env.emplace_back("GGML_BACKEND_PATH", selection.backend_library->string());
  opts.capture_limit = 0;
  // The callbacks hold their own share of the buffer, so it outlives `server` if lines still
  // arrive after a failed start.
  auto output = server.output;
  opts.on_stdout_line = [output](std::string_view line) { forward_server_line(line, output); };
  opts.on_stderr_line = [output](std::string_view line) { forward_server_line(line, output); };

  logging::info(kTarget, "[llama-server] starting on {} with {} (port {})", server.accelerator.describe(),
                text::utf8::lossy(model.string()), *port);
  const auto started = std::chrono::steady_clock::now();
  auto child = platform::Process::spawn(argv, opts);
  if (!child) return runtime::Err("spawn llama-server: " + platform::start_failure_reason(child.error(), program.string()));
  server.child = std::make_unique<platform::Process>(std::move(*child));
  // Recorded before the wait, which can last minutes: if the app dies while the model loads, the
  // next run can still find the child.
  if (pid_file) write_pid_file(*pid_file, server.child->pid());

  server.base_url = fmt::format("http://127.0.0.1:{}", *port);
  const std::string health = server.base_url + "/health";
  const auto limit = ready_timeout();
  const auto wait_start = std::chrono::steady_clock::now();
  for (;;) {
    // Checked first in each pass, so a child that fails early is reported at once with its output
    // and not after the full time limit.
    if (auto status = server.child->try_wait()) {
      return runtime::Err(fmt::format("llama-server exited during startup ({}): {}", exit_status_text(*status),
                                      recent_server_output(server.output)));
    }
    // The port was free when it was picked, but another user may have taken
    // it before the child could: the key and the user's prompts go only to a
    // listener of this user's, which the child is. (The client checks each
    // connection too; this names the cause.)
    const auto owner = platform::loopback_listener_owner(AF_INET, *port);
    // An owner that is neither of these nor Own falls through to the sleep, and the port is looked
    // at again.
    if (owner == platform::LoopbackOwner::Other || owner == platform::LoopbackOwner::Unknown) {
      server.child->kill_tree();
      return runtime::Err(owner == platform::LoopbackOwner::Other
                              ? fmt::format("llama-server's port {} is held by another user", *port)
                              : fmt::format("cannot tell who holds llama-server's port {}", *port));
    }
    // The order of the two tests counts: the health request goes out only once the listener is
    // known to be this user's.
    if (owner == platform::LoopbackOwner::Own && loopback_get_ok(health, 2s)) break;
    // Tested after the health request, so the wait can overrun a little: with 300s, a pass that
    // ends at 299.9s is followed by the 300ms sleep and a request of up to 2s.
    if (std::chrono::steady_clock::now() - wait_start > limit) {
      server.child->kill_tree();
      return runtime::Err(fmt::format("llama-server not ready after {}s: {}",
                                      std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                                      recent_server_output(server.output)));
    }
    std::this_thread::sleep_for(300ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logging::info(kTarget, "[llama-server] ready in {:.1f}s on {}", secs, server.accelerator.describe());
  return server;
}

// The slot is never deleted, so code that runs while the process exits can still lock its mutex.
ServerSlot& llama_server_slot() {
  static ServerSlot* slot = new ServerSlot();  // lives until the process ends
  return *slot;
}

void stop_llama_server() {
  auto& slot = llama_server_slot();
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  // Doesn't wait for the slot: while another thread holds the mutex, this returns and the server
  // keeps running.
  if (!lock.owns_lock()) return;
  std::optional<LlamaServer> server = std::move(slot.server);
  // Moving out of an optional leaves it engaged, so without the reset the slot would still seem to
  // hold a server.
  slot.server.reset();
  if (!server) return;
  logging::info(kTarget, "[llama-server] stopping");
  // Runs with the slot still locked, so whoever locks it next finds it empty and the old server
  // already told to end.
  if (server->child) server->child->kill_tree();
}

}  // namespace app_core::llm

/*
 * Runs the speech worker as a child process and talks to it over pipes. `start` spawns it and
 * writes the configuration as one JSON line; from then on `send` writes requests to its stdin
 * while the stdout callback queues its prefixed answers, which `next_answer` takes out in order.
 * The mutex in `Impl` guards the queue and the last stderr line, which the callbacks share with
 * the waiting job. `acquire` and `release` wrap this in a process-wide list of idle workers. A job
 * acquires, pairs its sends with receives, then releases; a worker with an error or an unanswered
 * request is not kept.
 */
#include "app_core/stt/worker_client.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/core.h>
#include <iterator>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace app_core::stt {

namespace {

constexpr std::string_view kAnswerPrefix = "@velm ";

// Reads a positive number of seconds, fractions allowed: "1.5" gives 1500 ms. The whole text must
// be a number, so "10s" falls back, as do an empty value, zero and negatives. The test is written
// `!(secs > 0)` because a NaN fails every comparison and so falls back too.
std::chrono::milliseconds env_seconds(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double secs = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(secs > 0)) return fallback;
  return std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

// Where the dependency set-up unpacks the speech library.
std::filesystem::path deps_cache_library_dir() {
  auto base = platform::dependency_dir();
  if (!base) return {};
  return *base / "sherpa-onnx-linux-x64-1.13.8";
}

// Follows the Linux link to the running binary, so the result depends neither on the current
// directory nor on how the program was called. If the link can't be read the path is empty.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

constexpr std::string_view kTarget = "app_core::stt";
constexpr std::size_t kPipeBytes = 1u << 20;
constexpr std::size_t kRequestLineBytes = 64;

// What makes two jobs' workers interchangeable: the program, the whole
// configuration and, for every text in it that names a file, that file's
// identity, so a model replaced on disk gets a new worker.
std::string pool_key(const WorkerSettings& settings, const nlohmann::json& config) {
  // The JSON library keeps object keys sorted by default, so the order in which a configuration
  // was filled in does not change this text.
  std::string key = settings.resolved_program().string() + "\n" + config.dump() + "\n";
  // Walks nested objects and arrays with its own stack instead of recursion. The pointers refer
  // into `config`, which must stay unchanged during the walk.
  std::vector<const nlohmann::json*> pending{&config};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_structured()) {
      for (const auto& item : *value) pending.push_back(&item);
      continue;
    }
    if (!value->is_string()) continue;
    struct stat st {};
    const std::string& text = value->get_ref<const std::string&>();
    // Only absolute paths are looked up. A text that names no existing file adds nothing here,
    // though it still counts through the dump above.
    if (text.empty() || text.front() != '/' || ::stat(text.c_str(), &st) != 0) continue;
    key += fmt::format("{}:{}:{}:{}.{}\n", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return key;
}

}  // namespace

WorkerSettings WorkerSettings::from_environment() {
  WorkerSettings s;
  if (const char* p = std::getenv("VELMORA_SHERPA_WORKER"); p && *p) s.program = p;
  s.load_timeout = env_seconds("VELMORA_STT_LOAD_TIMEOUT_SECS", s.load_timeout);
  s.request_timeout = env_seconds("VELMORA_STT_DECODE_TIMEOUT_SECS", s.request_timeout);
  return s;
}

std::filesystem::path WorkerSettings::resolved_program() const {
  if (!program.empty()) return program;
  return executable_dir() / "velm-sherpa-worker";
}

struct WorkerClient::Impl {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> answers;
  std::string last_stderr;
  // Declared after the mutex, the condition and the queue, so it is destroyed before them; the
  // output callbacks use those members.
  std::optional<platform::Process> process;
  WorkerSettings settings;
  nlohmann::json ready_answer;
  std::string pool_key;          // the configuration and its model files; empty: never kept
  std::size_t pipe_bytes = 0;    // the size of the worker's stdin pipe
  std::size_t outstanding = 0;   // requests sent and not yet answered
  bool clean = true;             // every answer so far came, none was an error
  bool reused = false;           // kept from an earlier job

  // The next answer, or an error when the worker ends, the wait times out or
  // `cancelled` says so.
  runtime::Result<nlohmann::json> next_answer(std::chrono::milliseconds timeout,
                                              const std::function<bool()>& cancelled = {}) {
    // The deadline is fixed once on the steady clock, so changes of the system time don't move it.
    // Each turn of the loop asks for cancellation, waits up to 100 ms for an answer, then looks at
    // the process and last at the deadline. An answer that has arrived therefore wins over both an
    // exit and a time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Called without the mutex held, so a slow callback does not hold up the output callbacks.
      if (cancelled && cancelled()) {
        process->kill_tree();
        return runtime::Err("cancelled");
      }
      {
        std::unique_lock lock(mutex);
        ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return !answers.empty(); });
        if (!answers.empty()) {
          std::string line = std::move(answers.front());
          answers.pop_front();
          // With exceptions switched off, bad JSON comes back as a discarded value, which the next
          // line turns into an error.
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_discarded() || !j.is_object()) return runtime::Err("Speech recognizer sent a malformed answer");
          if (auto e = j.find("error"); e != j.end() && e->is_string()) return runtime::Err(e->get<std::string>());
          return j;
        }
      }
      if (auto status = process->try_wait()) {
        // Answers written just before the exit arrive with the drained output.
        std::lock_guard lock(mutex);
        // The worker has ended but an answer came in since the wait: go round again and deliver it
        // before reporting the end.
        if (!answers.empty()) continue;
        std::string detail = status->describe();
        if (!last_stderr.empty()) detail += ": " + last_stderr;
        return runtime::Err("Speech recognizer stopped unexpectedly (" + detail + ")");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // Without the kill a late answer could still be queued and be taken for the answer to the
        // next request. The message counts whole seconds, so 1500 ms reads as "1s".
        process->kill_tree();
        return runtime::Err("Speech recognizer timed out after " +
                            std::to_string(timeout.count() / 1000) + "s");
      }
    }
  }
};

WorkerClient::WorkerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sends the quit line and closes stdin, then waits up to 5 s before killing. Because that wait
// blocks the caller, the pool code calls `kill` on a worker before dropping it.
WorkerClient::~WorkerClient() {
  if (!impl_ || !impl_->process) return;
  impl_->process->write_stdin("quit\n");
  impl_->process->close_stdin();
  if (!impl_->process->wait_for(std::chrono::seconds(5))) impl_->process->kill_tree();
}

runtime::Result<std::unique_ptr<WorkerClient>> WorkerClient::start(const WorkerSettings& settings,
                                                                   const nlohmann::json& config,
                                                                   const std::function<bool()>& cancelled) {
  const auto program = settings.resolved_program();
  if (::access(program.c_str(), X_OK) != 0)
    return runtime::Err("Speech recognizer not found: " + program.string());
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  // The callbacks keep this plain pointer. It stays valid when `impl` moves into the client below,
  // since only the owning pointer moves and the object stays where it is.
  Impl* raw = impl.get();
  platform::SpawnOptions opts;
  opts.search_path = false;
  opts.stdin_mode = platform::StdinMode::Pipe;
  opts.capture_limit = 0;
  // The library is found beside the worker first, then in the dependency
  // cache of this user (the worker's own search path names the build's);
  // each folder is checked at the start, like the worker.
  opts.library_folders = {program.parent_path().string()};
  if (auto cache = deps_cache_library_dir(); !cache.empty()) opts.library_folders.push_back(cache.string());
  opts.on_stdout_line = [raw](std::string_view line) {
    // Other output on stdout is dropped, so a stray print can't pass for an answer. The line
    // `@velm {"text":"a"}` is queued as `{"text":"a"}`.
    if (line.substr(0, kAnswerPrefix.size()) != kAnswerPrefix) return;
    {
      std::lock_guard lock(raw->mutex);
      raw->answers.emplace_back(line.substr(kAnswerPrefix.size()));
    }
    raw->ready.notify_all();
  };
  opts.on_stderr_line = [raw](std::string_view line) {
    if (line.empty()) return;
    std::lock_guard lock(raw->mutex);
    // Each non-empty line replaces the one before, cut to 500 bytes; `next_answer` adds it to the
    // message when the worker stops.
    raw->last_stderr.assign(line.substr(0, 500));
  };
  auto child = platform::Process::spawn({program.string()}, opts);
  if (!child) return runtime::Err(child.error());
  impl->process.emplace(std::move(*child));
  // From here the client owns the process, so every early return below also ends the worker
  // through the destructor.
  std::unique_ptr<WorkerClient> client(new WorkerClient(std::move(impl)));
  // A failed write means the worker stopped reading. Its own error or exit message explains more,
  // so that is awaited for a short time and preferred to the general text.
  if (!client->impl_->process->write_stdin(config.dump() + "\n")) {
    auto answer = client->impl_->next_answer(std::chrono::seconds(5));
    return runtime::Err(answer ? std::string("Speech recognizer closed its input") : answer.error());
  }
  auto answer = client->impl_->next_answer(settings.load_timeout, cancelled);
  if (!answer) return runtime::Err(answer.error());
  client->impl_->ready_answer = std::move(*answer);
  // Room for a typical region beside the one being decoded.
  client->impl_->pipe_bytes = client->impl_->process->grow_stdin_pipe(kPipeBytes);
  return client;
}

const nlohmann::json& WorkerClient::ready_answer() const { return impl_->ready_answer; }

// Must not be used while earlier sends are unanswered: `receive` takes the oldest answer, which
// would belong to one of them.
runtime::Result<nlohmann::json> WorkerClient::request(const std::string& verb, const float* samples,
                                                      std::size_t count) {
  if (auto sent = send(verb, samples, count); !sent) return runtime::Err(sent.error());
  return receive();
}

// Writes a text line and then the samples as raw floats in memory order: 16000 samples make a
// header ending in "16000" and 64000 bytes. A count of zero sends the header alone. The request
// counts as outstanding only once all of it is written.
runtime::Result<void> WorkerClient::send(const std::string& verb, const float* samples, std::size_t count) {
  std::string header = verb + " " + std::to_string(count) + "\n";
  bool written = impl_->process->write_stdin(header) &&
                 (count == 0 || impl_->process->write_stdin(std::string_view(reinterpret_cast<const char*>(samples),
                                                              count * sizeof(float))));
  if (!written) {
    impl_->clean = false;
    // The worker's last words say why it stopped reading.
    auto answer = impl_->next_answer(std::chrono::seconds(5));
    if (!answer) return runtime::Err(answer.error());
    return runtime::Err("Speech recognizer closed its input");
  }
  ++impl_->outstanding;
  return {};
}

runtime::Result<nlohmann::json> WorkerClient::receive(const std::function<bool()>& cancelled) {
  auto answer = impl_->next_answer(impl_->settings.request_timeout, cancelled);
  // An error answer settles its request too, so the count drops either way; `clean` is what keeps
  // such a worker out of the pool.
  if (impl_->outstanding > 0) --impl_->outstanding;
  if (!answer) impl_->clean = false;
  return answer;
}

bool WorkerClient::fits_ahead(std::size_t count) const {
  // With a pipe of 1048576 bytes, 64 of them set aside for the header line, up to 262128 samples
  // fit. While `pipe_bytes` is still 0 even an empty request is refused.
  return count * sizeof(float) + kRequestLineBytes <= impl_->pipe_bytes;
}

bool WorkerClient::reused() const { return impl_->reused; }

void WorkerClient::kill() {
  impl_->clean = false;
  impl_->process->kill_tree();
}

namespace {

// Idle workers, oldest first; each with the generation its expiry timer
// looks for. Never destroyed: at exit the workers die with the program.
struct IdleWorkers {
  std::mutex mutex;
  std::uint64_t next_generation = 1;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<WorkerClient>>> idle;
};

IdleWorkers& idle_workers() {
  static auto* workers = new IdleWorkers();
  return *workers;
}

}  // namespace

runtime::Result<std::unique_ptr<WorkerClient>> WorkerClient::acquire(const WorkerSettings& settings,
                                                                     const nlohmann::json& config,
                                                                     const std::function<bool()>& cancelled) {
  // Taken before the worker loads anything. If a model file is replaced during the load, the
  // worker stays filed under the old identity and later jobs won't match it.
  const std::string key = pool_key(settings, config);
  std::unique_ptr<WorkerClient> found;
  {
    auto& pool = idle_workers();
    std::lock_guard lock(pool.mutex);
    // Searches from the newest end. The match leaves the list under the lock, so two jobs can't
    // get the same worker.
    for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
      if (it->second->impl_->pool_key != key) continue;
      found = std::move(it->second);
      // `base()` of a reverse iterator points one element further on, so stepping once first makes
      // it name the element just found.
      pool.idle.erase(std::next(it).base());
      break;
    }
  }
  // A worker that ended while it waited is no use.
  if (found && !found->impl_->process->exited()) {
    logging::info(kTarget, "[STT] Reusing the speech recognizer process started for an earlier job");
    found->impl_->reused = true;
    return found;
  }
  if (found) found->kill();
  auto started = start(settings, config, cancelled);
  if (started) (*started)->impl_->pool_key = key;
  return started;
}

void WorkerClient::release(std::unique_ptr<WorkerClient> client) {
  // Returning here destroys `client`, whose destructor ends the worker. An empty key marks a
  // worker that came from `start` directly.
  if (!client || client->impl_->pool_key.empty() || !client->impl_->clean || client->impl_->outstanding != 0 ||
      client->impl_->process->exited())
    return;
  std::vector<std::unique_ptr<WorkerClient>> evicted;
  std::uint64_t generation = 0;
  {
    auto& pool = idle_workers();
    std::lock_guard lock(pool.mutex);
    // Every release takes a new number. A worker released as 7, reused and released again as 8 is
    // not touched by the first timer, which looks for 7 and finds nothing.
    generation = pool.next_generation++;
    pool.idle.emplace_back(generation, std::move(client));
    while (pool.idle.size() > kIdleWorkers) {
      // Victims are moved out here and killed after the lock is gone, so other jobs don't wait for
      // it. With two idle workers, 5 and 6, adding 7 pushes out 5.
      evicted.push_back(std::move(pool.idle.front().second));
      pool.idle.erase(pool.idle.begin());
    }
  }
  for (auto& w : evicted) w->kill();
  runtime::shared().run_after(kIdleLifetime, [generation] {
    std::unique_ptr<WorkerClient> expired;
    {
      auto& pool = idle_workers();
      std::lock_guard lock(pool.mutex);
      auto it = std::find_if(pool.idle.begin(), pool.idle.end(), [&](const auto& e) { return e.first == generation; });
      if (it == pool.idle.end()) return;
      expired = std::move(it->second);
      pool.idle.erase(it);
    }
    expired->kill();  // idle: nothing is lost, and nothing here may wait for it
  });
}

// Swapping empties the list in one step and leaves the killing outside the lock. Workers in use by
// a job are not in the list and carry on; expiry timers for the ended ones find nothing.
void WorkerClient::forget_idle() {
  std::vector<std::pair<std::uint64_t, std::unique_ptr<WorkerClient>>> all;
  {
    auto& pool = idle_workers();
    std::lock_guard lock(pool.mutex);
    all.swap(pool.idle);
  }
  for (auto& [generation, w] : all) w->kill();
}

}  // namespace app_core::stt

#include "app_core/stt/worker_client.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/process.h"
#include "runtime/log.h"

namespace app_core::stt {

namespace {

constexpr std::string_view kAnswerPrefix = "@velm ";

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
  std::filesystem::path base;
  if (const char* d = std::getenv("VELMORA_DEPS_DIR"); d && *d) base = d;
  else if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) base = std::filesystem::path(c) / "velmora-deps";
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::filesystem::path(h) / ".cache" / "velmora-deps";
  if (base.empty()) return {};
  return base / "sherpa-onnx-linux-x64-1.13.8";
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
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
  std::optional<platform::Process> process;
  WorkerSettings settings;
  nlohmann::json ready_answer;

  // The next answer, or an error when the worker ends or the wait times out.
  runtime::Result<nlohmann::json> next_answer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return !answers.empty(); });
        if (!answers.empty()) {
          std::string line = std::move(answers.front());
          answers.pop_front();
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_discarded() || !j.is_object()) return runtime::Err("Speech recognizer sent a malformed answer");
          if (auto e = j.find("error"); e != j.end() && e->is_string()) return runtime::Err(e->get<std::string>());
          return j;
        }
      }
      if (auto status = process->try_wait()) {
        // Answers written just before the exit arrive with the drained output.
        std::lock_guard lock(mutex);
        if (!answers.empty()) continue;
        std::string detail = status->describe();
        if (!last_stderr.empty()) detail += ": " + last_stderr;
        return runtime::Err("Speech recognizer stopped unexpectedly (" + detail + ")");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        process->kill_tree();
        return runtime::Err("Speech recognizer timed out after " +
                            std::to_string(timeout.count() / 1000) + "s");
      }
    }
  }
};

WorkerClient::WorkerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WorkerClient::~WorkerClient() {
  if (!impl_ || !impl_->process) return;
  impl_->process->write_stdin("quit\n");
  impl_->process->close_stdin();
  if (!impl_->process->wait_for(std::chrono::seconds(5))) impl_->process->kill_tree();
}

runtime::Result<std::unique_ptr<WorkerClient>> WorkerClient::start(const WorkerSettings& settings,
                                                                   const nlohmann::json& config) {
  const auto program = settings.resolved_program();
  if (::access(program.c_str(), X_OK) != 0)
    return runtime::Err("Speech recognizer not found: " + program.string());
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  Impl* raw = impl.get();
  platform::SpawnOptions opts;
  opts.search_path = false;
  opts.stdin_mode = platform::StdinMode::Pipe;
  opts.capture_limit = 0;
  // The library is found beside the worker first, then in the dependency
  // cache of this user (the worker's own search path names the build's).
  std::string libs = program.parent_path().string();
  if (auto cache = deps_cache_library_dir(); !cache.empty()) libs += ":" + cache.string();
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) libs += std::string(":") + old;
  opts.set_env.emplace_back("LD_LIBRARY_PATH", libs);
  opts.on_stdout_line = [raw](std::string_view line) {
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
    raw->last_stderr.assign(line.substr(0, 500));
  };
  auto child = platform::Process::spawn({program.string()}, opts);
  if (!child) return runtime::Err(child.error());
  impl->process.emplace(std::move(*child));
  std::unique_ptr<WorkerClient> client(new WorkerClient(std::move(impl)));
  if (!client->impl_->process->write_stdin(config.dump() + "\n")) {
    auto answer = client->impl_->next_answer(std::chrono::seconds(5));
    return runtime::Err(answer ? std::string("Speech recognizer closed its input") : answer.error());
  }
  auto answer = client->impl_->next_answer(settings.load_timeout);
  if (!answer) return runtime::Err(answer.error());
  client->impl_->ready_answer = std::move(*answer);
  return client;
}

const nlohmann::json& WorkerClient::ready_answer() const { return impl_->ready_answer; }

runtime::Result<nlohmann::json> WorkerClient::request(const std::string& verb, const float* samples,
                                                      std::size_t count) {
  std::string header = verb + " " + std::to_string(count) + "\n";
  bool written = impl_->process->write_stdin(header) &&
                 (count == 0 || impl_->process->write_stdin(std::string_view(reinterpret_cast<const char*>(samples),
                                                              count * sizeof(float))));
  if (!written) {
    auto answer = impl_->next_answer(std::chrono::seconds(5));
    if (!answer) return answer;
    return runtime::Err("Speech recognizer closed its input");
  }
  return impl_->next_answer(impl_->settings.request_timeout);
}

}  // namespace app_core::stt

// Dispatch round trips through the invoke harness: a small synchronous
// command per line, against `cat` echoing the same lines through the same
// pipes. Both are long-lived children; each iteration writes a batch of
// requests and waits for every reply line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

namespace {

constexpr int kBatch = 1000;

class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    platform::SpawnOptions o;
    o.stdin_mode = platform::StdinMode::Pipe;
    o.capture_limit = 0;
    o.set_env = {{"HOME", home_}};
    o.on_stdout_line = [this](std::string_view line) {
      if (line.rfind("{\"event\"", 0) == 0) return;
      std::lock_guard lock(mutex_);
      ++lines_;
      cv_.notify_all();
    };
    auto child = platform::Process::spawn(argv, o);
    if (!child) std::abort();
    child_.emplace(std::move(*child));
  }
  ~LineChild() {
    child_->close_stdin();
    child_->wait_for(std::chrono::seconds(10));
    std::filesystem::remove_all(home_);
  }
  void round_trip(const std::string& batch, int expected) {
    long target;
    {
      std::lock_guard lock(mutex_);
      target = lines_ + expected;
    }
    child_->write_stdin(batch);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return lines_ >= target; });
  }

 private:
  std::string home_ = [] {
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::optional<platform::Process> child_;
  std::mutex mutex_;
  std::condition_variable cv_;
  long lines_ = 0;
};

std::string batch() {
  std::string out;
  for (int i = 0; i < kBatch; ++i) out += R"({"command":"scap_get_status","args":{}})" "\n";
  return out;
}

void BM_InvokeAgainstEcho(benchmark::State& state) {
  LineChild invoke({INVOKE_EXE});
  LineChild echo({"cat"});
  const std::string requests = batch();
  invoke.round_trip(requests, kBatch);  // warm up: setup step, first allocations
  double invoke_s = 0, echo_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    invoke.round_trip(requests, kBatch);
    auto t1 = std::chrono::steady_clock::now();
    echo.round_trip(requests, kBatch);
    auto t2 = std::chrono::steady_clock::now();
    invoke_s += std::chrono::duration<double>(t1 - t0).count();
    echo_s += std::chrono::duration<double>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["invoke_per_s"] = n / invoke_s;
  state.counters["echo_per_s"] = n / echo_s;
  state.counters["ratio"] = invoke_s / echo_s;  // time per command, ours over the echo's
}
BENCHMARK(BM_InvokeAgainstEcho)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

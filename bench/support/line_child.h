// A long-lived child that answers one line per request (the invoke harness,
// `cat`), with a temporary home; `round_trip` writes a batch and waits for
// that many reply lines (a child that ends first ends the benchmark). Lines
// that are events (`{"event"...`) are not replies. `round_trip_kept` also
// answers the batch's reply lines, for a check of their contents outside the
// timing. Link `platform` beside `bench_support`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace bench_support {

class LineChild {
 public:
  LineChild(std::vector<std::string> argv, const std::filesystem::path& home) {
    platform::SpawnOptions o;
    o.stdin_mode = platform::StdinMode::Pipe;
    o.capture_limit = 0;
    o.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
    o.set_env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}};
    o.on_stdout_line = [this](std::string_view line) {
      if (line.rfind("{\"event\"", 0) == 0) return;
      std::lock_guard lock(mutex_);
      ++lines_;
      if (keep_) kept_.emplace_back(line);
      cv_.notify_all();
    };
    auto child = platform::Process::spawn(argv, o);
    if (!child) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), child.error().c_str());
      std::exit(1);
    }
    child_.emplace(std::move(*child));
  }
  ~LineChild() {
    child_->close_stdin();
    child_->wait_for(std::chrono::seconds(10));
  }
  void round_trip(const std::string& batch, long expected) {
    long target;
    {
      std::lock_guard lock(mutex_);
      target = lines_ + expected;
    }
    child_->write_stdin(batch);
    std::unique_lock lock(mutex_);
    // A child that ended before all its replies came would leave this wait
    // without an end: that ends the benchmark instead.
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return lines_ >= target; })) {
      if (!child_->exited()) continue;
      lock.unlock();
      child_->wait_for(std::chrono::seconds(10));  // its last lines delivered
      lock.lock();
      if (lines_ >= target) return;
      const long got = lines_ - (target - expected);
      lock.unlock();
      std::fprintf(stderr, "the child ended after %ld of %ld replies\n", got, expected);
      std::exit(1);
    }
  }
  std::vector<std::string> round_trip_kept(const std::string& batch, long expected) {
    {
      std::lock_guard lock(mutex_);
      keep_ = true;
      kept_.clear();
    }
    round_trip(batch, expected);
    std::lock_guard lock(mutex_);
    keep_ = false;
    return std::move(kept_);
  }

 private:
  std::optional<platform::Process> child_;
  std::mutex mutex_;
  std::condition_variable cv_;
  long lines_ = 0;
  bool keep_ = false;
  std::vector<std::string> kept_;
};

}  // namespace bench_support

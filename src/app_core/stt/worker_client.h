// The application's side of the speech library's worker process
// (velm-sherpa-worker): starting it, handing it audio, reading its answers.
//
// The library runs only in that process, because it ends its process on some
// malformed models instead of reporting an error: here such a model fails
// one job ("Speech recognizer stopped unexpectedly (...)") and the program
// goes on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace app_core::stt {

struct WorkerSettings {
  // VELMORA_SHERPA_WORKER; empty: "velm-sherpa-worker" beside the executable.
  std::filesystem::path program;
  // Loading a model. VELMORA_STT_LOAD_TIMEOUT_SECS
  std::chrono::milliseconds load_timeout{std::chrono::minutes(10)};
  // One request (a region of at most ~28 s, or a whole file for
  // diarisation). VELMORA_STT_DECODE_TIMEOUT_SECS
  std::chrono::milliseconds request_timeout{std::chrono::minutes(30)};

  static WorkerSettings from_environment();
  std::filesystem::path resolved_program() const;
};

class WorkerClient {
 public:
  // Starts the worker and hands it `config`; fails with the worker's own
  // error (e.g. "Failed to create recognizer — check model files") or with
  // why it could not start or stopped. `cancelled` is asked every 100 ms
  // while the model loads (true: the error "cancelled" and the worker's
  // tree is ended at once).
  static runtime::Result<std::unique_ptr<WorkerClient>> start(const WorkerSettings& settings,
                                                              const nlohmann::json& config,
                                                              const std::function<bool()>& cancelled = {});
  ~WorkerClient();  // asks the worker to quit; kills its tree if it lingers

  // Starting a worker loads the library and the model (about 0.1 s with a
  // tiny model, seconds with a large one). A worker whose job ended cleanly
  // is kept idle for `kIdleLifetime` and handed to the next job with the
  // same configuration and the same model files (by device, inode, size and
  // modification time); at most `kIdleWorkers` wait at once.
  static constexpr std::chrono::seconds kIdleLifetime{60};
  static constexpr std::size_t kIdleWorkers = 2;
  // An idle worker for `config`, or a new one (as `start`).
  static runtime::Result<std::unique_ptr<WorkerClient>> acquire(const WorkerSettings& settings,
                                                                const nlohmann::json& config,
                                                                const std::function<bool()>& cancelled = {});
  // Keeps a worker from `acquire` that has answered every request for the
  // next job; any other ends.
  static void release(std::unique_ptr<WorkerClient> client);
  // Ends every idle worker (a model was deleted or replaced).
  static void forget_idle();

  // Sends "<verb> <n>" and the samples; the worker's answer object, or an
  // error (its own "error" text, a time-out, or its unexpected end).
  runtime::Result<nlohmann::json> request(const std::string& verb, const float* samples, std::size_t count);

  // The same in two halves, so the next request can wait in the pipe while
  // the worker works on this one. Answers come in the order of the requests.
  // `send` fails with the reason when the worker no longer reads.
  runtime::Result<void> send(const std::string& verb, const float* samples, std::size_t count);
  // The next answer; `cancelled` is asked every 100 ms while waiting (true:
  // the error "cancelled" and the worker is ended).
  runtime::Result<nlohmann::json> receive(const std::function<bool()>& cancelled = {});
  // Whether a request of `count` samples fits in the pipe beside none other,
  // so sending it while the worker is busy never waits for the worker.
  bool fits_ahead(std::size_t count) const;
  // Ends the worker at once (a cancelled job); it is never kept.
  void kill();
  // Handed out by `acquire` from the idle ones.
  bool reused() const;

  // The worker's answer to its configuration.
  const nlohmann::json& ready_answer() const;

  struct Impl;

 private:
  explicit WorkerClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_core::stt

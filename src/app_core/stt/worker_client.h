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
  // why it could not start or stopped.
  static runtime::Result<std::unique_ptr<WorkerClient>> start(const WorkerSettings& settings,
                                                              const nlohmann::json& config);
  ~WorkerClient();  // asks the worker to quit; kills its tree if it lingers

  // Sends "<verb> <n>" and the samples; the worker's answer object, or an
  // error (its own "error" text, a time-out, or its unexpected end).
  runtime::Result<nlohmann::json> request(const std::string& verb, const float* samples, std::size_t count);
  // The worker's answer to its configuration.
  const nlohmann::json& ready_answer() const;

  struct Impl;

 private:
  explicit WorkerClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_core::stt

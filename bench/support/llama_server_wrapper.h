// llama-server as the local-model benchmarks start it: through a wrapper
// that appends a thread count and a context size to the arguments the
// application starts it with (a later value wins), so the work is equal on
// both sides of a comparison and bounded on a loaded machine. The thread
// count is the in-process engine's (half the processors, 1 to 8); the
// context is the prompt's tokens, as the server counts them, plus the
// reply's plus one (`size_server_context`). Link `app_core_llm`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app_core/llm/llama_supervision.h"
#include "platform/process.h"

namespace bench_support {

// The in-process engine's thread count: half the processors, 1 to 8.
inline int engine_threads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
}

// A program standing in for llama-server that starts `server` with the
// application's arguments, then the engine's threads and the context size
// written in `context_file` (0: the model's own).
inline std::filesystem::path write_server_wrapper(const std::filesystem::path& dir,
                                                  const std::filesystem::path& server,
                                                  const std::filesystem::path& context_file) {
  const auto wrapper = dir / "llama-server";
  const std::string threads = std::to_string(engine_threads());
  std::ofstream(wrapper) << "#!/bin/sh\nexec '" << server.string() << "' \"$@\" -t " << threads << " -tb " << threads
                         << " -c \"$(cat '" << context_file.string() << "')\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  std::ofstream(context_file, std::ios::trunc) << 0;
  return wrapper;
}

// The prompt's token count as llama-server counts it (its chat template
// applied), from a one-token chat; negative when it did not answer.
inline long prompt_tokens(const app_core::llm::LlamaEndpoint& ep, const std::string& user) {
  const nlohmann::json body = {{"messages", {{{"role", "user"}, {"content", user}}}}, {"max_tokens", 1}};
  auto run = platform::run_captured({"curl", "-sf", "-H", "Authorization: Bearer " + ep.api_key, "-H",
                                     "Content-Type: application/json", "-d", body.dump(),
                                     ep.base_url + "/v1/chat/completions"},
                                    {}, std::chrono::seconds(60));
  if (!run || !run->status.success()) return -1;
  const auto answer = nlohmann::json::parse(run->stdout_text, nullptr, false);
  if (!answer.is_object() || !answer.contains("usage")) return -1;
  return answer["usage"].value("prompt_tokens", -1L);
}

// Sizes the wrapper's context as the engine sizes its own: a server with
// the model's full context counts the prompt's tokens, is stopped, and the
// context of prompt + `reply_tokens` + 1 is written for the next start.
// Answers that context, or a negative number when the server failed.
inline long size_server_context(const std::filesystem::path& wrapper, const std::filesystem::path& context_file,
                                const std::filesystem::path& model, const std::string& user, int reply_tokens) {
  auto probe = app_core::llm::ensure_llama_server_with(wrapper, model, std::nullopt);
  if (!probe) {
    std::fprintf(stderr, "llama-server did not start: %s\n", probe.error().c_str());
    return -1;
  }
  const long prompt = prompt_tokens(*probe, user);
  probe->lease.release();
  app_core::llm::stop_llama_server();
  if (prompt <= 0) {
    std::fprintf(stderr, "llama-server did not count the prompt's tokens\n");
    return -1;
  }
  const long context = prompt + reply_tokens + 1;
  std::ofstream(context_file, std::ios::trunc) << context;
  return context;
}

}  // namespace bench_support

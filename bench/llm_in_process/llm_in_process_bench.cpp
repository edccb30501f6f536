// Tokens per second of the in-process engine against the peer, llama-server
// through our relay, on the same tiny model and prompt; rounds alternate
// between the two. Also reports the in-process model's load time against
// the server's start time.
//
//   llm_in_process_bench [--rounds N] [--tokens T]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_core/llm/in_process.h"
#include "app_core/llm/llama_backend.h"
#include "app_core/llm/llama_supervision.h"
#include "shell/headless.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

using namespace app_core::llm;
using Clock = std::chrono::steady_clock;

namespace {
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  int rounds = 4, tokens = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--tokens")) tokens = std::atoi(argv[i + 1]);
  }
  test_support::TempDir dir("velmora-bench");
  const test_support::LlamaBuild llama{VELMORA_LLAMA_DIR};
  const auto model = dir / "tiny.gguf";
  if (!test_support::write_tiny_gguf(llama, VELMORA_TINY_GGUF_SCRIPT, model)) return 1;
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir / "home"));
  const std::string spec = "gguf:" + model.string();

  auto t = Clock::now();
  if (!load_in_process_model(headless.app(), spec)) return 1;
  const double load = since(t);
  t = Clock::now();
  auto ep = ensure_llama_server_with(llama.server(), model, std::nullopt);
  if (!ep) return 1;
  const double start = since(t);
  ep->lease.release();

  auto server = make_llama_cpp_backend(
      ServerSource{[&](const std::filesystem::path& gguf, const CancelFlag& c) {
        return ensure_llama_server_with(llama.server(), gguf, std::nullopt, c);
      }},
      nullptr);
  auto engine = in_process_backend();
  LlmChatRequest r;
  r.user = "Count for me";
  r.model = spec;
  r.max_tokens = static_cast<uint64_t>(tokens);
  auto measure = [&](LlmBackend& b) {
    int n = 0;
    const auto t0 = Clock::now();
    auto got = b.chat_text_stream(headless.app(), r, [&](LlmChunk c) { n += c.done ? 0 : 1; }, new_cancel_flag());
    if (!std::holds_alternative<std::string>(got)) std::exit(1);
    return n / since(t0);
  };
  measure(*engine);
  measure(*server);
  double in_process = 0, via_server = 0;
  for (int i = 0; i < rounds; ++i) {
    in_process += measure(*engine);
    via_server += measure(*server);
  }
  stop_llama_server();
  std::printf("load: in-process %.1f ms, llama-server start %.1f ms\n", 1000 * load, 1000 * start);
  std::printf("in-process: %.2f tokens/s, llama-server: %.2f tokens/s\n", in_process / rounds, via_server / rounds);
  std::printf("in-process/llama-server tokens per second: %.3f\n", in_process / via_server);
  return 0;
}

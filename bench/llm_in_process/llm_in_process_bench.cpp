// A streamed chat on the in-process engine against the peer, the same chat
// posted straight to llama-server (bench/support/direct_chat.h: the body our
// relay sends, the event stream kept as it comes, none of our relay's code
// in between): the same tiny model, prompt and token count, greedy sampling
// on both sides (the likeliest token every step, so both write the same
// reply), both loaded and warmed before the first timed round: the model's
// load and the server's start are outside the clock on both sides. Every
// chat, timed ones too, is held to its answer: the full token count and the
// reply both sides wrote when warmed, which must be the same (the server's
// read from its kept stream after the rounds). Both do the same work: llama-server is given the engine's
// thread count (`-t`, `-tb`: half the processors, 1 to 8) and its context
// size (the prompt's tokens, as the server counts them, plus the reply's
// plus one; `-c`) by a wrapper that adds them to the arguments the
// application starts it with (a later value wins). Rounds are interleaved,
// the side that goes first alternating; the ratio is the median of the
// rounds' time ratios (in-process over llama-server, below 1 is faster; goal:
// at most 1, as the engine skips the server's HTTP and event stream).
// Also reports the in-process model's load time against the server's start
// time, once.
//
// The model is a tiny generated one, so this measures the plumbing around
// the engine (prompt set-up, the token loop, the chunk hand-over, against
// the server's HTTP and event-stream path), not a real model's speed.
//
//   llm_in_process_bench [--rounds N] [--tokens T]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app_core/llm/in_process.h"
#include "app_core/llm/llama_supervision.h"
#include "shell/headless.h"
#include "support/direct_chat.h"
#include "support/llama_server_wrapper.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

using namespace app_core::llm;
using Clock = std::chrono::steady_clock;

namespace {
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  int rounds = bench_support::kMinRounds, tokens = 16;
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

  LlmChatRequest r;
  r.user = "Count for me";
  r.model = spec;
  r.max_tokens = static_cast<uint64_t>(tokens);
  r.temperature = 0;  // llama-server samples greedily at temperature 0
  r.timeout_secs = 600;

  // The server's context is sized as the engine sizes its own, and it runs
  // the engine's threads.
  const auto context_file = dir / "context";
  const auto server_program = bench_support::write_server_wrapper(dir.path(), llama.server(), context_file);
  const long context = bench_support::size_server_context(server_program, context_file, model, r.user, tokens);
  if (context < 0) return 1;
  std::printf("both sides: %d threads, a context of %ld tokens\n", bench_support::engine_threads(), context);

  auto t = Clock::now();
  if (!load_in_process_model(headless.app(), spec)) return 1;
  const double load = since(t);
  t = Clock::now();
  auto ep = ensure_llama_server_with(server_program, model, std::nullopt);
  if (!ep) return 1;
  const double start = since(t);
  const LlamaEndpoint server{ep->base_url, ep->api_key, {}};
  ep->lease.release();

  auto engine = make_in_process_backend(/*greedy=*/true);
  // One in-process chat; its reply, or nothing unless it answered with the
  // full token count.
  auto engine_chat = [&]() -> std::optional<std::string> {
    int pieces = 0;
    std::string reply;
    auto got = engine->chat_text_stream(
        headless.app(), r,
        [&](LlmChunk c) {
          pieces += c.done ? 0 : 1;
          reply += c.delta;
        },
        new_cancel_flag());
    if (!std::holds_alternative<std::string>(got) || pieces != tokens) return std::nullopt;
    return reply;
  };
  // One chat posted to the server; its stream, kept for the check of its
  // answer, or nothing unless it streamed the full token count.
  auto server_chat = [&]() -> std::optional<std::string> {
    auto got = bench_support::post_chat(server, r);
    if (!got.ok || got.pieces != tokens) return std::nullopt;
    return std::move(got.stream);
  };
  // The same warm state for both: each has its model loaded and one chat
  // behind it, and both wrote the same reply.
  const auto engine_reply = engine_chat();
  bench_support::check_result(engine_reply.has_value(), "the in-process warm-up chat failed or wrote other than " +
                                                            std::to_string(tokens) + " tokens");
  const auto server_stream = server_chat();
  bench_support::check_result(server_stream.has_value(), "the llama-server warm-up chat failed or streamed other "
                                                         "than " + std::to_string(tokens) + " tokens");
  const std::string reply = *engine_reply;
  bench_support::check_result(bench_support::answer_of(*server_stream) == reply,
                              "the two sides wrote different replies: in-process \"" + reply + "\", llama-server \"" +
                                  bench_support::answer_of(*server_stream) + "\"");
  std::printf("the same reply on both sides: \"%s\"\n", reply.c_str());
  std::printf("tiny generated model: the plumbing is measured, not the model\n");
  std::printf("load: in-process %.1f ms, llama-server start %.1f ms\n", 1000 * load, 1000 * start);
  std::vector<std::string> streams;  // every timed server chat's, read once the rounds are over
  auto result = bench_support::interleave_checked(
      rounds, [&] { return engine_chat() == reply; },
      [&] {
        auto got = server_chat();
        if (got) streams.push_back(std::move(*got));
        return got.has_value();
      });
  stop_llama_server();
  for (const auto& stream : streams)
    bench_support::check_result(bench_support::answer_of(stream) == reply,
                                "a timed llama-server chat answered \"" + bench_support::answer_of(stream) + "\"");
  std::printf("in-process: median %.2f tokens/s over %d rounds\n", tokens / result.subject_median(), result.rounds);
  std::printf("llama-server: median %.2f tokens/s over %d rounds\n", tokens / result.peer_median(), result.rounds);
  bench_support::print_closing_ratio("in-process chat time", "llama-server chat time (posted straight to it)",
                                     result.ratio(),
                                     bench_support::time_at_most(1));
  return 0;
}

// A streamed chat through our relay (supervised server, streamed request,
// event-stream parsing, chunk callback) against the peer: the same request
// body posted straight to the same llama-server with the HTTP client, its
// event lines kept and counted and nothing else (bench/support/direct_chat.h).
// Every chat, timed ones too, is held to the token count and reply of the
// warm-up (greedy, so both sides give the same): the relay's as it returns,
// the direct one's read from its kept stream after the rounds. Rounds are interleaved, the side
// that goes first alternating; the ratio is the median of the rounds' time
// ratios, relay over direct. Also reports the time to the first token of
// each. Goal: relay / direct time <= 1.1, the noise of this measure: the
// relay's own work is far below a chat's, but the chats' times wander with
// the machine, so even rounds of twenty chats part by a tenth or more
// either way (quartiles of the rounds' ratios 0.85 and 1.20 at load 5,
// printed every run) and the median of fifteen rounds by some 5 %; a goal
// of 1.02 was met or missed by chance. A relay that costs a tenth more than the direct
// request shows.
//
// The work is bounded, so a loaded machine finishes it in a few minutes:
// llama-server runs the in-process engine's thread count and a context of
// the prompt and the reply (bench/support/llama_server_wrapper.h), fifteen
// rounds of 20 chats of 32 tokens on each side by default, greedy (both
// sides get the same reply length, checked before timing). A round of one
// chat lasted some 23 ms, so a busy moment of the machine moved it by more
// than the goal's 2 %; twenty make a round of about half a second. The
// model is a tiny generated one, so this measures the plumbing around
// llama-server, not a real model's speed.
//
//   llm_relay_bench [--rounds N] [--tokens T] [--chats C]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_core/llm/chat_exchange.h"
#include "app_core/llm/llama_backend.h"
#include "app_core/llm/llama_supervision.h"
#include "app_core/net/client.h"
#include "support/direct_chat.h"
#include "support/llama_server_wrapper.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

using namespace app_core::llm;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double seconds = 0;
  double first_token = 0;
  int tokens = 0;
  std::string reply;  // the relay's: its answer as the callers get it
};

Sample relay(const ServerSource& source, const std::filesystem::path& model, const LlmChatRequest& r) {
  Sample s;
  const auto start = Clock::now();
  auto got = llama_chat_inner(source, model, r, [&](LlmChunk) {
    if (s.tokens++ == 0) s.first_token = std::chrono::duration<double>(Clock::now() - start).count();
  }, new_cancel_flag(), start);
  if (!std::holds_alternative<std::string>(got)) {
    std::fprintf(stderr, "relay chat failed\n");
    std::exit(1);
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.reply = std::move(std::get<std::string>(got));
  return s;
}

// The same request posted straight to the server; its event stream is kept
// in `streams` for the check of its answer after the rounds.
Sample direct(const LlamaEndpoint& ep, const LlmChatRequest& r, std::vector<std::string>& streams) {
  const auto start = Clock::now();
  auto got = bench_support::post_chat(ep, r);
  Sample s;
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got.ok) {
    std::fprintf(stderr, "direct chat failed\n");
    std::exit(1);
  }
  s.first_token = got.first_piece_s;
  s.tokens = got.pieces;
  streams.push_back(std::move(got.stream));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15, tokens = 32, chats = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--tokens")) tokens = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--chats")) chats = std::max(1, std::atoi(argv[i + 1]));
  }
  test_support::TempDir dir("velmora-bench");
  const test_support::LlamaBuild llama{VELMORA_LLAMA_DIR};
  const auto model = dir / "tiny.gguf";
  if (!test_support::write_tiny_gguf(llama, VELMORA_TINY_GGUF_SCRIPT, model)) return 1;
  LlmChatRequest r;
  r.user = "Count for me";
  r.max_tokens = static_cast<uint64_t>(tokens);
  r.temperature = 0;  // greedy: the same reply every time
  r.timeout_secs = 600;
  const auto context_file = dir / "context";
  const auto server_program = bench_support::write_server_wrapper(dir.path(), llama.server(), context_file);
  const long context = bench_support::size_server_context(server_program, context_file, model, r.user, tokens);
  if (context < 0) return 1;
  std::printf("llama-server: %d threads, a context of %ld tokens\n", bench_support::engine_threads(), context);
  auto ep = ensure_llama_server_with(server_program, model, std::nullopt);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().c_str());
    return 1;
  }
  const std::string base = ep->base_url, key = ep->api_key;
  ep->lease.release();
  ServerSource source{[&](const std::filesystem::path& gguf, const CancelFlag& c) {
    return ensure_llama_server_with(server_program, gguf, std::nullopt, c);
  }};
  // The same warm state for both: the server is up and has answered each
  // once, with the same number of tokens.
  std::vector<std::string> streams;  // the direct chats', read after the rounds
  const Sample warm_relay = relay(source, model, r);
  const Sample warm_direct = direct(LlamaEndpoint{base, key, {}}, r, streams);
  bench_support::check_result(warm_relay.tokens > 0 && warm_relay.tokens == warm_direct.tokens,
                              "the two sides streamed " + std::to_string(warm_relay.tokens) + " and " +
                                  std::to_string(warm_direct.tokens) + " tokens");
  // Greedy: every chat of either side, timed ones too, must give this reply
  // in this many tokens.
  const std::string reply = warm_relay.reply;
  bench_support::check_result(!reply.empty() && bench_support::answer_of(streams.back()) == reply,
                              "the two sides answered \"" + reply + "\" and \"" +
                                  bench_support::answer_of(streams.back()) + "\"");
  streams.clear();
  // A timed chat of either side: the same token count; the relay's reply
  // as it comes back (the direct one's is read from its stream later).
  auto held = [&](Sample s, const char* side, bool has_reply) {
    if (s.tokens == warm_relay.tokens && (!has_reply || s.reply == reply)) return s;
    std::fprintf(stderr, "a timed %s chat streamed %d tokens (\"%s\")\n", side, s.tokens, s.reply.c_str());
    std::exit(1);
  };
  std::printf("tiny generated model: the plumbing is measured, not the model\n");
  std::vector<double> relay_ttft, direct_ttft;
  auto result = bench_support::interleave(
      rounds,
      [&] {
        for (int c = 0; c < chats; ++c) relay_ttft.push_back(held(relay(source, model, r), "relay", true).first_token);
      },
      [&] {
        for (int c = 0; c < chats; ++c)
          direct_ttft.push_back(held(direct(LlamaEndpoint{base, key, {}}, r, streams), "direct", false).first_token);
      });
  stop_llama_server();
  for (const auto& stream : streams)
    bench_support::check_result(bench_support::answer_of(stream) == reply,
                                "a timed direct chat answered \"" + bench_support::answer_of(stream) + "\"");
  using bench_support::median;
  std::printf("relay: %.2f tokens/s, first token %.1f ms (medians over %d rounds of %d chats)\n",
              chats * warm_relay.tokens / result.subject_median(), 1000 * median(relay_ttft), result.rounds, chats);
  std::printf("direct: %.2f tokens/s, first token %.1f ms\n", chats * warm_direct.tokens / result.peer_median(),
              1000 * median(direct_ttft));
  {
    std::vector<double> per_round;
    for (int i = 0; i < result.rounds; ++i) per_round.push_back(result.subject_runs[i] / result.peer_runs[i]);
    std::sort(per_round.begin(), per_round.end());
    std::printf("rounds' ratios: lowest %.3f, quartiles %.3f and %.3f, highest %.3f\n", per_round.front(),
                per_round[per_round.size() / 4], per_round[per_round.size() * 3 / 4], per_round.back());
  }
  // The two runs of a round saw the same machine: the median of the rounds'
  // time ratios, the relay's over the peer's (below 1 is faster).
  bench_support::print_closing_ratio("relay chat time", "direct chat time (the same request posted to llama-server)", result.ratio(),
                                     bench_support::time_at_most(1.1));
  return 0;
}

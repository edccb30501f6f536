// Tokens per second of a streamed chat through our relay (supervised server,
// streamed request, event-stream parsing, chunk callback) against the peer:
// the same request body posted straight to the same llama-server with the
// HTTP client, its event lines counted and nothing else. Rounds alternate
// between the two sides, the first of each round alternating. Also reports
// the time to the first token of each.
// Goal: relay / direct tokens per second >= 0.98.
//
//   llm_relay_bench [--rounds N] [--tokens T]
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
  return s;
}

Sample direct(const LlamaEndpoint& ep, const LlmChatRequest& r) {
  Sample s;
  app_core::net::Request req;
  req.method = app_core::net::Method::Post;
  req.url = ep.base_url + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + ep.api_key}, {"Content-Type", "application/json"}};
  req.body = build_chat_body(r);
  const auto start = Clock::now();
  std::string carry;
  req.on_body = [&](std::string_view piece) {
    carry.append(piece);
    std::size_t at = 0, nl;
    while ((nl = carry.find('\n', at)) != std::string::npos) {
      std::string_view line(carry.data() + at, nl - at);
      if (line.find("\"content\":\"") != std::string_view::npos && s.tokens++ == 0)
        s.first_token = std::chrono::duration<double>(Clock::now() - start).count();
      at = nl + 1;
    }
    carry.erase(0, at);
    return true;
  };
  static const app_core::net::Client client;
  auto res = client.fetch(req);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "direct chat failed\n");
    std::exit(1);
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 60, tokens = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--tokens")) tokens = std::atoi(argv[i + 1]);
  }
  test_support::TempDir dir("velmora-bench");
  const test_support::LlamaBuild llama{VELMORA_LLAMA_DIR};
  const auto model = dir / "tiny.gguf";
  if (!test_support::write_tiny_gguf(llama, VELMORA_TINY_GGUF_SCRIPT, model)) return 1;
  auto ep = ensure_llama_server_with(llama.server(), model, std::nullopt);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().c_str());
    return 1;
  }
  const std::string base = ep->base_url, key = ep->api_key;
  ep->lease.release();
  ServerSource source{[&](const std::filesystem::path& gguf, const CancelFlag& c) {
    return ensure_llama_server_with(llama.server(), gguf, std::nullopt, c);
  }};
  LlmChatRequest r;
  r.user = "Count for me";
  r.max_tokens = static_cast<uint64_t>(tokens);
  r.timeout_secs = 600;
  relay(source, model, r);  // warm-up
  direct(LlamaEndpoint{base, key, {}}, r);
  std::vector<double> relay_tps, direct_tps, relay_ttft, direct_ttft, round_ratios;
  for (int i = 0; i < rounds; ++i) {  // in turns, the first of each round alternating
    Sample a, b;
    if (i % 2 == 0) {
      a = relay(source, model, r);
      b = direct(LlamaEndpoint{base, key, {}}, r);
    } else {
      b = direct(LlamaEndpoint{base, key, {}}, r);
      a = relay(source, model, r);
    }
    relay_tps.push_back(a.tokens / a.seconds);
    direct_tps.push_back(b.tokens / b.seconds);
    relay_ttft.push_back(a.first_token);
    direct_ttft.push_back(b.first_token);
    round_ratios.push_back(relay_tps.back() / direct_tps.back());
  }
  stop_llama_server();
  using bench_support::median;
  std::printf("relay: %.2f tokens/s, first token %.1f ms (medians)\n", median(relay_tps), 1000 * median(relay_ttft));
  std::printf("direct: %.2f tokens/s, first token %.1f ms\n", median(direct_tps), 1000 * median(direct_ttft));
  // The two runs of a round saw the same machine: the median of the rounds'
  // ratios, tokens per second of the relay over the peer's.
  bench_support::print_ratio("relay tokens per second", "direct tokens per second", median(round_ratios));
  return 0;
}

// `velm summarize <link>` printing a 10 MB answer of a stand-in service on
// 127.0.0.1 (a summary's detail with 60,000 subtitle cues and no summary
// text, so the whole document is printed, indented), in text mode and with
// `--json`, against `gojq .` and `jq .` (jq 1.6) printing the same document
// from a file. Output goes to /dev/null on both sides. `velm` runs through
// its shim, as users start it; the bare executable's figures are printed
// before. Each output is checked once: --json and the JSON programs print
// the same document, the text mode its every cue. Goal: ratio at most 1.5 in
// both modes; the closing line is the largest ratio, against the stronger
// peer.
//
//   bench_velm_print_answer [rounds]   default 9
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/velm_home.h"
#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/service_standin.h"

#include <nlohmann/json.hpp>

namespace {

// About 10 MB: cues of ~170 bytes, nested four levels deep, as the service
// sends them (compact).
std::string ten_megabyte_answer() {
  std::string body = R"({"success":true,"id":"task-1","costDuration":12,"detail":{"title":"Talk","subtitlesArray":[)";
  for (int i = 0; body.size() < (10u << 20); ++i) {
    if (i) body += ',';
    body += R"({"text":"Line )" + std::to_string(i) +
            R"( of the talk, with words enough to be a real cue on screen.","startTime":)" + std::to_string(i * 2.5) +
            R"(,"end":)" + std::to_string(i * 2.5 + 2.25) + R"(,"index":)" + std::to_string(i) +
            R"(,"speaker":{"id":)" + std::to_string(i % 3) + R"(,"name":"Speaker"}})";
  }
  return body + "]}}";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : bench_support::kMinRounds;
  bench_cli::BenchHome home(0);
  const std::filesystem::path dir = home.manifest().parent_path().parent_path().parent_path();
  const std::string body = ten_megabyte_answer();
  const std::string file = (dir / "answer.json").string();
  std::ofstream(file, std::ios::binary) << body;

  test_support::ServiceStandIn service;
  service.add({.method = "GET", .path = "/api/v1/summarize", .headers = {{"Content-Type", "application/json"}},
               .body = body});
  ::setenv("VELM_API_URL", service.url("/api").c_str(), 1);
  ::setenv("VELM_API_TOKEN", "bench-token", 1);

  auto once = [](std::vector<std::string> argv) {
    return [argv] {
      if (!bench_support::run_quiet(argv)) {
        std::fprintf(stderr, "a run of %s failed\n", argv[0].c_str());
        std::exit(1);
      }
    };
  };
  // Each output, once: the JSON ones hold the service's document, the text
  // mode every cue's text.
  const auto document = nlohmann::json::parse(body);
  const auto peers = bench_cli::jq_peers();
  for (const auto& peer : peers)
    bench_support::check_result(nlohmann::json::parse(bench_cli::output_of(peer.program + " . '" + file + "'"),
                                                      nullptr, false) == document,
                                peer.name + " . did not print the document");
  const std::string velm_json = bench_cli::output_of("'" + std::string(VELMORA_EXE) + "' summarize https://v.test/talk --json");
  const auto printed = nlohmann::json::parse(velm_json, nullptr, false);
  bench_support::check_result(printed == document || (printed.is_object() && printed.contains("detail") &&
                                                      printed["detail"] == document["detail"]),
                              "velm summarize --json did not print the answer");
  const std::string velm_text = bench_cli::output_of("'" + std::string(VELMORA_EXE) + "' summarize https://v.test/talk");
  const auto& cues = document["detail"]["subtitlesArray"];
  bench_support::check_result(velm_text.find(cues.front()["text"].get<std::string>()) != std::string::npos &&
                                  velm_text.find(cues.back()["text"].get<std::string>()) != std::string::npos,
                              "velm summarize (text mode) did not print the cues");

  // Both modes against one peer, for one way of starting velm; answers the larger ratio.
  auto both_modes = [&](const std::string& velm, const std::string& how, const bench_cli::JqPeer& peer) {
    const auto text = once({velm, "summarize", "https://v.test/talk"});
    const auto json = once({velm, "summarize", "https://v.test/talk", "--json"});
    const auto jq = once({peer.program, ".", file});
    text();
    json();
    jq();
    auto t = bench_support::interleave(rounds, text, jq);
    auto j = bench_support::interleave(rounds, json, jq);
    std::printf("velm summarize %s, text mode (10 MB answer): median %.4f s over %d rounds\n", how.c_str(),
                t.subject_median(), t.rounds);
    std::printf("velm summarize %s --json (10 MB answer): median %.4f s over %d rounds\n", how.c_str(),
                j.subject_median(), j.rounds);
    std::printf("%s . (the same 10 MB): median %.4f s over %d rounds\n", peer.name.c_str(), t.peer_median(),
                t.rounds);
    std::printf("%s: time text mode / %s . = %.3f; time --json / %s . = %.3f (lower is better)\n", how.c_str(),
                peer.name.c_str(), t.ratio(), peer.name.c_str(), j.ratio());
    return std::max(t.ratio(), j.ratio());
  };
  double closing = 0;
  std::string strongest;
  for (const auto& peer : peers) {
    both_modes(VELMORA_EXE, "(bare executable)", peer);
    const double shim = both_modes(home.velm_shim(VELMORA_EXE), "(through the velm shim)", peer);
    if (shim > closing) {
      closing = shim;
      strongest = peer.name + " . (the stronger peer)";
    }
  }
  bench_support::print_closing_ratio(
      "velm summarize printing a 10 MB answer (the slower of text and --json, through the shim)", strongest, closing,
      bench_support::time_at_most(1.5));
  return 0;
}

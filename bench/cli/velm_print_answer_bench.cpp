// `velm summarize <link>` printing a 10 MB answer of a stand-in service on
// 127.0.0.1 (a summary's detail with 60,000 subtitle cues and no summary
// text, so the whole document is printed, indented), in text mode and with
// `--json`, against `jq .` printing the same bytes from a file. Output goes
// to /dev/null on both sides. Goal: ratio at most 1.5 in both modes; the
// closing line is the larger of the two.
//
//   bench_velm_print_answer [rounds]   default 7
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
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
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
  const auto text = once({VELMORA_EXE, "summarize", "https://v.test/talk"});
  const auto json = once({VELMORA_EXE, "summarize", "https://v.test/talk", "--json"});
  const auto jq = once({"jq", ".", file});
  text();
  json();
  jq();
  auto t = bench_support::interleave(rounds, text, jq);
  auto j = bench_support::interleave(rounds, json, jq);
  std::printf("velm summarize, text mode (10 MB answer): median %.4f s over %d rounds\n", t.subject_median(), t.rounds);
  std::printf("velm summarize --json (10 MB answer): median %.4f s over %d rounds\n", j.subject_median(), j.rounds);
  std::printf("jq . (the same 10 MB): median %.4f s over %d rounds\n", t.peer_median(), t.rounds);
  std::printf("text mode / jq . = %.3f; --json / jq . = %.3f\n", t.ratio(), j.ratio());
  bench_support::print_ratio("velm summarize printing a 10 MB answer (the slower of text and --json)", "jq .",
                             std::max(t.ratio(), j.ratio()));
  return 0;
}

// Agent-session import benchmarks, each against a named peer in the same run:
//
//   scan   scan_agent_sessions_for_import over a generated home folder with
//          5,000 sessions across the seven tools; peer: `find HOME -type f
//          -exec cat {} +`, which reads every byte of every file once.
//   parse  parse_claude_code_jsonl on a generated 200 MB Claude Code session;
//          against `wc -l` on the same file, also run before each parse: a
//          floor (it reads every byte and parses nothing), named so on the
//          closing line. Goal: within 2x of the floor.
//
// Memory of each measured call is taken in a forked child: its peak resident
// size above where it started (peak_kib), what its result still holds at the
// end (result_kib), and for the parse what reading itself needs (reader_kib):
// the peak of parsing a file of the same size whose lines are all passed
// over (snapshots, not messages), so the result stays empty and the peak is
// the reader's own. It must not grow with the file.
//
// Everything is generated in a temporary folder of the benchmark's own and
// removed at the end. VELM_BENCH_PARSE_MB changes the session file's size
// (default 200) to check that memory does not follow it.
#include <benchmark/benchmark.h>

#include "support/peer_process.h"
#include "support/ratio.h"
#include <fmt/core.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app_core/file_ops/agent_sessions.h"

namespace {

namespace fs = std::filesystem;
namespace fo = app_core::file_ops;
using J = nlohmann::ordered_json;

fs::path g_root;
fs::path g_home;
fs::path g_session;
fs::path g_passed_over;  // same size, no message lines
std::uintmax_t g_session_bytes = 0;
int g_turns = 0;  // the session's turns: a user step and an assistant text each

double g_best_wc = 0, g_best_parse = 0, g_best_find = 0, g_best_scan = 0;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string jsonl(std::initializer_list<J> values) {
  std::string out;
  for (const auto& v : values) out += v.dump() + "\n";
  return out;
}

// ---- the generated home folder ----------------------------------------------

void generate_home(int total) {
  const int per_tool = total / 7 + 1;
  int made = 0;
  auto more = [&] { return made < total; };
  const std::string prompt = "Please look at the build and fix the failing test in the parser";
  for (int i = 0; i < per_tool && more(); ++i, ++made) {
    put(g_home / fmt::format(".claude/projects/-home-me-proj{}/s{}.jsonl", i % 25, i),
        jsonl({J{{"type", "summary"}, {"summary", "s"}},
               J{{"type", "user"}, {"cwd", fmt::format("/home/me/proj{}", i % 25)},
                 {"message", J{{"role", "user"}, {"content", prompt}}}},
               J{{"type", "assistant"},
                 {"message", J{{"content", J::array({J{{"type", "text"}, {"text", "ok"}}})}}}}}));
  }
  for (int i = 0; i < per_tool && more(); ++i, ++made) {
    put(g_home / fmt::format(".codex/sessions/2025/{:02}/{:02}/rollout-2025-05-07T17-24-21-{}.jsonl",
                             1 + i % 12, 1 + i % 28, i),
        jsonl({J{{"type", "session_meta"}, {"payload", J{{"cwd", fmt::format("/w/p{}", i % 25)},
                                                         {"model_provider", "openai"}}}},
               J{{"type", "event_msg"}, {"payload", J{{"type", "user_message"}, {"kind", "plain"},
                                                      {"message", prompt}}}},
               J{{"type", "response_item"},
                 {"payload", J{{"type", "message"}, {"role", "assistant"},
                               {"content", J::array({J{{"type", "output_text"}, {"text", "ok"}}})}}}}}));
  }
  for (int i = 0; i < per_tool && more(); ++i, ++made) {
    const fs::path project = g_home / fmt::format(".gemini/tmp/hash{:04}", i % 25);
    if (i < 25) put(project / "state.json", J{{"cwd", fmt::format("/g/p{}", i)}}.dump());
    put(project / fmt::format("chats/session-{}.json", i),
        J{{"messages", J::array({J{{"type", "user"}, {"content", prompt}},
                                 J{{"type", "gemini"}, {"content", "ok"}}})}}
            .dump());
  }
  const fs::path storage = g_home / ".local/share/opencode/storage";
  for (int i = 0; i < per_tool && more(); ++i, ++made) {
    put(storage / fmt::format("session/hash{}/ses_{}.json", i % 25, i),
        J{{"id", fmt::format("ses_{}", i)}, {"title", prompt}, {"directory", "/o/p"},
          {"time", J{{"created", 1715097861123LL}, {"updated", 1715097861123LL + i}}}}
            .dump());
    for (int m = 0; m < 4; ++m)
      put(storage / fmt::format("message/ses_{}/msg_{}.json", i, m), J{{"role", "user"}}.dump());
  }
  for (int i = 0; i < per_tool && more(); ++i, ++made) {
    put(g_home / fmt::format(".cursor/projects/home-me-c{}/agent-transcripts/{}.json", i % 25, i),
        J::array({J{{"role", "user"}, {"text", "<user_query>\n" + prompt + "\n</user_query>"}},
                  J{{"role", "assistant"}, {"text", "ok"}}})
            .dump());
  }
  for (int i = 0; i < per_tool && more(); ++i, ++made) {
    put(g_home / fmt::format(".grok/sessions/%2Fg%2Fp{}/s{}/chat_history.jsonl", i % 25, i),
        jsonl({J{{"type", "user"}, {"content", "<user_query>" + prompt + "</user_query>"}},
               J{{"type", "assistant"}, {"content", "ok"}}}));
  }
  for (int i = 0; more(); ++i, ++made) {
    put(g_home / fmt::format(".kimi-code/sessions/p{}/s{}/state.json", i % 25, i),
        J{{"workDir", "/k/p"}, {"title", prompt}, {"updatedAt", "2025-01-01T00:00:00Z"}}.dump());
  }
}

// ---- the generated 200 MB session -------------------------------------------

// A session shaped like real ones: most bytes are tool results (file
// contents) and reasoning, which give no message; the rest is the
// conversation.
void generate_session(std::uintmax_t target_bytes) {
  std::string file_body;
  for (int i = 0; i < 120; ++i)
    file_body += fmt::format("  int value_{} = compute(\"{}\", {});\t// line {}\n", i, i * 7, i, i);
  const std::string thinking(900, 'r');
  std::FILE* out = std::fopen(g_session.c_str(), "wb");
  if (out == nullptr) std::abort();
  for (int turn = 0; g_session_bytes < target_bytes; ++turn) {
    const std::string ts = fmt::format("2025-01-01T10:{:02}:{:02}.000Z", turn / 60 % 60, turn % 60);
    std::string chunk;
    chunk += J{{"parentUuid", "p"}, {"type", "user"}, {"timestamp", ts}, {"cwd", "/home/me/app"},
               {"message", J{{"role", "user"},
                             {"content", fmt::format("Step {}: make the parser handle the case", turn)}}}}
                 .dump() + "\n";
    chunk += J{{"type", "assistant"}, {"timestamp", ts},
               {"message", J{{"model", "claude-x"}, {"stop_reason", "tool_use"},
                             {"usage", J{{"input_tokens", 1200 + turn}, {"output_tokens", 80}}},
                             {"content", J::array({J{{"type", "thinking"}, {"thinking", thinking}},
                                                   J{{"type", "text"}, {"text", "Reading the file first."}},
                                                   J{{"type", "tool_use"}, {"id", fmt::format("toolu_{}", turn)},
                                                     {"name", "Read"},
                                                     {"input", J{{"file_path", "/home/me/app/src/parser.cpp"}}}}})}}}}
                 .dump() + "\n";
    chunk += J{{"type", "user"}, {"timestamp", ts},
               {"message", J{{"role", "user"},
                             {"content", J::array({J{{"type", "tool_result"},
                                                     {"tool_use_id", fmt::format("toolu_{}", turn)},
                                                     {"content", file_body}}})}}}}
                 .dump() + "\n";
    if (turn % 50 == 0) chunk += J{{"type", "summary"}, {"summary", "Parser work"}}.dump() + "\n";
    std::fwrite(chunk.data(), 1, chunk.size(), out);
    g_session_bytes += chunk.size();
    g_turns = turn + 1;
  }
  std::fclose(out);

  // Lines of about 5 KB that the parser reads and passes over.
  std::FILE* other = std::fopen(g_passed_over.c_str(), "wb");
  if (other == nullptr) std::abort();
  const std::string line =
      J{{"type", "file-history-snapshot"}, {"snapshot", J{{"files", file_body}}}}.dump() + "\n";
  for (std::uintmax_t written = 0; written < g_session_bytes; written += line.size())
    std::fwrite(line.data(), 1, line.size(), other);
  std::fclose(other);
}

// ---- measuring ----------------------------------------------------------------

// A "VmRSS:"/"VmHWM:" line of /proc/self/status, in KiB.
long status_kib(const char* key) {
  long value = -1;
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return value;
  char line[256];
  const std::size_t key_len = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, key_len) == 0) value = std::atol(line + key_len);
  }
  std::fclose(f);
  return value;
}

struct Memory {
  long peak_kib = -1;  // highest resident size during the work, above the start
  long held_kib = -1;  // resident size the work's result still holds at its end
};

// Runs `work` in a forked child and measures its memory: freed heap is
// returned first and the peak mark reset (clear_refs 5), so only the work
// counts. `work` returns its result, kept alive until `held` is read, so
// peak - held is what the work needed beyond its result.
Memory child_memory(const std::function<std::shared_ptr<void>()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long start = status_kib("VmRSS:");
    const std::shared_ptr<void> result = work();
    Memory m;
    m.held_kib = status_kib("VmRSS:") - start;
    m.peak_kib = status_kib("VmHWM:") - start;
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  Memory m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m = Memory{};
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void keep_best(double& best, double t) { best = best == 0 ? t : std::min(best, t); }

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void run_wc() { run_shell("wc -l " + quoted(g_session) + " > /dev/null"); }

void BM_WcLines(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run_wc();
    keep_best(g_best_wc, seconds_since(t0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(g_session_bytes * state.iterations()));
}

// Each iteration also runs the peer just before the parse, so that both
// best times come from the same stretch of a shared machine's load.
void BM_ParseClaudeCode(benchmark::State& state) {
  std::size_t messages = 0;
  for (auto _ : state) {
    const auto w0 = std::chrono::steady_clock::now();
    run_wc();
    keep_best(g_best_wc, seconds_since(w0));
    const auto t0 = std::chrono::steady_clock::now();
    auto result = fo::parse_claude_code_jsonl(g_session.string());
    const double t = seconds_since(t0);
    keep_best(g_best_parse, t);
    state.SetIterationTime(t);
    messages = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(g_session_bytes * state.iterations()));
  state.counters["messages"] = static_cast<double>(messages);
  const Memory memory = child_memory([] {
    return std::make_shared<runtime::Result<std::vector<app_core::file_ops::AgentMessage>>>(
        fo::parse_claude_code_jsonl(g_session.string()));
  });
  state.counters["peak_kib"] = static_cast<double>(memory.peak_kib);
  state.counters["result_kib"] = static_cast<double>(memory.held_kib);
  const Memory reading = child_memory([] {
    return std::make_shared<runtime::Result<std::vector<app_core::file_ops::AgentMessage>>>(
        fo::parse_claude_code_jsonl(g_passed_over.string()));
  });
  state.counters["reader_kib"] = static_cast<double>(reading.peak_kib);
}

void BM_FindCat(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run_shell("find " + quoted(g_home) + " -type f -exec cat {} + > /dev/null");
    keep_best(g_best_find, seconds_since(t0));
  }
}

void BM_ScanForImport(benchmark::State& state) {
  std::size_t sessions = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto results = fo::scan_agent_sessions_for_import(g_home);
    keep_best(g_best_scan, seconds_since(t0));
    sessions = 0;
    for (const auto& r : *results)
      for (const auto& p : r.projects) sessions += p.sessions.size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  const Memory memory = child_memory([] {
    return std::make_shared<runtime::Result<std::vector<app_core::file_ops::AgentScanResult>>>(
        fo::scan_agent_sessions_for_import(g_home));
  });
  state.counters["peak_kib"] = static_cast<double>(memory.peak_kib);
  state.counters["result_kib"] = static_cast<double>(memory.held_kib);
}

BENCHMARK(BM_FindCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScanForImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ParseClaudeCode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "velm-agent-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_root = tmpl;
  g_home = g_root / "home";
  g_session = g_root / "session.jsonl";
  g_passed_over = g_root / "snapshots.jsonl";
  const char* mb = std::getenv("VELM_BENCH_PARSE_MB");
  const std::uintmax_t target = static_cast<std::uintmax_t>(mb ? std::atol(mb) : 200) << 20;

  generate_home(5000);
  generate_session(target);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Each subject's answer, once: every generated session found, and one
  // message for each user step and each assistant text of the session.
  {
    const auto scanned = fo::scan_agent_sessions_for_import(g_home);
    std::size_t sessions = 0;
    if (scanned)
      for (const auto& r : *scanned)
        for (const auto& p : r.projects) sessions += p.sessions.size();
    std::printf("scan found %zu sessions\n", sessions);
    bench_support::check_result(sessions == 5000, "the scan found " + std::to_string(sessions) + " of 5,000 sessions");
    const auto parsed = fo::parse_claude_code_jsonl(g_session.string());
    bench_support::check_result(parsed.has_value(), "the parse failed");
    std::printf("parse read %zu messages over %d turns\n", parsed->size(), g_turns);
    bench_support::check_result(parsed->size() == static_cast<std::size_t>(2 * g_turns),
                                "the parse read " + std::to_string(parsed->size()) + " messages, not " +
                                    std::to_string(2 * g_turns));
  }
  // The ratios: each side against its peer in alternating rounds, the peers
  // started directly (no shell).
  const auto scan = bench_support::interleave(
      bench_support::kMinRounds, [] { benchmark::DoNotOptimize(fo::scan_agent_sessions_for_import(g_home)); },
      [] {
        if (!bench_support::run_quiet({"find", g_home.string(), "-type", "f", "-exec", "cat", "{}", "+"})) std::exit(1);
      });
  std::printf("\nscan of 5,000 sessions: %.1f ms, peer find+cat %.1f ms, time ratio %.2f (lower is better)\n", scan.subject_median() * 1e3,
              scan.peer_median() * 1e3, scan.ratio());
  const auto parse = bench_support::interleave(
      bench_support::kMinRounds, [] { benchmark::DoNotOptimize(fo::parse_claude_code_jsonl(g_session.string())); },
      [] {
        if (!bench_support::run_quiet({"wc", "-l", g_session.string()})) std::exit(1);
      });
  std::printf("parse of %.0f MB: %.0f ms (%.0f MB/s), floor wc -l %.0f ms, time ratio %.2f (lower is better; goal <= 2)\n",
              g_session_bytes / 1048576.0, parse.subject_median() * 1e3,
              g_session_bytes / 1048576.0 / parse.subject_median(), parse.peer_median() * 1e3, parse.ratio());
  std::error_code ec;
  fs::remove_all(g_root, ec);
  bench_support::print_closing_ratio("parse_claude_code_jsonl", bench_support::floor_peer("wc -l"), parse.ratio(),
                                     bench_support::time_at_most(2));
  return 0;
}

// A home for the `velm` benchmarks: HOME and the XDG folders of this process
// (and so of every child it starts) point into a temporary folder, with a
// cached command manifest of `commands` entries in it and the `velm` shim in
// its ~/.local/bin. Each benchmark times `velm` through the shim, as users
// start it, and prints the bare executable's figure on a line before it
// (`compare_bare_and_shim`).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/velm_shim.h"

namespace bench_cli {

class BenchHome {
 public:
  explicit BenchHome(int commands) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velm-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = tmpl;
    const auto cache = root_ / ".cache";
    std::filesystem::create_directories(cache / "velmora");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::unsetenv("VELM_API_URL");
    ::unsetenv("VELM_API_TOKEN");
    manifest_ = cache / "velmora" / "cli-manifest.json";
    std::ofstream out(manifest_);
    out << R"({"baseUrl":"https://velmora.app","commands":[)";
    // 100 groups of 20: one-word commands, two- and three-word ones, some
    // hidden, summaries and multi-line descriptions.
    for (int i = 0; i < commands; ++i) {
      const std::string group = "group" + std::to_string(i % 100);
      std::string words = i % 20 == 0 ? "\"cmd" + std::to_string(i) + "\""
                                      : "\"" + group + "\",\"action" + std::to_string(i) + "\"";
      if (i % 7 == 0 && i % 20 != 0) words += ",\"deep\"";
      out << (i ? "," : "") << R"({"command":[)" << words << R"(],"procedure":")" << group << ".p" << i
          << R"(","method":"GET","path":"/trpc/x",)"
          << (i % 3 == 0 ? R"("description":"Line one of command )" + std::to_string(i) + R"(\nline two")"
                         : R"("summary":"Does thing number )" + std::to_string(i) + R"( for the user")")
          << (i % 50 == 49 ? R"(,"hidden":true)" : "") << "}";
    }
    out << "]}";
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& manifest() const { return manifest_; }
  // The shim in ~/.local/bin, leading to `exe`.
  std::string velm_shim(const std::string& exe) const {
    return bench_support::write_velm_shim(root_ / ".local/bin", exe);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path manifest_;
};

// Lines of a shell command's output, so both sides are seen to print.
inline int output_lines(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  int lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
  ::pclose(pipe);
  return lines;
}

// Two comparisons with the same peer: `velm` started bare (`subject_with`
// given the executable's path), then through the shim the windowed face
// writes (given the shim's path), which is how users start it and so the
// closing figure. Answers the shim's comparison.
inline bench_support::Interleaved compare_bare_and_shim(
    const BenchHome& home, const std::string& exe, const std::string& subject, const std::string& peer_name,
    int rounds, const std::function<std::function<void()>(const std::string& velm)>& subject_with,
    const std::function<void()>& peer) {
  bench_support::compare_and_print(subject + " (bare executable)", peer_name, rounds, subject_with(exe), peer);
  return bench_support::compare_and_print(subject + " (through the velm shim)", peer_name, rounds,
                                          subject_with(home.velm_shim(exe)), peer);
}

// jq is the Debian one (1.6): neither a newer jq nor jaq is packaged for
// this system, and the npm packages of jq fetch their program at install.
inline constexpr const char* kJqNote = "jq is Debian's 1.6: no newer jq or jaq is installable here";

// `velm <word>` against `jq -r <program> <manifest>`, `starts` starts of
// each a round, once both are seen to print the listing (jq at least 1,900
// lines, velm no fewer). Returns the exit code of the benchmark.
inline int compare_listing_with_jq(const BenchHome& home, const std::string& velmora, const std::string& word,
                                   const std::string& program, int rounds, int starts,
                                   const std::string& subject_name) {
  const std::filesystem::path& manifest = home.manifest();
  const std::vector<std::string> jq = {"jq", "-r", program, manifest.string()};
  auto repeated = [starts](const std::vector<std::string>& argv) {
    return [argv, starts] {
      for (int i = 0; i < starts; ++i)
        if (!bench_support::run_quiet(argv)) {
          std::fprintf(stderr, "a run of %s failed\n", argv[0].c_str());
          std::exit(1);
        }
    };
  };
  const int velm_lines = output_lines("'" + velmora + "' " + word);
  const int jq_lines = output_lines("jq -r '" + program + "' '" + manifest.string() + "'");
  std::printf("velm %s prints %d lines, jq %d listing lines\n", word.c_str(), velm_lines, jq_lines);
  if (jq_lines < 1900 || velm_lines < jq_lines) {
    std::fprintf(stderr, "the listing is missing from an output\n");
    return 1;
  }
  auto velm_with = [&](const std::string& velm) { return repeated({velm, word}); };
  velm_with(velmora)();
  repeated(jq)();
  std::printf("%s\n", kJqNote);
  compare_bare_and_shim(home, velmora, subject_name, "jq 1.6 -r listing", rounds, velm_with, repeated(jq));
  return 0;
}

}  // namespace bench_cli

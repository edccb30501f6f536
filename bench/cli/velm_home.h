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
#include <optional>
#include <string>
#include <vector>

#include "platform/path_search.h"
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

// Two comparisons with the same peer: `velm` started bare (`subject_with`
// given the executable's path), then through the shim the windowed face
// writes (given the shim's path), which is how users start it and so the
// closing figure (with `goal`, when given). Answers the shim's comparison.
inline bench_support::Interleaved compare_bare_and_shim(
    const BenchHome& home, const std::string& exe, const std::string& subject, const std::string& peer_name,
    int rounds, const std::function<std::function<void()>(const std::string& velm)>& subject_with,
    const std::function<void()>& peer, const std::optional<bench_support::Goal>& goal = std::nullopt) {
  bench_support::compare_and_print(subject + " (bare executable)", peer_name, rounds, subject_with(exe), peer);
  return bench_support::compare_and_print(subject + " (through the velm shim)", peer_name, rounds,
                                          subject_with(home.velm_shim(exe)), peer, goal);
}

// The JSON programs a user of this machine would reach for: Debian's gojq
// (the faster) and jq 1.6. gojq comes with scripts/setup-deps.sh; where it
// is missing, jq alone is the peer and a line says so.
struct JqPeer {
  std::string program;  // "gojq" or "jq"
  std::string name;     // how the lines name it
};

inline std::vector<JqPeer> jq_peers() {
  std::vector<JqPeer> out;
  if (platform::find_program_on_path("gojq")) out.push_back({"gojq", "gojq"});
  else std::printf("gojq is not installed (scripts/setup-deps.sh installs it): jq 1.6 is the only peer\n");
  out.push_back({"jq", "jq 1.6"});
  return out;
}

// The output of a shell command.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

// True when every line of `listing` appears in `output`, in the same order.
inline bool holds_in_order(const std::vector<std::string>& output, const std::vector<std::string>& listing) {
  std::size_t i = 0;
  for (const auto& line : output)
    if (i < listing.size() && line == listing[i]) ++i;
  return i == listing.size();
}

// `velm <word>` against `<jq> -r <program> <manifest>` for each JSON program
// (gojq, jq 1.6), `starts` starts of each a round, once every peer is seen
// to print the same listing (at least 1,900 lines) and velm to print it too,
// line for line and in order. The closing line is the larger of the shim's
// ratios, against the stronger peer. Returns the exit code of the benchmark.
inline int compare_listing_with_jq(const BenchHome& home, const std::string& velmora, const std::string& word,
                                   const std::string& program, int rounds, int starts,
                                   const std::string& subject_name, bench_support::Goal goal) {
  const std::filesystem::path& manifest = home.manifest();
  // Every start, timed ones too, is held to the text checked below: its
  // output read whole through a pipe (on both sides alike) and compared.
  auto repeated = [starts](const std::vector<std::string>& argv, const std::string& printed) {
    return [argv, starts, printed] {
      for (int i = 0; i < starts; ++i) {
        const auto got = bench_support::run_printed(argv);
        if (got.exit_code != 0 || got.out != printed) {
          std::fprintf(stderr, "a run of %s failed or printed another text (exit %d, %zu bytes of %zu)\n",
                       argv[0].c_str(), got.exit_code, got.out.size(), printed.size());
          std::exit(1);
        }
      }
    };
  };
  const std::string velm_text = output_of("'" + velmora + "' " + word);
  const auto velm_listing = lines_of(velm_text);
  const auto peers = jq_peers();
  std::vector<std::string> listing;
  std::vector<std::string> peer_texts;
  for (const auto& peer : peers) {
    peer_texts.push_back(output_of(peer.program + " -r '" + program + "' '" + manifest.string() + "'"));
    const auto lines = lines_of(peer_texts.back());
    std::printf("velm %s prints %zu lines, %s %zu listing lines\n", word.c_str(), velm_listing.size(),
                peer.name.c_str(), lines.size());
    bench_support::check_result(lines.size() >= 1900, peer.name + " printed no listing");
    bench_support::check_result(listing.empty() || lines == listing, peer.name + " printed another listing");
    listing = lines;
  }
  bench_support::check_result(holds_in_order(velm_listing, listing),
                              "velm " + word + " does not print the listing the JSON programs print");
  auto velm_with = [&](const std::string& velm) { return repeated({velm, word}, velm_text); };
  velm_with(velmora)();
  double closing = 0;
  std::string strongest;
  for (std::size_t p = 0; p < peers.size(); ++p) {
    const auto& peer = peers[p];
    const std::vector<std::string> argv = {peer.program, "-r", program, manifest.string()};
    repeated(argv, peer_texts[p])();
    const auto r = compare_bare_and_shim(home, velmora, subject_name, peer.name + " -r listing", rounds, velm_with,
                                         repeated(argv, peer_texts[p]));
    if (r.ratio() > closing) {
      closing = r.ratio();
      strongest = peer.name + " -r listing";
    }
  }
  bench_support::print_closing_ratio(subject_name + " (through the velm shim)", strongest + " (the stronger peer)",
                                     closing, goal);
  return 0;
}

}  // namespace bench_cli

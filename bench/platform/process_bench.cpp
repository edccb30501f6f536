// Child-process round trips (/bin/true: start, wait, reap) through our
// process layer, against the peer: posix_spawn + waitpid directly.
//
// The layer does more per child than the peer: a new session, pipes and the
// shared drainer for captured output, and by default the start through our
// supervisor process (one for all children, asked over a socket), which
// kills the child's tree when we end. Goal: layer / peer <= 1.3 with the
// default options.
//
// Three comparisons, each interleaved (bench/support/ratio.h): the default
// options (both streams captured), output to /dev/null, and output to
// /dev/null started directly without a supervisor. The closing line is the
// default options' ratio.
//
//   platform_bench [--rounds N] [--per-round N]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/ratio.h"

extern char** environ;

namespace {

bool peer_round_trip() {
  static char arg0[] = "/bin/true";
  static char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool layer_round_trip(const platform::SpawnOptions& options) {
  static const std::vector<std::string> argv = {"/bin/true"};
  auto child = platform::Process::spawn(argv, options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return false;
  }
  return child->wait().success();
}

// `count` round trips one after the other; false at the first failure.
bool repeat(int count, const std::function<bool()>& one) {
  for (int i = 0; i < count; ++i)
    if (!one()) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Short rounds, many of them: each subject run and its peer run lie close
  // together in time, so a burst of load on a shared machine hits both.
  int rounds = 41;
  int per_round = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--per-round") == 0) per_round = std::max(1, std::atoi(argv[i + 1]));
  }

  struct Variant {
    const char* name;
    platform::SpawnOptions options;
  };
  std::vector<Variant> variants(3);
  variants[0].name = "process layer round trip (captured)";
  variants[1].name = "process layer round trip (output discarded)";
  variants[1].options.capture_limit = 0;
  variants[2].name = "process layer round trip (discarded, no supervisor)";
  variants[2].options.capture_limit = 0;
  variants[2].options.die_with_parent = false;

  const std::string peer = "posix_spawn + waitpid";
  // Both sides warm (the layer's spawner and drainer threads, the page cache
  // of /bin/true) before the first timed round.
  for (const auto& v : variants)
    if (!repeat(20, [&] { return layer_round_trip(v.options); }) || !repeat(20, peer_round_trip)) return 1;

  double closing = 0;
  for (std::size_t i = variants.size(); i-- > 0;) {  // the default options last: their ratio closes
    const auto& v = variants[i];
    auto r = bench_support::interleave_checked(
        rounds, [&] { return repeat(per_round, [&] { return layer_round_trip(v.options); }); },
        [&] { return repeat(per_round, peer_round_trip); });
    std::printf("%s: %.1f us per child (median of %d rounds of %d)\n", v.name,
                r.subject_median() * 1e6 / per_round, r.rounds, per_round);
    std::printf("%s: %.1f us per child\n", peer.c_str(), r.peer_median() * 1e6 / per_round);
    std::printf("%s / %s: %.3f\n", v.name, peer.c_str(), r.ratio());
    if (i == 0) closing = r.ratio();
  }
  bench_support::print_closing_ratio(variants[0].name, peer, closing, bench_support::time_at_most(1.3));
  return 0;
}

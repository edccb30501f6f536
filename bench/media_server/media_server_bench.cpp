// The loopback media server against nginx serving the same file on 127.0.0.1,
// both loaded by wrk with 64 connections: whole-file GETs of a 100 MB file
// and GETs of random 1 MiB ranges. Runs alternate between the two servers in
// every round, so both see the same machine load. nginx gets as many worker
// processes as our server has threads, sendfile on and no access log.
//
// Prints requests/s and p99 latency of every run, the peak resident memory
// of our process and of nginx's processes under load, and, as its last line,
// the ratios ours/nginx with both goals (requests/s >= 0.9, p99 <= 1.2; met
// only when both are). Each server's answer is checked once first, byte for
// byte: the whole file and a range.
//
//   media_server_bench [--seconds N] [--rounds N] [--quick]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_core/media_server/local_server.h"
#include "support/nginx_cleanup.h"
#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/two_goals.h"

namespace {

namespace fs = std::filesystem;
using app_core::media_server::HttpServerOptions;
using app_core::media_server::LocalServerOptions;

constexpr int kConnections = 64;
constexpr int kThreads = 2;  // our server's threads and nginx's workers
constexpr double kP99Goal = 1.2;  // our p99 latency over nginx's, at most

// A file of /proc, read whole; empty when the process has gone (a read of a
// process that exits meanwhile fails, and a stream would throw for it).
std::string read_proc_file(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

long rss_kb(pid_t pid) {
  const std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nVmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 7);
}

// nginx's master and its workers.
long process_tree_rss_kb(pid_t root) {
  long total = rss_kb(root);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc_file((entry.path() / "stat").string());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == root) total += rss_kb(std::stoi(name));
  }
  return total;
}

struct WrkResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  long errors = 0;
  std::string raw;
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;
}

WrkResult run_wrk(const std::string& url, int seconds, const std::optional<fs::path>& script) {
  std::string cmd = "wrk -t4 -c" + std::to_string(kConnections) + " -d" + std::to_string(seconds) +
                    "s --timeout 30s --latency ";
  if (script) cmd += "-s '" + script->string() + "' ";
  cmd += "'" + url + "' 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.raw.append(buf, n);
  if (p) ::pclose(p);
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requests_per_second = std::stod(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s|m))"))) r.p99_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(r.raw, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) r.errors += std::stol(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    r.errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  return r;
}

// Samples a process's resident memory while a run goes on.
class PeakSampler {
 public:
  explicit PeakSampler(std::function<long()> sample) : sample_(std::move(sample)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), sample_());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::function<long()> sample_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

pid_t start_nginx(const fs::path& dir, const fs::path& file, unsigned short port) {
  const fs::path conf = dir / "nginx.conf";
  std::ofstream out(conf);
  out << "daemon off;\nmaster_process on;\nworker_processes " << kThreads << ";\npid " << (dir / "nginx.pid").string()
      << ";\nerror_log " << (dir / "nginx-error.log").string() << ";\n"
      << (::geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
      << "  types { video/mp4 mp4; }\n  server {\n    listen 127.0.0.1:" << port << ";\n"
      << "    location = /clip.mp4 { alias " << file.string() << "; add_header Cache-Control no-store; }\n  }\n}\n";
  out.close();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, ended whole on SIGINT or SIGTERM (support/nginx_cleanup.h)
    ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (pid > 0) {
    ::setpgid(pid, pid);  // before the child's own call, too, so the group exists when tracked
    bench_support::nginx_detail::track(pid);
  }
  return pid;
}

unsigned short free_port() {
  auto port = app_core::media_server::choose_local_server_port();
  return port ? *port : 18080;
}

// Whether `url` answers the bytes of `file` from `first` on, `length` of
// them (the whole file when `whole`, else asked as a range), as curl saw
// them; `scratch` is where curl writes them. A server that stalls fails
// the check after a minute.
bool serves_bytes(const std::string& url, const fs::path& file, std::uint64_t first, std::uint64_t length, bool whole,
                  const fs::path& scratch) {
  std::vector<std::string> argv = {"curl", "-s", "-f", "--max-time", "60", "-o", scratch.string()};
  if (!whole) argv.insert(argv.end(), {"-r", std::to_string(first) + "-" + std::to_string(first + length - 1)});
  argv.push_back(url);
  bool right = bench_support::run_quiet(argv);
  std::ifstream want(file, std::ios::binary), got(scratch, std::ios::binary);
  want.seekg(static_cast<std::streamoff>(first));
  std::vector<char> a(1 << 20), b(1 << 20);
  for (std::uint64_t left = length; right && left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, a.size()));
    right = want.read(a.data(), n) && got.read(b.data(), n) && std::equal(a.begin(), a.begin() + n, b.begin());
    left -= static_cast<std::uint64_t>(n);
  }
  right = right && got.peek() == std::char_traits<char>::eof();
  fs::remove(scratch);
  return right;
}

bool answers(const std::string& url) {
  std::string cmd = "curl -s --max-time 10 -o /dev/null -r 0-0 -w '%{http_code}' '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[16] = {};
  if (p) {
    (void)!std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
  }
  return std::string(buf) == "206";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, rounds = bench_support::kMinRounds;
  std::uint64_t size = 100'000'000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(bench_support::kMinRounds, std::atoi(argv[++i]));
    else if (a == "--quick") seconds = 1, size = 8'000'000;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // Removed however the run ends, also when a wrong answer ends it.
  const test_support::TempDir temp("velmora-media-bench");
  const fs::path& dir = temp.path();
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path file = dir / "clip.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& w : block) w = gen();
      auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  const fs::path script = dir / "ranges.lua";
  std::ofstream(script) << "math.randomseed(7)\nrequest = function()\n  local first = math.random(0, " << size - 1048576
                        << ")\n  return wrk.format(\"GET\", nil, {[\"Range\"] = \"bytes=\" .. first .. \"-\" .. (first + "
                           "1048575)})\nend\n";

  LocalServerOptions options;
  options.http.threads = kThreads;
  options.http.max_connections = 4096;
  auto server = app_core::media_server::start_local_server(options);
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().c_str());
    return 1;
  }
  const std::string ours = app_core::media_server::register_local_server_file(**server, file.string());
  const unsigned short nginx_port = free_port();
  const pid_t nginx = start_nginx(dir, file, nginx_port);
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port) + "/clip.mp4";
  for (int i = 0; i < 100 && !answers(theirs); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!answers(theirs) || !answers(ours)) {
    std::fprintf(stderr, "a server does not answer\n");
    ::kill(-nginx, SIGKILL);
    ::waitpid(nginx, nullptr, 0);
    bench_support::nginx_detail::untrack(nginx);
    return 1;
  }
  // Each server's answer, checked once: the whole file, and a range from
  // inside it, byte for byte (a failed check ends the run; nginx is ended
  // at exit).
  const std::uint64_t range_first = size / 3, range_length = std::min<std::uint64_t>(size - range_first, 1048576);
  for (const auto& [url, who] : {std::pair{ours, "the media server"}, std::pair{theirs, "nginx"}}) {
    bench_support::check_result(serves_bytes(url, file, 0, size, true, dir / "answer.bin"),
                                std::string(who) + " did not answer the whole file's bytes");
    bench_support::check_result(serves_bytes(url, file, range_first, range_length, false, dir / "answer.bin"),
                                std::string(who) + " did not answer a range's bytes");
  }

  struct Totals {
    double rps = 0, p99 = 0;
    long errors = 0;
    int runs = 0;
  };
  std::map<std::string, Totals> totals;  // "<mode> <server>"
  std::map<std::string, std::vector<WrkResult>> per_round;  // "<mode> <server>", one per round
  long our_peak = 0, nginx_peak = 0;
  const long our_idle = rss_kb(::getpid());
  std::printf("%-8s %-7s %12s %10s %7s\n", "mode", "server", "requests/s", "p99 ms", "errors");
  for (int round = 0; round < rounds; ++round) {
    for (const std::string mode : {"whole", "ranges"}) {
      std::optional<fs::path> lua;
      if (mode == "ranges") lua = script;
      std::vector<std::string> order = {"ours", "nginx"};
      if (round % 2) std::reverse(order.begin(), order.end());
      for (const auto& who : order) {
        const bool is_ours = who == "ours";
        PeakSampler sampler([&] { return is_ours ? rss_kb(::getpid()) : process_tree_rss_kb(nginx); });
        WrkResult r = run_wrk(is_ours ? ours : theirs, seconds, lua);
        long peak = sampler.stop();
        (is_ours ? our_peak : nginx_peak) = std::max(is_ours ? our_peak : nginx_peak, peak);
        std::printf("%-8s %-7s %12.1f %10.2f %7ld\n", mode.c_str(), who.c_str(), r.requests_per_second, r.p99_ms,
                    r.errors);
        if (r.requests_per_second == 0) std::fprintf(stderr, "%s\n", r.raw.c_str());
        per_round[mode + " " + who].push_back(r);
        auto& t = totals[mode + " " + who];
        t.rps += r.requests_per_second;
        t.p99 += r.p99_ms;
        t.errors += r.errors;
        ++t.runs;
      }
    }
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  bench_support::nginx_detail::untrack(nginx);
  server->reset();

  std::printf("peak RSS under load: ours %.1f MiB (idle %.1f MiB), nginx %.1f MiB\n", our_peak / 1024.0,
              our_idle / 1024.0, nginx_peak / 1024.0);
  long errors = 0;
  for (auto& [k, t] : totals) errors += t.errors;
  // Medians of the per-round ratios, so one noisy run does not move them; a
  // round in which either server's time a request (the reciprocal of its
  // requests a second) was more than twice its median ran on a disturbed
  // machine, is named and left out (the same rule as every benchmark's).
  std::map<std::string, std::vector<std::size_t>> disturbed;  // by mode
  for (const std::string mode : {"whole", "ranges"}) {
    auto request_ms = [&](const std::string& who) {
      std::vector<double> out;
      for (const auto& r : per_round[mode + " " + who])
        out.push_back(r.requests_per_second > 0 ? 1000.0 / r.requests_per_second : 0);
      return out;
    };
    const auto ours_ms = request_ms("ours"), nginx_ms = request_ms("nginx");
    disturbed[mode] = bench_support::disturbed_rounds_of(ours_ms, nginx_ms);
    bench_support::report_disturbed_rounds(ours_ms, nginx_ms, "ms a request", mode);
  }
  auto ratio = [&](const std::string& mode, bool rps) {
    const auto& a = per_round[mode + " ours"];
    const auto& b = per_round[mode + " nginx"];
    const auto& left_out = disturbed[mode];
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (std::find(left_out.begin(), left_out.end(), i) != left_out.end()) continue;
      const double x = rps ? a[i].requests_per_second : a[i].p99_ms;
      const double y = rps ? b[i].requests_per_second : b[i].p99_ms;
      if (y > 0) r.push_back(x / y);
    }
    return bench_support::median(r);
  };
  std::printf("ours/nginx: requests/s (higher is better) whole %.2f ranges %.2f (goal >= 0.9); p99 (lower is "
              "better) whole %.2f ranges %.2f "
              "(goal <= 1.2); errors %ld\n",
              ratio("whole", true), ratio("ranges", true), ratio("whole", false), ratio("ranges", false), errors);
  std::printf("(the closing ratio is of requests a second, the lower of whole files and ranges; the p99 goal is "
              "on the higher of the two)\n");
  const double p99 = std::max(ratio("whole", false), ratio("ranges", false));
  char p99_goal[96];
  std::snprintf(p99_goal, sizeof p99_goal, "p99 latency at most %g times nginx's (%.3f)", kP99Goal, p99);
  bench_support::print_closing_ratio("media server", "nginx", std::min(ratio("whole", true), ratio("ranges", true)),
                                     bench_support::speed_at_least(0.9), {p99_goal, p99 <= kP99Goal});
  return errors == 0 ? 0 : 1;
}

// Streaming a 200 MB file from a server on 127.0.0.1 through the
// `videoproxy` scheme, against libcurl fetching the same file directly.
// Both go through libcurl (the proxy through the system's one HTTP client).
// Counters: both throughputs, their ratio (goal >= 0.9) and how far the
// process's peak resident memory grew during the proxied transfers (the
// proxy holds at most its buffer, not the file). Every transfer, timed ones
// too, is held to the whole file: libcurl's transfer must succeed with
// status 200, the proxy's answer must be 200, and each must deliver all of
// its 200 MB; one that does not ends the benchmark.
#include <benchmark/benchmark.h>

#include "support/gbench_ratio.h"
#include "support/ratio.h"
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_core/managed_states.h"
#include "app_core/net/video_proxy_scheme.h"
#include "shell/headless.h"

namespace {

constexpr std::size_t kFileBytes = 200u << 20;
// Rounds of one proxied and one direct transfer, the first of each alternating.
constexpr int kRounds = 25;

class Host {
 public:
  Host() : block_(1u << 20, 'v') {
    server_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kFileBytes, "video/mp4", [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::size_t n = std::min(length, block_.size());
        (void)offset;
        return sink.write(block_.data(), n);
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Host() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

 private:
  std::string block_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::size_t discard(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

// A transfer that did not deliver the whole file did not do the work timed.
void check_whole(const char* side, bool ok, std::size_t bytes, const std::string& why) {
  bench_support::check_result(ok && bytes == kFileBytes, std::string(side) + " delivered " + std::to_string(bytes) +
                                                             " of " + std::to_string(kFileBytes) + " bytes" +
                                                             (why.empty() ? "" : " (" + why + ")"));
}

void curl_direct(const std::string& url) {
  std::size_t total = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  check_whole("libcurl", code == CURLE_OK && status == 200, total,
              code != CURLE_OK ? curl_easy_strerror(code) : "status " + std::to_string(status));
}

void through_proxy(const shell::App& app, const std::shared_ptr<app_core::ProxyUrlMap>& map,
                   const std::string& url) {
  map->write([&](auto& m) { m["bench-token"] = url; });
  shell::SchemeRequest request;
  request.uri = "videoproxy://localhost/bench-token";
  auto response = app.dispatch_scheme_request("videoproxy", request).wait();
  std::size_t total = response.body.size();
  if (response.stream)
    while (auto chunk = response.stream()) total += chunk->size();
  check_whole("the proxy", response.status == 200, total, "status " + std::to_string(response.status));
}

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_VideoProxyStreamVsCurl(benchmark::State& state) {
  Host host;
  shell::HeadlessApp headless;
  auto map = std::make_shared<app_core::ProxyUrlMap>();
  headless.app().register_scheme("videoproxy", app_core::videoproxy_protocol_closure(map));
  curl_direct(host.url());  // warm both paths once
  through_proxy(headless.app(), map, host.url());

  const long rss_before = peak_rss_kb();
  bench_support::Interleaved r;
  for (auto _ : state)  // one iteration: the interleaved rounds
    r = bench_support::interleave(
        kRounds, [&] { through_proxy(headless.app(), map, host.url()); }, [&] { curl_direct(host.url()); });
  // The two runs of a round saw the same machine: the ratio of throughputs
  // is the median of the rounds' (libcurl's time over the proxy's).
  state.counters["proxy_MiBps"] = kFileBytes / r.subject_median() / (1 << 20);
  state.counters["curl_MiBps"] = kFileBytes / r.peer_median() / (1 << 20);
  state.counters["ratio_vs_curl"] = 1.0 / r.ratio();
  state.counters["peak_rss_growth_MiB"] = (peak_rss_kb() - rss_before) / 1024.0;
}
BENCHMARK(BM_VideoProxyStreamVsCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The closing line is a throughput ratio: the proxy's over libcurl's (goal:
// at least 0.9).
int main(int argc, char** argv) {
  return bench_support::run_and_print_ratio(
      argc, argv, {"BM_VideoProxyStreamVsCurl", "ratio_vs_curl", "videoproxy", "libcurl direct",
                  bench_support::speed_at_least(0.9)});
}

#include "app_core/net/hf_mirror.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app_core/net/client.h"
#include "app_core/net/hosts.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace app_core::hf_mirror {
namespace {

constexpr std::string_view kTarget = "app_core::hf_mirror";
constexpr std::chrono::seconds kProbeTimeout{6};

}  // namespace

runtime::Result<std::filesystem::path> hf_cache_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return runtime::Err("app_data_dir: " + data.error());
  std::filesystem::path dir = *data / "models" / "llm" / "hf_cache";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return runtime::Err("create llm cache dir: " + ec.message());
  return dir;
}

std::string race_endpoints(const std::vector<std::string>& candidates, std::chrono::milliseconds timeout) {
  if (candidates.empty()) return {};
  struct Race {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> winner;
    std::size_t finished = 0;
  };
  auto race = std::make_shared<Race>();
  runtime::CancelSource cancel;
  for (const auto& candidate : candidates) {
    net::Request req;
    req.method = net::Method::Head;
    req.url = candidate + "/";
    req.total_timeout = timeout;
    req.cancel = cancel.token();
    auto pending = net::shared_http_client().fetch_async(std::move(req));
    pending.on_set([race, candidate](const tl::expected<net::Response, net::Error>& r) {
      std::lock_guard lock(race->mutex);
      ++race->finished;
      if (r && !race->winner) race->winner = candidate;
      race->done.notify_all();
    });
  }
  std::unique_lock lock(race->mutex);
  race->done.wait(lock, [&] { return race->winner || race->finished == candidates.size(); });
  std::optional<std::string> winner = race->winner;
  lock.unlock();
  cancel.cancel();  // the other probe is abandoned
  if (winner) {
    logging::info(kTarget, "[hf] endpoint race winner: {}", *winner);
    return *winner;
  }
  logging::info(kTarget, "[hf] endpoint race: none reachable, default {}", candidates.front());
  return candidates.front();
}

std::string race_hf_endpoint() {
  static std::once_flag once;
  static std::string chosen;
  std::call_once(once, [] { chosen = race_endpoints({net::hosts::hf_hub_url(), net::hosts::hf_mirror_url()}, kProbeTimeout); });
  return chosen;
}

}  // namespace app_core::hf_mirror

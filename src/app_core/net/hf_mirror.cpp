/*
 * Prepares the cache folder for language models and settles which hub address to use.
 * `race_hf_endpoint` passes the two configured addresses to `race_endpoints`, which makes one HEAD
 * probe for each, and keeps the result in a static for the life of the process. A race without a
 * winner falls back to the first address, so the order of the list is the order of preference.
 */
#include "app_core/net/hf_mirror.h"

#include <mutex>
#include <optional>

#include "app_core/net/client.h"
#include "app_core/net/hosts.h"
#include "runtime/log.h"
#include "runtime/race.h"
#include "platform/created_files.h"

namespace app_core::hf_mirror {
namespace {

constexpr std::string_view kTarget = "app_core::hf_mirror";
constexpr std::chrono::seconds kProbeTimeout{6};

}  // namespace

runtime::Result<std::filesystem::path> hf_cache_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return runtime::Err("app_data_dir: " + data.error());
  std::filesystem::path dir = *data / "models" / "llm" / "hf_cache";
  std::error_code ec = platform::make_folders(dir);
  if (ec) return runtime::Err("create llm cache dir: " + ec.message());
  return dir;
}

std::string race_endpoints(const std::vector<std::string>& candidates, std::chrono::milliseconds timeout) {
  if (candidates.empty()) return {};
  // Any answer wins (a hub may answer its root with an error status); the
  // others are cancelled and waited for briefly.
  std::vector<runtime::Attempt> probes;
  // Each probe owns copies of its URL and timeout, so it does not lean on this frame or on
  // `candidates` while it runs.
  for (const auto& candidate : candidates)
    probes.push_back([url = candidate + "/", timeout](const runtime::CancelToken& cancel) {
      net::Request req;
      req.method = net::Method::Head;
      req.url = url;
      req.total_timeout = timeout;
      req.cancel = cancel;
      return net::shared_http_client().fetch(req).has_value();
    });
  const int index = runtime::first_to_succeed(std::move(probes), timeout * 2 + std::chrono::seconds(2));
  const std::optional<std::string> winner = index < 0 ? std::nullopt : std::optional<std::string>(candidates[index]);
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
  // Callers that arrive during the race block here until `chosen` is set, so reading it afterwards
  // needs no lock.
  std::call_once(once, [] { chosen = race_endpoints({net::hosts::hf_hub_url(), net::hosts::hf_mirror_url()}, kProbeTimeout); });
  return chosen;
}

}  // namespace app_core::hf_mirror

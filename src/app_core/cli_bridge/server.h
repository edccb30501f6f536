// The window's end of the loopback bridge through which `velm` hands a job
// to a running window instance.
//
// The listener binds 127.0.0.1 at a port the system picks, publishes the
// port and a fresh token in cli-bridge.json (0600, written whole through a
// temporary file) and reads every new connection's request line on its own
// thread (bounded in size and time, many connections at once), so a
// connection that has not shown the token never holds a job's place. A
// request with the right token becomes a job on a thread of its own: the
// job registered in the pending-jobs map, the event "cli-summarize-job" to
// the interface, and one reply line when `cli_complete_job` delivers the
// result or the wait runs out. When no page of the interface listens for
// the event the job is answered as timed out at once, so `velm` goes on to
// its own extraction without waiting; a job whose `velm` has gone is
// dropped at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/cli_bridge/records.h"
#include "runtime/oneshot.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::cli_bridge {

struct BridgeOptions {
  // How long a connection waits for the interface's result. Shorter than the
  // command line's own wait, so the command line gets the time-out answer
  // and falls back instead of giving up silently.
  std::chrono::milliseconds job_wait{std::chrono::seconds(350)};
  // The whole request line must arrive within this time (at most 2 s is
  // used: `velm` writes its line at once).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(2)};
  // Longest request line; a longer one is refused.
  std::size_t max_request_bytes = 64 * 1024;
  // Connections still sending their request line. They never take a job's
  // place; when there are this many, the oldest one is closed for a new one.
  std::size_t max_unverified = 256;
  // Writing the reply may take this long (a peer that reads nothing).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};

  // The defaults with VELMORA_BRIDGE_JOB_WAIT_MS and
  // VELMORA_BRIDGE_REQUEST_TIMEOUT_MS applied (positive integers only).
  static BridgeOptions from_env();
};

// Whether two tokens are equal, in time that does not depend on where they
// first differ.
bool tokens_match(std::string_view a, std::string_view b);

// A new random token (UUID version 4 text).
std::string new_bridge_token();

// Writes cli-bridge.json into `app_data_dir` (created when missing) through
// a temporary file renamed over it, mode 0600 whatever the umask.
runtime::Result<void> write_bridge_file(const std::filesystem::path& app_data_dir, const CliBridgeFile& file);

// The bridge's managed state: its token and the pending-jobs map. Copies
// share the map.
class BridgeState {
 public:
  // Absent: the job's channel was dropped without a result.
  using Channel = runtime::OneShot<std::optional<CliJobResult>>;

  explicit BridgeState(std::string token);

  const std::string& token() const { return token_; }

  // Registers `id`; a job already pending under it is answered as dropped.
  // Returns the channel and a ticket naming this registration.
  std::pair<Channel, std::uint64_t> register_job(const std::string& id);
  // Takes the job out and delivers `result`; false when none was pending.
  bool complete(const CliJobResult& result);
  // Takes the job out only when it is still the registration `ticket`.
  void forget(const std::string& id, std::uint64_t ticket);
  std::size_t pending() const;

  // Keeps the listener alive as long as the state (set by `start_cli_bridge`).
  std::shared_ptr<void> serving;

 private:
  struct Entry {
    std::uint64_t ticket = 0;
    Channel channel;
  };
  struct Shared {
    mutable std::mutex mutex;
    std::map<std::string, Entry> jobs;
    std::uint64_t next_ticket = 1;
  };
  std::string token_;
  std::shared_ptr<Shared> shared_;
};

// A running listener. Dropping it stops accepting, answers every waiting
// connection as dropped and waits for the connection threads to end.
class BridgeServer {
 public:
  struct Inner;
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;

  // Binds, writes the bridge file into `app_data_dir` and starts accepting.
  // Failures are logged and returned.
  static runtime::Result<std::unique_ptr<BridgeServer>> start(const shell::App& app,
                                                               std::shared_ptr<BridgeState> state,
                                                               const std::filesystem::path& app_data_dir,
                                                               BridgeOptions options = {});

 private:
  explicit BridgeServer(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The set-up step's start of the bridge: a new token, the managed
// `BridgeState` and the listener (options from the environment). Reports
// nothing; failures are logged.
void start_cli_bridge(const shell::App& app);

// Command "cli_complete_job": delivers the interface's result to the
// waiting connection. A call whose `id` reads but whose other arguments do
// not still ends that job, with an error answer, and is rejected.
runtime::Result<void> cli_complete_job(BridgeState& state, const records::Args& args);

// Whether anything in the application takes "cli-summarize-job": a listener
// of the application, or a page of a content window that listens for it.
bool interface_takes_jobs(const shell::App& app);

}  // namespace app_core::cli_bridge

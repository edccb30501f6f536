// Managed states created by `run` before the event loop: the two token maps
// behind the custom URI schemes, the media server's state and the launch
// arguments. Each is registered once with the shell and reached by type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "records/record.h"
#include "runtime/rwlock.h"

namespace app_core {

// Token (a random UUID v4 text) to a remote media URL or a local file path.
using TokenMap = runtime::RwLock<std::map<std::string, std::string>>;

// Token to remote media URL, read by the `videoproxy` scheme.
struct ProxyUrlMap : TokenMap {};

// A local file registered for serving: the path as it was given and the file
// it named then (device and inode, links followed). Only that file is served
// under its token: a link re-pointed or a file put in its place later serves
// nothing.
struct RegisteredFile {
  std::string path;
  // None when nothing was there at registration.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};
using FileTokenMap = runtime::RwLock<std::map<std::string, RegisteredFile>>;

// Token to registered local file, read by the `localfile` scheme. A type of
// its own so the maps are told apart by type.
struct LocalFileMap : FileTokenMap {};

// The running loopback media server: its own token map and its port.
struct LocalServerData {
  unsigned short port = 0;
  FileTokenMap tokens;
  // The listener and its threads. Declared last, so they stop (when the last
  // handle on the data goes) before the map they read is destroyed.
  std::shared_ptr<void> serving;
};

// Nothing when the media server could not start.
struct LocalServerState {
  std::shared_ptr<LocalServerData> server;
};

}  // namespace app_core

namespace app_core::cli {

// The windowed face's launch arguments.
struct CliArgs {
  std::optional<std::string> url;
  std::optional<std::string> file;
  std::optional<std::string> input;
  std::optional<std::string> summarize;

  bool empty() const { return !url && !file && !input && !summarize; }
  friend bool operator==(const CliArgs&, const CliArgs&) = default;
};
// Also the payload of the "cli-args" event; absent values are written as null.
VELM_RECORD(CliArgs, field(&CliArgs::url, "url"), field(&CliArgs::file, "file"),
            field(&CliArgs::input, "input"), field(&CliArgs::summarize, "summarize"));

struct CLIArgsState : runtime::RwLock<CliArgs> {};

}  // namespace app_core::cli

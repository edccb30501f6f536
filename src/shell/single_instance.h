// Single instance over a Unix socket: the first launch becomes the primary
// instance and listens; a later launch hands its arguments and working folder
// to the primary and ends.
//
// The primary holds an exclusive lock on "<identifier>.lock" for its whole
// life and listens on "<identifier>.sock" beside it, in a folder only the user
// can enter ($XDG_RUNTIME_DIR when it is the user's and writable by the user
// alone, or else /tmp/<identifier>-<uid>). A second launch
// sees the lock taken, connects and sends one JSON object {"args": [...],
// "cwd": "..."}. The primary accepts only peers running as the same user,
// reads at most 1 MiB with a time-out, and hands each launch to the handler
// on its listener thread (`deliver_to(app)` queues it to the app's main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace shell {

class App;

struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  struct Claim {
    std::unique_ptr<SingleInstance> primary;  // set when this launch is the primary
    bool forwarded = false;                   // true when a running primary took `launch`
  };

  // Becomes the primary for `identifier` (listening until destroyed), or
  // forwards `launch` to the running primary. `folder` empty: the default.
  static runtime::Result<Claim> claim(const std::string& identifier, const SecondLaunch& launch,
                                      Handler on_second_launch, std::filesystem::path folder = {});

  // The folder for the lock and socket files, created with mode 0700.
  static runtime::Result<std::filesystem::path> default_folder(const std::string& identifier);

  ~SingleInstance();  // stops listening, removes the socket, releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const;

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A handler that delivers second launches to `app` on its main thread
// (`App::deliver_second_instance`).
SingleInstance::Handler deliver_to(const App& app);

}  // namespace shell

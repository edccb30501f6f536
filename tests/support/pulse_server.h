// A private PulseAudio server for a test: its own runtime folder in a
// temporary folder, a null output ("velm_null", whose monitor carries what
// is played) and a null microphone ("velm_mic") as the defaults, anonymous
// access on one Unix socket. While it lives, PULSE_SERVER points this
// process and its children at it, and PULSE_RUNTIME_PATH gives their
// PulseAudio clients a runtime folder inside its own (without one a client
// makes a "pulse-*" folder in the temporary folder and leaves it there); the
// previous values come back afterwards.
// With `Sound::Tones` a sine tone plays on the output and another on a
// second null output whose monitor ("velm_mic.monitor") is the microphone:
// like a real microphone it hands over its sound in the fragments a client
// asks for and reports its latency (PulseAudio's own sine source does
// neither: it delivers two-second blocks whose latency cannot be read, so
// FFmpeg stamps them up to a block late). `Sound::SineSource` makes that
// sine source ("velm_sine") the microphone, beside the silent null output:
// the unkind case of a source that hands over seconds at once.
//
//   test_support::PulseServer pulse;
//   if (!pulse.ok()) GTEST_SKIP() << pulse.error();
#pragma once

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_search.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace test_support {

class PulseServer {
 public:
  enum class Sound { Silent, Tones, SineSource };

  explicit PulseServer(Sound sound = Sound::Silent) {
    auto program = platform::find_program_on_path("pulseaudio");
    auto pactl = platform::find_program_on_path("pactl");
    if (!program || !pactl) {
      error_ = "pulseaudio and pactl are not installed (Debian: pulseaudio, pulseaudio-utils)";
      return;
    }
    const std::string socket = (dir_.path() / "native").string();
    platform::SpawnOptions options;
    options.set_env = {{"HOME", dir_.path().string()},
                       {"XDG_RUNTIME_DIR", dir_.path().string()},
                       {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                       {"PULSE_RUNTIME_PATH", (dir_.path() / "pulse").string()}};
    options.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"};
    options.capture_limit = 64 << 10;
    std::vector<std::string> argv{program->string(), "-n", "--daemonize=no", "--exit-idle-time=-1",
                                  "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr",
                                  "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                  "-L", "module-null-sink sink_name=velm_null"};
    std::string microphone = "velm_mic";
    if (sound == Sound::Tones) {
      microphone = "velm_mic.monitor";
      argv.insert(argv.end(), {"-L", "module-null-sink sink_name=velm_mic",
                               "-L", "module-sine sink=velm_mic frequency=440",
                               "-L", "module-sine sink=velm_null frequency=660"});
    } else if (sound == Sound::SineSource) {
      microphone = "velm_sine";
      argv.insert(argv.end(), {"-L", "module-sine-source source_name=velm_sine frequency=440"});
    } else {
      argv.insert(argv.end(), {"-L", "module-null-source source_name=velm_mic"});
    }
    auto server = platform::Process::spawn(argv, options);
    if (!server) {
      error_ = "pulseaudio did not start: " + server.error();
      return;
    }
    server_.emplace(std::move(*server));
    const std::string address = "unix:" + socket;
    const std::string client_runtime = (dir_.path() / "client").string();
    for (int i = 0; i < 100 && !server_->exited(); ++i) {
      platform::SpawnOptions ask;
      ask.set_env = {{"PULSE_SERVER", address}, {"PULSE_RUNTIME_PATH", client_runtime}};
      auto run = platform::run_captured({pactl->string(), "set-default-source", microphone}, ask,
                                        std::chrono::seconds(5));
      if (run && run->status.success())
        run = platform::run_captured({pactl->string(), "set-default-sink", "velm_null"}, ask, std::chrono::seconds(5));
      if (run && run->status.success()) {
        server_env_.emplace("PULSE_SERVER", address);
        runtime_env_.emplace("PULSE_RUNTIME_PATH", client_runtime);
        address_ = address;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "pulseaudio did not come up: " + server_->stderr_text();
    server_->kill_tree();
  }
  ~PulseServer() {
    server_env_.reset();
    runtime_env_.reset();
    if (server_) {
      resume();  // never left stopped, should ending it fail
      server_->kill_tree();
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Ends the server at once, as a crash would; its clients lose it.
  void kill() {
    if (server_) {
      server_->kill_tree();
      (void)server_->wait_for(std::chrono::seconds(5));
    }
  }

  // Stops the server where it is (SIGSTOP), as a hung one would be: its
  // sockets stay open and its clients wait on it. `resume` lets it go on;
  // the destructor resumes it before ending it.
  bool pause() {
    if (!server_ || ::kill(server_->pid(), SIGSTOP) != 0) return false;
    paused_ = true;
    return true;
  }
  void resume() {
    if (server_ && paused_) ::kill(server_->pid(), SIGCONT);
    paused_ = false;
  }

  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"velmora-pulse"};
  std::string address_;
  std::string error_;
  std::optional<ScopedEnv> server_env_, runtime_env_;
  std::optional<platform::Process> server_;
  bool paused_ = false;
};

}  // namespace test_support

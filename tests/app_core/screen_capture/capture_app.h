// The capture commands through the application's real dispatch on the
// headless shell, with the three capture states registered as `run` does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "app_core/scap_audio_capture/scap_audio_capture.h"
#include "app_core/scap_capture/scap_capture.h"
#include "app_core/screen_capture/screen_capture.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace capture_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using app_core::screen_capture::ScreenCaptureState;

class CaptureApp {
 public:
  explicit CaptureApp(const fs::path& home) {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(home));
    state_ = ScreenCaptureState::make();
    app().manage(state_);
    app().manage(std::make_shared<app_core::scap_capture::ScapCaptureState>());
    app().manage(std::make_shared<app_core::scap_audio_capture::ScapAudioCaptureState>());
    app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  ~CaptureApp() { headless_.reset(); }

  const shell::App& app() const { return headless_->app(); }
  shell::HeadlessApp& headless() { return *headless_; }
  ScreenCaptureState& state() { return *state_; }

  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(app(), command, std::move(args));
  }
  Json start(Json config) { return call("start_screen_capture", Json{{"config", std::move(config)}}); }
  Json stop() { return call("stop_screen_capture"); }
  Json status() { return call("get_screen_capture_status"); }

  // The payloads of the events of that name, in order.
  std::vector<Json> payloads(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : headless_->events())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }

 private:
  std::optional<shell::HeadlessApp> headless_;
  std::shared_ptr<ScreenCaptureState> state_;
};

// FFmpeg programs running below this test process.
inline std::vector<pid_t> our_ffmpegs() { return test_support::running_program("ffmpeg", ::getpid()); }

// The recorder of an Xvfb display the test starts, with a home of the
// test's; at the end no FFmpeg of ours is left.
class DisplayRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    if (!xvfb_.ok()) GTEST_SKIP() << xvfb_.error();
    capture_.emplace(dir_ / "home");
    capture_->state().settings.display = xvfb_.display();
  }
  void TearDown() override {
    capture_.reset();
    EXPECT_TRUE(test_support::eventually([] { return our_ffmpegs().empty(); }, std::chrono::seconds(10)));
  }

  test_support::TempDir dir_{"velmora-capture"};
  // FFmpeg's sound input and `pactl` are sound-server clients: with the
  // user's own home they leave a cookie there and a runtime folder in the
  // temporary folder, even when no server answers.
  test_support::TempHome home_{"velmora-capture-home"};
  test_support::Xvfb xvfb_;
  std::optional<CaptureApp> capture_;
};

inline Json idle_status() {
  return Json{{"ok",
               {{"is_recording", false},
                {"output_path", nullptr},
                {"duration_seconds", 0},
                {"chunk_count", 0},
                {"current_chunk_path", nullptr}}}};
}

}  // namespace capture_test

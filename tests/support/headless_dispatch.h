// A test fixture with the application on the headless shell and its real
// dispatch as the command handler, a "main" window, and a home of the
// test's own with a temporary folder inside it (TMPDIR points there while
// the test runs: work folders, their leftovers and the checks on them do not
// meet those of tests running beside it). For test programs that link
// app_core.
//
//   class Roads : public test_support::HeadlessDispatchTest {
//    protected:
//     Roads() : HeadlessDispatchTest("velmora-roads-home", std::chrono::seconds(300)) {}
//   };
//   TEST_F(Roads, ...) { Json reply = call("compress_video", args); }
//
// A fixture that sets up more calls HeadlessDispatchTest::SetUp() first.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/temp_dir.h"

namespace test_support {

class HeadlessDispatchTest : public ::testing::Test {
 protected:
  // `home_name` names the home folder; `wait` bounds each `call`.
  explicit HeadlessDispatchTest(const std::string& home_name, std::chrono::seconds wait = std::chrono::seconds(120))
      : home_(home_name), wait_(wait) {}

  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "tmp");
    tmpdir_.emplace("TMPDIR", (home_.path() / "tmp").string());
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(home_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(headless_->app().create_window("main", {}));
  }

  // One command through the dispatch: {"ok": value} or {"error": text}.
  nlohmann::ordered_json call(const std::string& command, nlohmann::ordered_json args) {
    return call_command(headless_->app(), command, std::move(args), wait_);
  }

  TempDir home_;
  std::optional<ScopedEnv> tmpdir_;
  std::optional<shell::HeadlessApp> headless_;

 private:
  std::chrono::seconds wait_;
};

}  // namespace test_support

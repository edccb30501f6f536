/*
 * Feeds hand-built run events to on_run_event and judges the outcome by what is left behind: a
 * file under a temporary root and the text of a log file. Before each test the fixture builds a
 * headless application on that root and points the logger at the log file. The exit test relies on
 * the order of its steps, because the recorded token and the token in the file together decide
 * whether the file goes.
 */
#include "app_core/lib/run_events.h"
#include "app_core/cli_bridge/bridge_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/log.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class RunEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(root_));
    fs::create_directories(root_ / "data");
    logging::reset_logger_for_tests();
    ASSERT_TRUE(logging::install_file_logger((root_ / "test.log").string(), logging::Filter::parse("info")));
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the logger is reset and the application
    // gone while the temporary directory still exists.
    logging::reset_logger_for_tests();
    headless_.reset();
  }
  std::string log() const {
    std::ifstream in(root_ / "test.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const shell::App& app() { return headless_->app(); }

  test_support::TempDir tmp_{"velmora-run-events"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path root_ = tmp_.path();
  std::optional<shell::HeadlessApp> headless_;
};

TEST_F(RunEvents, ExitRemovesTheBridgeFileAndToleratesItsAbsence) {
  const fs::path bridge = root_ / "data" / "cli-bridge.json";
  shell::RunEvent exit;
  exit.kind = shell::RunEvent::Kind::Exit;
  // Another process's file stays.
  std::ofstream(bridge) << R"({"port":1,"token":"theirs"})";
  app_core::on_run_event(app(), exit);
  EXPECT_TRUE(fs::exists(bridge));
  // The file this process wrote goes.
  app_core::cli_bridge::note_bridge_file_replacing(root_ / "data", "ours");
  // The stream is a temporary that closes at the end of the statement, so the whole text is in the
  // file before the next call looks at it.
  std::ofstream(bridge, std::ios::trunc) << R"({"port":1,"token":"ours"})";
  app_core::cli_bridge::note_bridge_file_written("ours");
  app_core::on_run_event(app(), exit);
  EXPECT_FALSE(fs::exists(bridge));
  app_core::on_run_event(app(), exit);  // nothing to remove: no error, no log line
  EXPECT_EQ(log(), "");
}

TEST_F(RunEvents, FocusOfContentWindowsIsLogged) {
  auto focus = [&](const std::string& label, bool focused) {
    shell::RunEvent e;
    e.kind = shell::RunEvent::Kind::Window;
    e.label = label;
    e.window.kind = shell::WindowEvent::Kind::Focused;
    e.window.focused = focused;
    app_core::on_run_event(app(), e);
  };
  focus("main-2", true);
  focus("velm-pet", true);
  focus("main", false);
  std::string text = log();
  EXPECT_NE(text.find("INFO app_core] Content window `main-2` focused\n"), std::string::npos) << text;
  // This window did gain focus, so its absence shows that the label is filtered. The main window
  // only lost focus, which is not logged either.
  EXPECT_EQ(text.find("velm-pet"), std::string::npos);
  EXPECT_EQ(text.find("`main`"), std::string::npos);
}

TEST_F(RunEvents, ThemeChangesOfOtherWindowsChangeNothing) {
  shell::RunEvent e;
  e.kind = shell::RunEvent::Kind::Window;
  e.label = "main-2";
  e.window.kind = shell::WindowEvent::Kind::ThemeChanged;
  e.window.theme = shell::Theme::Dark;
  app_core::on_run_event(app(), e);
  EXPECT_EQ(log(), "");
}

}  // namespace

// The executable as a user launches it: help and version, verbs, the
// windowed face on the headless shell, and the invoke harness.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-entry-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(home_);
  }

  platform::SpawnOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    platform::SpawnOptions o;
    o.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELMORA_LOG"};
    // The single-instance socket lives in the runtime folder: one per test.
    o.set_env = {{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", home_.string()}};
    for (auto& e : extra) o.set_env.push_back(std::move(e));
    return o;
  }

  platform::CapturedRun run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), VELMORA_EXE);
    auto r = platform::run_captured(args, options(std::move(env)), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : platform::CapturedRun{};
  }

  fs::path data_dir() const { return home_ / ".local/share/co.velmora.desktop"; }
  fs::path log_path() const { return data_dir() / "velmora.log"; }

  std::string read(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Starts the windowed face, waits until the setup step has finished, then
  // asks it to end with SIGTERM. Returns the exit status.
  platform::ExitStatus windowed_launch(std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), VELMORA_EXE);
    auto child = platform::Process::spawn(args, options(std::move(env)));
    EXPECT_TRUE(child);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    size_t starts_before = count(read(log_path()), "Starting Velmora application...");
    while (std::chrono::steady_clock::now() < deadline &&
           count(read(log_path()), "Starting Velmora application...") == starts_before) {
      if (child->try_wait()) break;
      std::this_thread::sleep_for(20ms);
    }
    child->terminate_tree(10s);
    return child->wait();
  }

  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  fs::path home_;
};

TEST_F(Launch, VersionAndHelpEndBeforeAnythingIsCreated) {
  auto version = run({"--version"}, {{"VELMORA_LOG", "trace"}});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_TRUE(version.stdout_text.rfind("Velmora ", 0) == 0) << version.stdout_text;
  EXPECT_EQ(version.stdout_text.back(), '\n');

  auto help = run({"help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.stdout_text.find("Usage: velm <command> [args] [options]"), std::string::npos);
  EXPECT_EQ(help.stderr_text, "");
  EXPECT_TRUE(fs::is_empty(home_)) << "help or version created files";
}

TEST_F(Launch, VerbsRunTheCommandLineFaceOnly) {
  auto verb = run({"auth", "check"});
  EXPECT_EQ(verb.status.code, 1);
  EXPECT_NE(verb.stderr_text.find("not available"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(Launch, WindowedFaceLogsAndAppendsAcrossLaunches) {
  auto first = windowed_launch({"--url", "https://v.test/a"}, {{"VELMORA_LOG", "off"}});
  EXPECT_EQ(first.code, 0) << first.describe();
  std::string log = read(log_path());
  // The first line of a launch is the logger's own; the user's filter value
  // was replaced by the default, so info lines are there.
  EXPECT_EQ(log.find("] Log file initialized at: \"" + log_path().string() + "\"\n"),
            log.find(']')) << log;
  EXPECT_NE(log.find(" INFO app_core] Starting Velmora application...\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(data_dir() / "ffmpeg"));

  auto second = windowed_launch({});
  EXPECT_EQ(second.code, 0);
  std::string both = read(log_path());
  EXPECT_EQ(both.rfind(log, 0), 0u) << "the older lines must stay";
  EXPECT_EQ(count(both, "Starting Velmora application..."), 2u);
}

TEST_F(Launch, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  auto first = platform::Process::spawn({VELMORA_EXE}, options());
  ASSERT_TRUE(first) << first.error();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         read(log_path()).find("Starting Velmora application...") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  auto second = run({"--url", "https://v.test/second"});
  EXPECT_EQ(second.status.code, 0);
  // The running instance logs the forwarded launch; no second log header.
  deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         read(log_path()).find("[SingleInstance] CLI args: url=Some(\"https://v.test/second\")") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  std::string log = read(log_path());
  EXPECT_NE(log.find("[SingleInstance] CLI args: url=Some(\"https://v.test/second\")"), std::string::npos) << log;
  EXPECT_EQ(count(log, "Log file initialized at"), 1u);
  first->terminate_tree(10s);
  EXPECT_EQ(first->wait().code, 0);
}

TEST_F(Launch, UncreatableDataFolderFailsTheStartCleanly) {
  // A file where the data folder's parent must be.
  fs::create_directories(home_ / ".local");
  std::ofstream(home_ / ".local/share") << "not a folder";
  auto r = run({});
  EXPECT_NE(r.status.code, 0);
  EXPECT_NE(r.stderr_text.find("Failed to create app data directory"), std::string::npos) << r.stderr_text;
  EXPECT_FALSE(fs::exists(home_ / ".local/share/co.velmora.desktop"));
}

TEST_F(Launch, UnwritableLogFileFailsTheStart) {
  fs::create_directories(data_dir() / "ffmpeg");
  fs::create_directory(log_path());  // a folder where the log file must go
  auto r = run({});
  EXPECT_NE(r.status.code, 0);
  EXPECT_NE(r.stderr_text.find("Failed to open log file: "), std::string::npos) << r.stderr_text;
}

TEST_F(Launch, InvokeHarnessAnswersEveryRequestThenExits) {
  platform::SpawnOptions o = options();
  o.stdin_mode = platform::StdinMode::Pipe;
  auto child = platform::Process::spawn({INVOKE_EXE}, o);
  ASSERT_TRUE(child) << child.error();
  child->write_stdin(R"({"command":"no_such_command","args":{},"id":7})"
                     "\n\nnot json\n"
                     R"({"command":"plugin:nope|x","id":"s"})"
                     "\n");
  child->close_stdin();
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::istringstream lines(child->stdout_text());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(R"({"event":)", 0) != 0) got.push_back(l);  // events may come from the setup step
  }
  ASSERT_EQ(got.size(), 3u) << child->stdout_text();
  EXPECT_EQ(got[0], R"({"error":"Command no_such_command not found","id":7})");
  EXPECT_EQ(got[1].rfind(R"({"error":"invalid request)", 0), 0u);
  EXPECT_NE(got[2].find(R"("id":"s")"), std::string::npos);
}

}  // namespace

// The OS speech recogniser commands: the main-thread hop, the status record
// and this platform's fixed answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app_core/lib/dispatch.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

using Json = nlohmann::ordered_json;

class SpeechCommands : public ::testing::Test {
 protected:
  // The handler is installed before start(), so a command sent by a test already finds it. A
  // failed start is a fatal failure in SetUp, and gtest then skips the test body.
  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(t_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(headless_->start());
  }
  // Pumps the main thread (this one) while the command waits for its hop.
  Json call(const std::string& command, Json args = Json::object()) {
    // The reply may still be unset here. A command that hops to the main thread can finish only
    // while this thread pumps, so blocking on the reply would hang.
    auto reply = headless_->app().invoke(shell::InvokeMessage::from_wire(command, std::move(args)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reply.is_set() && std::chrono::steady_clock::now() < deadline) {
      headless_->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Two layers are unpacked: an empty try_get() means the deadline passed, while a filled one
    // holds either the command's value or its error. Each outcome becomes a JSON object with one
    // key, so tests can compare replies directly.
    auto got = reply.try_get();
    if (!got) return Json{{"error", "no reply"}};
    if (*got) return Json{{"ok", (**got).value()}};
    return Json{{"error", got->error()}};
  }
  // Declared before headless_, so it is destroyed after it and the app's folder outlives the app.
  test_support::TempDir t_;
  std::optional<shell::HeadlessApp> headless_;
};

TEST_F(SpeechCommands, FixedAnswersOnThisPlatform) {
  const std::string unsupported = R"({"error":"Speech recognition is only available on macOS"})";
  struct Step {
    const char* command;
    Json args;
    std::string reply;
    const char* status_after;
  };
  // The order of the rows matters, since they all run against one app and the status carries over.
  // The refused stop turns it from idle to error, so a row expecting idle cannot come after that
  // one.
  const Step steps[] = {
      {"speech_get_status", Json::object(), R"({"ok":"idle"})", "idle"},
      {"speech_is_listening", Json::object(), R"({"ok":false})", "idle"},
      {"speech_get_permission_status", Json::object(), R"({"ok":"not_supported"})", "idle"},
      {"speech_request_permission", Json::object(), R"({"ok":false})", "idle"},
      {"speech_check_availability", {{"language", "fr-FR"}}, R"({"ok":false})", "idle"},
      {"speech_check_availability", Json::object(), R"({"ok":false})", "idle"},
      {"speech_stop_recognition", Json::object(), unsupported, "error"},
      {"speech_start_recognition", {{"language", "de-DE"}}, unsupported, "error"},
      {"speech_start_recognition", Json::object(), unsupported, "error"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    // ordered_json keeps insertion order and dump() without an indent adds no spaces, so the reply
    // can be compared as exact text.
    EXPECT_EQ(call(s.command, s.args).dump(), s.reply);
    EXPECT_EQ(call("speech_get_status").dump(), std::string(R"({"ok":")") + s.status_after + "\"}");
  }
  // A language that is neither a text nor null is refused before the command runs.
  EXPECT_TRUE(call("speech_start_recognition", {{"language", 5}}).contains("error"));
  EXPECT_TRUE(call("speech_check_availability", {{"language", true}}).contains("error"));
}

// A permission request says that it asks and what it got, at info level
// under the module's own target; the other commands log nothing.
TEST_F(SpeechCommands, PermissionRequestLogsTheRequestAndItsResult) {
  const auto log_file = t_ / "speech.log";
  logging::reset_logger_for_tests();
  // The trace filter lets every level through, so an unexpected debug or trace line from the
  // module would be counted too.
  ASSERT_TRUE(logging::install_file_logger(log_file.string(), logging::Filter::parse("trace")));
  struct Step {
    const char* command;
    Json args;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"speech_request_permission", Json::object(),
       {"INFO app_core::speech_recognition::realtime] [SpeechRecognition] Requesting permission...",
        "INFO app_core::speech_recognition::realtime] [SpeechRecognition] Permission result: false"}},
      {"speech_get_permission_status", Json::object(), {}},
      {"speech_check_availability", {{"language", "en-US"}}, {}},
      // A refused start or stop is the command's answer, not a log line.
      {"speech_start_recognition", {{"language", "de-DE"}}, {}},
      {"speech_stop_recognition", Json::object(), {}},
  };
  // The log is read from its start after each step, so lines holds the whole run and seen marks
  // where this step's part begins: the first step expects 0 + 2 lines, the later ones 2 + 0.
  std::size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    call(s.command, s.args);
    std::vector<std::string> lines;
    std::istringstream text(test_support::read_file(log_file));
    for (std::string line; std::getline(text, line);)
      if (line.find("app_core::speech_recognition") != std::string::npos) lines.push_back(line);
    // Fatal, because the loop below indexes lines[seen + i] and would run past the end if lines
    // were missing.
    ASSERT_EQ(lines.size(), seen + s.lines.size());
    for (std::size_t i = 0; i < s.lines.size(); ++i) {
      const std::string& line = lines[seen + i];
      // Only the end of the line is compared, which leaves out what stands before the level. The
      // min() keeps the unsigned subtraction from wrapping: a line shorter than the expected text
      // is compared whole and fails.
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), s.lines[i].size())), s.lines[i]);
    }
    seen = lines.size();
  }
  logging::reset_logger_for_tests();
}

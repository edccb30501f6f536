// The `llm` plug-in's commands and the device report end to end: the
// interface's JSON through the application's real invoke handler on the
// headless shell, chats answered by the real llama-server on a tiny model,
// streamed as "llm:chunk" events and cancelled; and a killed application
// leaves no server behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_core/lib/dispatch.h"
#include "app_core/llm/backend.h"
#include "app_core/llm/llama_server.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/loopback_server.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"

using Json = nlohmann::ordered_json;
using test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const test_support::LlamaBuild kLlama{VELMORA_LLAMA_DIR};

using test_support::eventually;

// Running llama-server processes below `ancestor` (0: any).
std::vector<pid_t> servers_of(pid_t ancestor) { return test_support::running_program("llama-server", ancestor); }

// The model file, the two loopback servers and the environment are set up once for the suite,
// while each test gets a new application. All those applications share one home directory, and a
// running llama-server can outlast a test, so a test must undo what would mislead the next one.
class LlmCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The space in the name sends a path with a space through every chat that uses gguf_spec.
    model_ = *dir_ / "tiny model.gguf";
    ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, model_));
    ::setenv("VELMORA_LLAMA_SERVER", kLlama.server().c_str(), 1);
    // The maker's manifest hosts answer nothing.
    dead_ = new test_support::LoopbackServer([](const auto&, auto&) {});
    ::setenv("VELMORA_LLM_CDN_URL", dead_->url("").c_str(), 1);
    ::setenv("VELMORA_LLM_MIRROR_URL", dead_->url("").c_str(), 1);
    // The public model hosts have no such file.
    hub_ = new test_support::LoopbackServer([](const auto&, auto& conn) {
      // The empty body with a stated length makes this a complete reply, so a download fails on
      // its status and not on a broken connection.
      conn.write("HTTP/1.1 404 File not found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    for (const char* name : {"VELMORA_HF_HUB_URL", "VELMORA_HF_MIRROR_URL", "VELMORA_MODELSCOPE_URL"})
      ::setenv(name, hub_->url("").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The server is stopped before dir_ is deleted, since the model it was given lies in that
    // directory.
    app_core::llm::stop_llama_server();
    delete dead_;
    delete hub_;
    delete dir_;
  }
  void SetUp() override {
    // emplace destroys any earlier application first, so the list of events starts empty for each
    // test.
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(*dir_ / "home"));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(app_core::dispatch::register_program_plugins(headless_->app()));
  }

  // Returns the pending reply without waiting for it, so a test can act while the command is still
  // running. The cancel test depends on this.
  runtime::OneShot<shell::InvokeReply> start(const std::string& command, Json args = Json::object()) {
    return headless_->app().invoke(shell::InvokeMessage::from_wire(command, std::move(args)));
  }
  static Json reply_of(const runtime::OneShot<shell::InvokeReply>& pending) {
    return test_support::reply_json(pending);
  }
  Json call(const std::string& command, Json args = Json::object()) { return reply_of(start(command, args)); }
  // Picks the chat events out of everything the application has emitted, in the order they were
  // sent. It may be called again while a chat is running to see how far it has come.
  std::vector<Json> chunks() {
    std::vector<Json> out;
    for (const auto& e : headless_->events())
      if (e.event == "llm:chunk") out.push_back(e.payload);
    return out;
  }
  std::string gguf_spec() const { return "gguf:" + model_.string(); }

  std::optional<shell::HeadlessApp> headless_;
  static TempDir* dir_;
  static fs::path model_;
  static test_support::LoopbackServer* dead_;
  static test_support::LoopbackServer* hub_;
};
TempDir* LlmCommands::dir_ = nullptr;
fs::path LlmCommands::model_;
test_support::LoopbackServer* LlmCommands::dead_ = nullptr;
test_support::LoopbackServer* LlmCommands::hub_ = nullptr;

}  // namespace

TEST_F(LlmCommands, StatusAndDeviceReport) {
  // The replies are compared as text, and ordered_json keeps keys in the order they were added, so
  // the order of the fields is checked along with their values.
  EXPECT_EQ(call("plugin:llm|llm_status").dump(),
            R"({"ok":{"backendName":"llama.cpp","defaultModelId":"Qwen/Qwen3.5-4B","defaultModelLoaded":false,"healthy":true}})");
  Json device = call("local_device_info");
  ASSERT_TRUE(device.contains("ok")) << device.dump();
  EXPECT_EQ(device["ok"]["llmAccelerator"], "cpu");
  EXPECT_TRUE(device["ok"]["llmDevice"].is_null());
  EXPECT_EQ(device["ok"]["os"], "linux");
  EXPECT_GT(device["ok"]["totalMemoryMb"].get<uint64_t>(), 0u);
  EXPECT_GT(device["ok"]["cpuCores"].get<uint64_t>(), 0u);
}

TEST_F(LlmCommands, WeightsCommands) {
  const std::string models = (*dir_ / "home" / "data" / "models" / "llm").string();
  // Asking for the location also creates the directory, as the check on models below shows. The
  // file is null because no weights are there.
  Json location = call("plugin:llm|llm_model_location", {{"modelId", "my/Model"}});
  EXPECT_EQ(location.dump(), Json({{"ok", {{"dir", models}, {"file", nullptr}}}}).dump());
  EXPECT_TRUE(fs::is_directory(models));
  // The blanks around the spec are trimmed, while the one inside the file name stays. A spec that
  // names a file directly is ready with no size given.
  EXPECT_EQ(call("plugin:llm|llm_model_status", {{"modelId", " " + gguf_spec() + " "}}).dump(),
            Json({{"ok", {{"ready", true}, {"bytes", 0}, {"total", 0}, {"file", gguf_spec()}}}}).dump());
  // The lower-case id is reported ready under its own name with no size, whereas the next call,
  // with exact case and blanks around it, finds the known weights and their total. Case matters,
  // outer blanks do not.
  EXPECT_EQ(call("plugin:llm|llm_ensure_model", {{"modelId", "qwen/qwen3.5-2b"}}).dump(),
            R"({"ok":{"ready":true,"bytes":0,"total":0,"file":"qwen/qwen3.5-2b"}})");
  EXPECT_EQ(call("plugin:llm|llm_model_status", {{"modelId", " Qwen/Qwen3.5-2B "}}).dump(),
            R"({"ok":{"ready":false,"bytes":0,"total":1280835840,"file":"Qwen3.5-2B-Q4_K_M.gguf"}})");
  // No manifest can be had and no default weights are here.
  for (Json id : {Json(nullptr), Json("bundled"), Json(" ")}) {
    // Null, "bundled" and a blank id all stand for the default model. Its total is 0 because no
    // manifest could supply a size.
    EXPECT_EQ(call("plugin:llm|llm_model_status", {{"modelId", id}}).dump(),
              R"({"ok":{"ready":false,"bytes":0,"total":0,"file":"Qwen3.5-4B-Q4_K_M.gguf"}})");
  }
  // Without the maker's manifest the built-in one's public hosts are asked.
  EXPECT_EQ(call("plugin:llm|llm_ensure_model"),
            Json({{"error", "download " + hub_->url("/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf") +
                                ": HTTP 404 Not Found"}}));
  // Shipped weights are ready by their length alone.
  const fs::path shipped = *dir_ / "home" / "resources" / "bundled-models" / "llm" / "Qwen3.5-4B-Q4_K_M.gguf";
  // The file is created first because resize_file changes only a file that exists.
  test_support::write_file(shipped, "");
  fs::resize_file(shipped, 2'600'000'000);  // sparse: takes no room
  const Json ready = Json::parse(
      R"({"ok":{"ready":true,"bytes":2600000000,"total":2600000000,"file":"Qwen3.5-4B-Q4_K_M.gguf"}})");
  // The total now equals the length of the file, and ensuring the model gives the same reply with
  // no download, although both kinds of host still fail.
  EXPECT_EQ(call("plugin:llm|llm_model_status"), ready);
  EXPECT_EQ(call("plugin:llm|llm_ensure_model", {{"modelId", "bundled"}}), ready);
  // The home directory is shared by the suite, so this file of zeros would otherwise be taken for
  // the default weights by later tests.
  fs::remove(shipped);
  Json wrong = call("plugin:llm|llm_model_status", {{"modelId", 5}});
  ASSERT_TRUE(wrong.contains("error"));
}

TEST_F(LlmCommands, PlainChatOnTheRealServer) {
  // A null temperature must be accepted like a missing one. The tiny model answers with the same
  // word for each token, so maxTokens 3 gives exactly three of them, each with its leading space.
  Json got = call("plugin:llm|llm_chat_text", {{"args", {{"user", "Say hello"}, {"maxTokens", 3},
                                                          {"temperature", nullptr}, {"modelId", gguf_spec()}}}});
  EXPECT_EQ(got.dump(), Json({{"ok", {{"text", " hello hello hello"}, {"modelId", gguf_spec()},
                                      {"backendName", "llama.cpp"}}}}).dump());
  // The plain command must stay silent on the event channel, even though the back end works with
  // streams underneath.
  EXPECT_TRUE(chunks().empty());
  Json missing_user = call("plugin:llm|llm_chat_text", {{"args", {{"system", "s"}}}});
  ASSERT_TRUE(missing_user.contains("error"));
  // The message has to name the missing field, so that the caller can tell what was wrong with the
  // request.
  EXPECT_NE(missing_user["error"].get<std::string>().find("user"), std::string::npos) << missing_user.dump();
}

TEST_F(LlmCommands, StreamedChatSendsChunksAndEndsWithDone) {
  Json got = call("plugin:llm|llm_chat_text_stream",
                  {{"args", {{"requestId", "r1"}, {"user", "hi"}, {"maxTokens", 2}, {"modelId", gguf_spec()}}}});
  EXPECT_EQ(got.dump(), Json({{"ok", {{"text", " hello hello"}, {"modelId", gguf_spec()}, {"backendName", "llama.cpp"},
                                      {"requestId", "r1"}}}}).dump());
  const auto events = chunks();
  // Two tokens make two text events, and the done event makes the third. That last one has an
  // empty delta, so joining all the deltas gives exactly the text of the reply.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(), R"({"requestId":"r1","delta":" hello","done":false})");
  EXPECT_EQ(events[2].dump(), R"({"requestId":"r1","delta":"","done":true})");
  // Finished chats cannot be cancelled.
  EXPECT_EQ(call("plugin:llm|llm_cancel", {{"args", {{"requestId", "r1"}}}}).dump(), R"({"ok":false})");
}

// A chat that llama-server cannot serve is handed to the in-process engine,
// and the answer names the engine that gave it, not the one first asked.
TEST_F(LlmCommands, AChatHandedToTheInProcessEngineNamesIt) {
  // The back end is chosen once a run, by the first chat: with the test run
  // alone, that must happen while llama-server can still be found.
  ASSERT_EQ(app_core::llm::llm_backend()->name(), "llama.cpp");
  // A server still running from an earlier test could go on answering, and then the missing
  // program would never be noticed.
  app_core::llm::stop_llama_server();
  const fs::path missing = *dir_ / "no llama-server";
  ::setenv("VELMORA_LLAMA_SERVER", missing.c_str(), 1);
  Json plain = call("plugin:llm|llm_chat_text",
                    {{"args", {{"user", "hi"}, {"maxTokens", 2}, {"modelId", gguf_spec()}}}});
  Json streamed = call("plugin:llm|llm_chat_text_stream",
                       {{"args", {{"requestId", "f1"}, {"user", "hi"}, {"maxTokens", 1}, {"modelId", gguf_spec()}}}});
  ::setenv("VELMORA_LLAMA_SERVER", kLlama.server().c_str(), 1);
  // The working path is restored before this point because a failed ASSERT leaves the test at
  // once, which would hand the missing program to the tests that follow.
  ASSERT_TRUE(plain.contains("ok")) << plain.dump();
  ASSERT_TRUE(streamed.contains("ok")) << streamed.dump();
  EXPECT_EQ(plain["ok"]["backendName"], "libllama") << plain.dump();
  EXPECT_EQ(streamed["ok"]["backendName"], "libllama") << streamed.dump();
  // Only the presence of text is checked, since the two engines are not required to word the
  // answer alike.
  EXPECT_FALSE(plain["ok"]["text"].get<std::string>().empty()) << plain.dump();
  // The back end in use is still llama-server, which answers the next chat.
  Json again = call("plugin:llm|llm_chat_text", {{"args", {{"user", "hi"}, {"maxTokens", 1}, {"modelId", gguf_spec()}}}});
  EXPECT_EQ(again["ok"]["backendName"], "llama.cpp") << again.dump();
}

TEST_F(LlmCommands, CancelStopsAStreamingChat) {
  // No chat is running yet, so there is nothing to cancel. The empty id is a valid key all the
  // same, and the chat below is started under it.
  EXPECT_EQ(call("plugin:llm|llm_cancel", {{"args", {{"requestId", ""}}}}).dump(), R"({"ok":false})");
  Json bad = call("plugin:llm|llm_cancel", {{"args", {{"requestId", 7}}}});
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  ASSERT_TRUE(call("plugin:llm|llm_cancel").contains("error"));

  // 4000 tokens keep the chat busy long enough for the cancel to reach it while it is still
  // streaming.
  auto pending = start("plugin:llm|llm_chat_text_stream",
                       {{"args", {{"requestId", ""}, {"user", "go on"}, {"maxTokens", 4000}, {"modelId", gguf_spec()}}}});
  // The first chunk proves that the chat is registered and under way. A cancel sent earlier could
  // find nothing to stop and return false.
  ASSERT_TRUE(eventually([&] { return !chunks().empty(); }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("plugin:llm|llm_cancel", {{"args", {{"requestId", ""}}}}).dump(), R"({"ok":true})");
  // The chat is still registered after the first cancel, so asking twice is harmless and gives
  // true again.
  EXPECT_EQ(call("plugin:llm|llm_cancel", {{"args", {{"requestId", ""}}}}).dump(), R"({"ok":true})");
  // Waits for the streaming command to finish. Its reply is the cancel error, not the text
  // received so far.
  EXPECT_EQ(reply_of(pending).dump(), R"({"error":"LLM cancelled"})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  // No done event may follow a cancel, or the interface would take the cut text for a whole reply.
  for (const auto& c : chunks()) EXPECT_FALSE(c["done"].get<bool>());
  // Once the reply is in, the id is free again, so the same request now finds no chat.
  EXPECT_EQ(call("plugin:llm|llm_cancel", {{"args", {{"requestId", ""}}}}).dump(), R"({"ok":false})");
}

// Runs the application as a process of its own, because SIGKILL leaves it no chance to run any
// cleanup code. The server must therefore end without help from its parent.
TEST(LlmKilledApplication, LeavesNoServer) {
  TempDir dir;
  const fs::path model = dir / "m.gguf";
  ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, model));
  platform::SpawnOptions opts;
  opts.stdin_mode = platform::StdinMode::Pipe;
  // Home and the XDG directories point into the temporary directory, so the child process neither
  // reads nor changes the data of the user who runs the tests.
  opts.set_env = {{"VELMORA_LLAMA_SERVER", kLlama.server().string()},
                  {"HOME", (dir / "home").string()},
                  {"XDG_DATA_HOME", (dir / "data").string()},
                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                  {"XDG_CACHE_HOME", (dir / "cache").string()}};
  auto app = platform::Process::spawn({VELMORA_INVOKE_PROGRAM}, opts);
  ASSERT_TRUE(app) << app.error();
  // The outer args belong to the invoke message and the inner ones are the command's own parameter
  // of that name. The high token limit keeps the chat from finishing before the kill.
  const Json request = {{"command", "plugin:llm|llm_chat_text"},
                        {"args", {{"args", {{"user", "hi"}, {"maxTokens", 4000}, {"modelId", "gguf:" + model.string()}}}}}};
  ASSERT_TRUE(app->write_stdin(request.dump() + "\n"));
  std::vector<pid_t> servers;
  // The lambda stores the list it found, so servers holds the process ids seen at the moment the
  // wait ended. The long limit allows for starting the application and then the server.
  ASSERT_TRUE(eventually([&] { return !(servers = servers_of(app->pid())).empty(); }, 60s));
  ::kill(app->pid(), SIGKILL);
  // Collects the dead process, so it is certain that the application has ended before its servers
  // are looked for.
  app->wait();
  // The server dies with it (still-running llama-server processes only; a
  // zombie waiting for its new parent does not count).
  EXPECT_TRUE(eventually([&] {
    // The search covers every ancestor because an orphaned process gets a new parent. Looking
    // below the killed application would find nothing even if the server lived on.
    const auto running = servers_of(0);
    // Only the ids recorded before the kill count, so a llama-server that belongs to another test
    // does not make this one fail.
    for (pid_t s : servers)
      if (std::find(running.begin(), running.end(), s) != running.end()) return false;
    return true;
  }, 10s));
}

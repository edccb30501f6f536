// The in-process engine on libllama with a tiny GGUF model: the one-model
// cache, streamed and whole chats, the token limit, cancellation and the
// time limit; and, with no llama-server program, the commands answered by it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app_core/lib/dispatch.h"
#include "app_core/llm/in_process.h"
#include "shell/headless.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"
#include "support/dispatch_call.h"

using namespace app_core::llm;
using test_support::TempDir;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::unused_port;

namespace {

const test_support::LlamaBuild kLlama{VELMORA_LLAMA_DIR};

class LlmInProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No llama-server: the process-wide back end is the in-process engine.
    ::setenv("VELMORA_LLAMA_SERVER", "", 1);
    // Hub ids go to ports of 127.0.0.1 where nothing listens.
    ::setenv("VELMORA_HF_HUB_URL", ("https://127.0.0.1:" + std::to_string(unused_port())).c_str(), 1);
    ::setenv("VELMORA_HF_MIRROR_URL", ("https://127.0.0.1:" + std::to_string(unused_port())).c_str(), 1);
    dir_ = new TempDir;
    ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, *dir_ / "hello.gguf"));
    ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, *dir_ / "world.gguf",
                                              "\xE2\x96\x81world"));
    test_support::write_file(*dir_ / "broken.gguf", "GGUF but not really");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(*dir_ / "home"));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(app_core::dispatch::register_program_plugins(headless_->app()));
  }
  static std::string spec(const std::string& file) { return "gguf:" + (*dir_ / file).string(); }
  const shell::App& app() { return headless_->app(); }

  struct Streamed {
    std::string text;  // the answer, or "error <text>"
    std::vector<std::string> chunks;
  };
  Streamed stream(LlmChatRequest r, CancelFlag cancel = new_cancel_flag(),
                  std::function<void(const std::string&)> on_piece = nullptr) {
    Streamed out;
    auto got = in_process_backend()->chat_text_stream(app(), std::move(r), [&](LlmChunk c) {
      out.chunks.push_back(c.done ? "<done>" : c.delta);
      if (on_piece) on_piece(c.delta);
    }, cancel);
    out.text = std::holds_alternative<std::string>(got) ? std::get<std::string>(got)
                                                        : "error " + std::get<LlmError>(got).text();
    return out;
  }
  Json call(const std::string& command, Json args) {
    return test_support::call_command(app(), command, std::move(args), 120s);
  }

  std::optional<shell::HeadlessApp> headless_;
  static TempDir* dir_;
};
TempDir* LlmInProcess::dir_ = nullptr;

LlmChatRequest request(const std::string& model, uint64_t max_tokens, uint64_t timeout = 60) {
  LlmChatRequest r;
  r.user = "Say something";
  r.system = "Be brief";
  r.model = model;
  r.max_tokens = max_tokens;
  r.timeout_secs = timeout;
  return r;
}

}  // namespace

TEST_F(LlmInProcess, OneModelIsKeptAndSwitched) {
  auto a = load_in_process_model(app(), spec("hello.gguf"));
  ASSERT_TRUE(a) << a.error();
  auto again = load_in_process_model(app(), "  " + spec("hello.gguf"));
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ(loaded_model_key(), (*dir_ / "hello.gguf").string());

  auto broken = load_in_process_model(app(), spec("broken.gguf"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "LLM GGUF load failed (broken.gguf): the file could not be read as a GGUF model");
  EXPECT_FALSE(loaded_model_key());

  // A hub id whose hub cannot be reached, with nothing cached for it.
  auto hub = load_in_process_model(app(), "Qwen/Qwen3.5-4B");
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().rfind("LLM hub model Qwen/Qwen3.5-4B: the file list could not be had from https://127.0.0.1:", 0),
            0u)
      << hub.error();
  EXPECT_NE(hub.error().find("/api/models/unsloth/Qwen3.5-4B-GGUF/tree/main: "), std::string::npos) << hub.error();
  // With no default weights the empty spec names the hub model too.
  EXPECT_FALSE(load_in_process_model(app(), ""));

  auto b = load_in_process_model(app(), spec("world.gguf"));
  ASSERT_TRUE(b);
  EXPECT_EQ(loaded_model_key(), (*dir_ / "world.gguf").string());
}

TEST_F(LlmInProcess, StreamedChatStopsAtTheTokenLimitAndEndsWithDone) {
  auto got = stream(request(spec("hello.gguf"), 3));
  EXPECT_EQ(got.text, " hello hello hello");
  EXPECT_EQ(got.chunks, (std::vector<std::string>{" hello", " hello", " hello", "<done>"}));
  // Another model's answer, and the whole chat (trimmed by the answer rule).
  EXPECT_EQ(stream(request(spec("world.gguf"), 2)).text, " world world");
  auto whole = in_process_backend()->chat_text(app(), request(spec("hello.gguf"), 2));
  EXPECT_EQ(std::get<std::string>(whole), "hello hello");
  // Errors: no model, and no text at all.
  EXPECT_EQ(stream(request("Qwen/Qwen3.5-4B", 2)).text.substr(0, 36), "error LLM dispatch failed: LLM hub m");
  auto empty = stream(request(spec("hello.gguf"), 0));
  EXPECT_EQ(empty.text, "error LLM engine error: model returned no text (content and reasoning both empty)");
  EXPECT_TRUE(empty.chunks.empty());
}

TEST_F(LlmInProcess, CancelAndTimeLimit) {
  auto preset = new_cancel_flag();
  preset->store(true);
  EXPECT_EQ(stream(request(spec("hello.gguf"), 5), preset).text, "error LLM cancelled");

  auto cancel = new_cancel_flag();
  Clock::time_point set_at;
  auto got = stream(request(spec("hello.gguf"), 1'000'000), cancel, [&](const std::string&) {
    if (!cancel->load()) {
      set_at = Clock::now();
      cancel->store(true);
    }
  });
  EXPECT_EQ(got.text, "error LLM cancelled");
  // A million tokens would take minutes: ending within seconds shows the
  // flag was heard at the next token (the bound is loose for loaded machines).
  EXPECT_LT(Clock::now() - set_at, 5s);
  EXPECT_EQ(got.chunks.size(), 1u);

  // A limit of 0 seconds has passed before the prompt is processed: both
  // chats time out without a piece.
  auto zero = stream(request(spec("hello.gguf"), 1'000'000, 0));
  EXPECT_EQ(zero.text, "error LLM timed out after 0s");
  EXPECT_TRUE(zero.chunks.empty());
  auto whole = in_process_backend()->chat_text(app(), request(spec("hello.gguf"), 1'000'000, 0));
  EXPECT_EQ(std::get<LlmError>(whole).text(), "LLM timed out after 0s");
}

TEST_F(LlmInProcess, TheTimeLimitStopsAPromptThatTakesLongerToProcess) {
  // A prompt of some thousand words takes the tiny model seconds to read:
  // it grows until reading it takes over 3 s here, or up to the model's
  // context. A limit of 1 s (0 s where even the longest prompt is read in
  // 3 s) must stop the reading, not let it run to the end.
  LlmChatRequest long_prompt = request(spec("hello.gguf"), 4, 600);
  Clock::duration full{};
  for (int words = 2500;; words = std::min(words * 2, 37500)) {
    long_prompt.user.clear();
    for (int i = 0; i < words / 5; ++i) long_prompt.user += "one two three four five ";
    const auto t0 = Clock::now();
    EXPECT_EQ(stream(long_prompt).text, " hello hello hello hello");
    full = Clock::now() - t0;
    if (full > 3s || words == 37500) break;
  }
  ASSERT_GT(full, 500ms) << "the longest prompt is read too fast here to show the limit";
  const uint64_t limit = full > 3s ? 1 : 0;
  // Well short of a full read, with room for a loaded machine: the time-out
  // text alone does not show that the reading stopped early.
  const Clock::duration bound = limit ? full * 3 / 4 : full / 2;
  const std::string timed_out = "LLM timed out after " + std::to_string(limit) + "s";
  long_prompt.timeout_secs = limit;

  // A machine whose load dropped since the measure may now read the prompt
  // within the limit: an answer is then right if it came within the limit.
  // Otherwise the limit must have ended the reading well short of a full one.
  const auto check = [&](const std::string& answer, const std::string& full_answer, const std::string& timed_out_answer,
                         Clock::duration took) {
    if (answer == full_answer) {
      EXPECT_LT(took, std::chrono::seconds(limit) + 250ms) << "answered after the limit";
      return;
    }
    EXPECT_EQ(answer, timed_out_answer);
    EXPECT_LT(took, bound);
  };
  const auto t1 = Clock::now();
  auto streamed = stream(long_prompt);
  const auto streamed_took = Clock::now() - t1;
  check(streamed.text, " hello hello hello hello", "error " + timed_out, streamed_took);
  if (streamed.text != " hello hello hello hello") {
    EXPECT_TRUE(streamed.chunks.empty());
  }

  const auto t2 = Clock::now();
  auto whole = in_process_backend()->chat_text(app(), long_prompt);
  const auto whole_took = Clock::now() - t2;
  check(std::holds_alternative<LlmError>(whole) ? std::get<LlmError>(whole).text() : std::get<std::string>(whole),
        "hello hello hello hello", timed_out, whole_took);
}

TEST_F(LlmInProcess, CommandsRunInProcessWithoutLlamaServer) {
  EXPECT_EQ(call("plugin:llm|llm_status", Json::object()).dump(),
            R"({"ok":{"backendName":"libllama","defaultModelId":"Qwen/Qwen3.5-4B","defaultModelLoaded":false,"healthy":true}})");
  EXPECT_EQ(call("plugin:llm|llm_chat_text", {{"args", {{"user", "hi"}, {"maxTokens", 2}, {"modelId", spec("hello.gguf")}}}})
                .dump(),
            Json({{"ok", {{"text", "hello hello"}, {"modelId", spec("hello.gguf")}, {"backendName", "libllama"}}}}).dump());
  EXPECT_EQ(call("plugin:llm|llm_chat_text_stream",
                 {{"args", {{"requestId", "q"}, {"user", "hi"}, {"maxTokens", 1}, {"modelId", spec("hello.gguf")}}}})
                .dump(),
            Json({{"ok", {{"text", " hello"}, {"modelId", spec("hello.gguf")}, {"backendName", "libllama"},
                          {"requestId", "q"}}}}).dump());
  Json device = call("local_device_info", Json::object());
  EXPECT_EQ(device["ok"]["llmAccelerator"], "cpu");
}

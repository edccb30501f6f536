// One chat attempt against a stand-in llama-server on 127.0.0.1 that sends
// exact event streams, errors and silences; and the back end's attempts,
// server resets and hand-over to the other engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "app_core/llm/chat_exchange.h"
#include "app_core/llm/llama_backend.h"
#include "shell/headless.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

using namespace app_core::llm;
using test_support::Connection;
using test_support::HttpRequest;
using test_support::LoopbackServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One step of the stand-in's answer: bytes to send, or a pause.
struct Step {
  // When a step has both, the pause comes first. A step with empty bytes is pure silence, and one
  // with bytes alone is sent without delay.
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

// The blank line ends the event, so the reader can act on it without waiting for more.
std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }
// The text is spliced into the JSON as it stands, so the caller must escape it: a line break is
// written as backslash and n, and a bare quote would break the event.
std::string delta(const std::string& field, const std::string& text) {
  return sse(R"({"choices":[{"delta":{")" + field + R"(":")" + text + R"("}}]})");
}
// No length is given, so the body lasts until the connection closes. A test that runs out of steps
// therefore ends its stream cleanly at that point.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

// Plays the steps from the first one for every request it gets. The handler holds this object's
// address and reads steps when a request arrives, so the steps must be set before the attempt and
// the object must stay where it is.
struct StandIn {
  std::vector<Step> steps;
  LoopbackServer server{[this](const HttpRequest&, Connection& conn) {
    for (const auto& s : steps) {
      // A false result from pause or write abandons the remaining steps, so the handler returns
      // instead of playing on.
      if (s.pause.count() && !conn.pause(s.pause)) return;
      if (!s.bytes.empty() && !conn.write(s.bytes)) return;
    }
  }};
  // Hands out the endpoint at once and ignores the model path and the cancel flag, so an attempt
  // here tests the exchange alone and not the start of a server. The source refers to this object
  // and must not outlive it.
  ServerSource source() {
    return ServerSource{[this](const std::filesystem::path&, const CancelFlag&) {
      std::string base = server.url("");
      return runtime::Result<LlamaEndpoint>(LlamaEndpoint{base, "k3y", {}});
    }};
  }
};

// The three possible results of an attempt flattened into strings, so that a table row can state
// one and compare it. The chunks are kept beside the result because text may have been shown
// before a failure.
struct Outcome {
  std::string kind;  // "answer", "retry", "error"
  std::string text;
  std::vector<std::string> chunks;
};

Outcome attempt(StandIn& stand_in, LlmChatRequest request, CancelFlag cancel = new_cancel_flag()) {
  Outcome out;
  // The last argument is the moment the chat began, from which the time limit counts. Passing the
  // present gives the attempt its full limit.
  auto got = llama_chat_inner(
      stand_in.source(), "/m/a.gguf", request, [&](LlmChunk c) { out.chunks.push_back(c.delta); }, cancel,
      Clock::now());
  // The braces build a complete new Outcome, with a copy of the chunks, before it is assigned, so
  // reading out.chunks on the right is sound.
  if (auto* a = std::get_if<std::string>(&got)) out = {"answer", *a, out.chunks};
  else if (auto* r = std::get_if<RetryableFailure>(&got)) out = {"retry", r->message, out.chunks};
  else out = {"error", std::get<LlmError>(got).text(), out.chunks};
  return out;
}

// `want.text` ending in "..." asks only for its beginning.
void expect_outcome(const Outcome& out, const Outcome& want, const std::string& name) {
  EXPECT_EQ(out.kind, want.kind) << name << ": " << out.text;
  // For "request failed: ..." the last 3 of 19 characters are dropped and the first 16 are
  // compared. This leaves out the part of the message that comes from the network layer.
  if (want.text.ends_with("...")) {
    EXPECT_TRUE(out.text.starts_with(want.text.substr(0, want.text.size() - 3))) << name << ": " << out.text;
  } else {
    EXPECT_EQ(out.text, want.text) << name;
  }
  EXPECT_EQ(out.chunks, want.chunks) << name;
}

// The default of 30 seconds is far longer than the tests that use it should take, so an attempt
// that ends sooner was not ended by the limit.
LlmChatRequest request(uint64_t timeout_secs = 30) {
  LlmChatRequest r;
  r.user = "hi";
  r.timeout_secs = timeout_secs;
  return r;
}

}  // namespace

TEST(LlamaChatAttempt, SendsTheBodyWithTheKeyAndReadsTheStream) {
  StandIn s;
  s.steps = {{kHead}, {delta("content", "Hel")}, {delta("content", "lo")}, {sse("[DONE]")}};
  auto out = attempt(s, request());
  EXPECT_EQ(out.kind, "answer");
  EXPECT_EQ(out.text, "Hello");
  EXPECT_EQ(out.chunks, (std::vector<std::string>{"Hel", "lo"}));
  auto reqs = s.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k3y");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The expected body is built from an equal request, so this checks that the body is sent
  // unchanged and says nothing of what it should contain.
  EXPECT_EQ(reqs[0].body, build_chat_body(request()));
}

TEST(LlamaChatAttempt, StreamsEndsAndErrors) {
  // The doubled backslashes put JSON escapes on the wire, which the reader turns into real line
  // breaks. The chunk keeps the think tags as sent, while the final answer has them and the blank
  // lines removed.
  const std::string think = delta("content", "<think>plan</think>\\n\\nHi!");
  // In the first row one three-byte character is split between two writes, and it must still
  // arrive as a single chunk. In the rows that break off, what counts is whether text was already
  // passed on: before any text the result is a retry, afterwards an error, since a second attempt
  // would show the beginning twice. An HTTP error status is an error at once. Blank content is
  // still streamed as a chunk, though the reply as a whole then counts as empty.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Outcome want;
  } cases[] = {
      {"pieces split anywhere, blank and comment lines",
       {{kHead}, {"data: {\"choices\":[{\"delta\":{\"con"}, {"tent\":\"\xE4\xBD"}, {"\xA0\"}}]}\r\n"},
        {": ping\n\nevent: x\n"}, {delta("content", "b") + delta("content", "c")}, {sse("[DONE]")}},
       {"answer", "\xE4\xBD\xA0" "bc", {"\xE4\xBD\xA0", "b", "c"}}},
      {"only reasoning", {{kHead}, {delta("reasoning_content", "<think>why</think> ")}, {sse("[DONE]")}},
       {"answer", "why", {"why"}}},
      {"think tags in the content", {{kHead}, {think}, {sse("[DONE]")}},
       {"answer", "Hi!", {"<think>plan</think>\n\nHi!"}}},
      {"blank content and no reasoning", {{kHead}, {delta("content", " \\n ")}, {sse("[DONE]")}},
       {"error", "LLM engine error: model returned no text (content and reasoning both empty)", {" \n "}}},
      {"error event",
       {{kHead}, {delta("content", "x")}, {sse(R"({"error":{"message":"context full","code":400}})")}},
       {"error", "LLM engine error: context full", {"x"}}},
      {"finish reason length keeps the text",
       {{kHead}, {sse(R"({"choices":[{"delta":{"content":"cut"},"finish_reason":"length"}]})")}, {sse("[DONE]")}},
       {"answer", "cut", {"cut"}}},
      {"status 401",
       {{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\nConnection: close\r\n\r\nInvalid key!!"}},
       {"error", "LLM engine error: llama-server HTTP 401 Unauthorized: Invalid key!!", {}}},
      {"status 500 whose text never ends (given 5 s): no text",
       {{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 900\r\nConnection: close\r\n\r\nslot busy"},
        {"", 20000ms}},
       {"error", "LLM engine error: llama-server HTTP 500 Internal Server Error: ", {}}},
      {"status 503 whose text breaks off",
       {{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 900\r\nConnection: close\r\n\r\nbusy"}},
       {"error", "LLM engine error: llama-server HTTP 503 Service Unavailable: ", {}}},
      {"a server still talking after the end marker is not waited for",
       {{kHead}, {delta("content", "done") + sse("[DONE]")}, {"", 20000ms}, {delta("content", "late")}},
       {"answer", "done", {"done"}}},
      {"no answer at all", {}, {"retry", "request failed: ...", {}}},
      {"stream breaks before text",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n"}, {": nothing yet\n"}},
       {"retry", "stream broke: ...", {}}},
      {"stream breaks after text",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n"}, {delta("content", "half")}},
       {"error", "LLM engine error: llama-server stream broke: ...", {"half"}}},
  };
  for (const auto& c : cases) {
    StandIn s;
    s.steps = c.steps;
    const auto start = Clock::now();
    auto out = attempt(s, request());
    EXPECT_LT(Clock::now() - start, 7s) << c.name;  // never the chat's 30 s
    expect_outcome(out, c.want, c.name);
  }
}

// A reply is whole only with its own end marker: "[DONE]", or a choice's
// finish reason. A stream that the server ends cleanly before either (a
// close-delimited body, or a chunked one with its last chunk), or inside a
// line, is cut and never answered as the reply.
TEST(LlamaChatAttempt, AStreamIsWholeOnlyWithItsEndMarker) {
  const std::string hello = delta("content", "Hello ");
  // A chunked body marks its own end with a zero-size chunk, so a proper end of the body can be
  // told from a mere close of the connection.
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Frames the bytes as one HTTP chunk: the length in hexadecimal, the bytes, then a line end. 26
  // bytes, for instance, are announced as 1a.
  auto chunk = [](const std::string& bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  };
  // Stops inside a JSON string with no line end. Left like that, the stream ends inside a line;
  // with two line breaks added it becomes a finished line that does not parse. The two cases give
  // different messages.
  const std::string cut = "data: {\"choices\":[{\"delta\":{\"content\":\"wor";
  // Carries the last text and the finish reason in one event, so the reader must deliver the text
  // as well as note the end.
  const std::string stop = sse(R"({"choices":[{"delta":{"content":"world"},"finish_reason":"stop"}]})");
  // The same reason follows both prefixes below: as a retry when nothing was streamed, and as an
  // error once "Hello " had gone out.
  const std::string no_marker = "the stream ended without its end marker (no finish_reason, no [DONE])";
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Outcome want;
  } cases[] = {
      {"close-delimited, cut after text", {{kHead}, {hello}},
       {"error", "LLM engine error: llama-server stream broke: " + no_marker, {"Hello "}}},
      {"close-delimited, nothing but the head", {{kHead}}, {"retry", "stream broke: " + no_marker, {}}},
      {"chunked, its last chunk after text", {{chunked_head}, {chunk(hello)}, {"0\r\n\r\n"}},
       {"error", "LLM engine error: llama-server stream broke: " + no_marker, {"Hello "}}},
      {"chunked, closed before its last chunk", {{chunked_head}, {chunk(hello)}},
       {"error", "LLM engine error: llama-server stream broke: ...", {"Hello "}}},
      {"a JSON line cut by the end of the stream", {{kHead}, {hello + cut}},
       {"error", "LLM engine error: llama-server stream broke: the stream ended inside a line", {"Hello "}}},
      {"a cut JSON line, then the end marker", {{kHead}, {hello + cut + "\n\n"}, {sse("[DONE]")}},
       {"error", "LLM engine error: llama-server stream broke: a data line that is not an event: " + cut,
        {"Hello "}}},
      {"whole, with [DONE]", {{kHead}, {hello}, {stop}, {sse("[DONE]")}},
       {"answer", "Hello world", {"Hello ", "world"}}},
      {"whole, with a finish reason only", {{kHead}, {hello}, {stop}},
       {"answer", "Hello world", {"Hello ", "world"}}},
      {"whole, chunked, with a finish reason only", {{chunked_head}, {chunk(hello + stop)}, {"0\r\n\r\n"}},
       {"answer", "Hello world", {"Hello ", "world"}}},
  };
  for (const auto& c : cases) {
    StandIn s;
    s.steps = c.steps;
    auto out = attempt(s, request());
    expect_outcome(out, c.want, c.name);
  }
}

// When time runs out, text or reasoning received so far becomes the answer, and with neither the
// result is a timeout error. With a limit of zero even content sent without delay is too late, so
// no chunk is reported.
TEST(LlamaChatAttempt, TimeLimitCountsFromTheChatStartAndKeepsWhatCame) {
  struct Case {
    std::string name;
    uint64_t timeout;
    std::vector<Step> steps;
    Outcome want;
  } cases[] = {
      {"silence", 1, {{kHead}, {"", 5000ms}}, {"error", "LLM timed out after 1s", {}}},
      {"partial text", 1, {{kHead}, {delta("content", "part")}, {"", 5000ms}}, {"answer", "part", {"part"}}},
      {"reasoning only", 1, {{kHead}, {delta("reasoning_content", "idea")}, {"", 5000ms}},
       {"answer", "idea", {"idea"}}},
      {"no head in time", 1, {{"", 5000ms}}, {"error", "LLM timed out after 1s", {}}},
      {"zero seconds", 0, {{kHead}, {delta("content", "late")}, {"", 5000ms}},
       {"error", "LLM timed out after 0s", {}}},
  };
  for (const auto& c : cases) {
    StandIn s;
    s.steps = c.steps;
    // Taken before attempt reads the clock for the chat's start, so the measured time cannot come
    // out shorter than the limit.
    const auto start = Clock::now();
    auto out = attempt(s, request(c.timeout));
    const auto took = Clock::now() - start;
    EXPECT_EQ(out.kind, c.want.kind) << c.name << ": " << out.text;
    EXPECT_EQ(out.text, c.want.text) << c.name;
    EXPECT_EQ(out.chunks, c.want.chunks) << c.name;
    // The lower bound shows that the attempt really waited for more text and did not give up at
    // the first silence.
    EXPECT_GE(took, std::chrono::seconds(c.timeout)) << c.name;
    // Ended by the limit, before the stand-in's five silent seconds.
    EXPECT_LT(took, 5000ms) << c.name;
  }
}

TEST(LlamaChatAttempt, CancelWhileTheServerIsSilentEndsTheWait) {
  StandIn s;
  s.steps = {{kHead}, {delta("content", "partial")}, {"", 10000ms}};
  auto cancel = new_cancel_flag();
  Clock::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(400ms);
    // Read before the flag is set, so the time measured from it covers the whole reaction to the
    // cancel.
    set_at = Clock::now();
    cancel->store(true);
  });
  auto out = attempt(s, request(), cancel);
  // Measured before the join, so that waiting for the thread does not count as part of the
  // reaction.
  const auto after = Clock::now() - set_at;
  canceller.join();
  EXPECT_EQ(out.kind, "error");
  EXPECT_EQ(out.text, "LLM cancelled");
  // Ended by the cancel, well before the stand-in's ten silent seconds.
  EXPECT_LT(after, 5000ms);
}

namespace {
// The other engine, as far as the hand-over needs it.
struct FakeEngine : LlmBackend {
  // Counts streamed chats only; the plain chat below returns an empty text and leaves it alone.
  int calls = 0;
  ChatOutcome chat_text(const shell::App&, LlmChatRequest) override { return std::string(); }
  ChatOutcome chat_text_stream(const shell::App&, LlmChatRequest r, OnChunk on_chunk, CancelFlag) override {
    ++calls;
    on_chunk({"engine", false});
    on_chunk({"", true});
    // The model name is echoed so that the test can see that the spec was handed over unchanged.
    return "engine answered " + r.model;
  }
  std::string_view name() const override { return "fake"; }
  bool is_healthy() override { return true; }
};
}  // namespace

TEST(LlamaBackend, AttemptsDoneChunkAndHandOver) {
  test_support::TempDir dir;
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir.path()));
  const shell::App& app = headless.app();
  auto engine = std::make_shared<FakeEngine>();
  // Counts how often the back end asks for a server, which is once per attempt, so it serves as
  // the number of attempts made.
  int ensures = 0;
  StandIn ok;
  ok.steps = {{kHead}, {delta("content", "fine")}, {sse("[DONE]")}};
  StandIn refused;
  refused.steps = {{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy"}};
  StandIn cut;
  cut.steps = {{kHead}, {delta("content", "Hello ")}};
  std::string mode;
  // The source reads mode each time it is asked, so one back end can meet a good, a refusing, a
  // broken and a missing server in turn. Any mode not named here counts as missing.
  auto backend = make_llama_cpp_backend(
      ServerSource{[&](const std::filesystem::path& gguf, const CancelFlag& c) -> runtime::Result<LlamaEndpoint> {
        ++ensures;
        EXPECT_EQ(gguf, std::filesystem::path("/m/a.gguf"));
        if (mode == "ok") return ok.source().ensure(gguf, c);
        if (mode == "503") return refused.source().ensure(gguf, c);
        if (mode == "cut") return cut.source().ensure(gguf, c);
        return runtime::Err("llama-server is not bundled");
      }},
      engine);
  // Both counters are set back first, so the numbers checked after a run belong to that run alone.
  // A done chunk is recorded in a form of its own, which lets the lists below tell it from an
  // empty piece of text.
  auto run = [&](const std::string& m, const std::string& spec, CancelFlag cancel = new_cancel_flag()) {
    mode = m;
    ensures = 0;
    engine->calls = 0;
    LlmChatRequest r = request();
    r.model = spec;
    std::vector<std::string> chunks;
    auto got = backend->chat_text_stream(
        app, r, [&](LlmChunk c) { chunks.push_back(c.done ? "<done:" + c.delta + ">" : c.delta); }, cancel);
    std::string text = std::holds_alternative<std::string>(got) ? std::get<std::string>(got)
                                                                 : "error " + std::get<LlmError>(got).text();
    return std::make_pair(text, chunks);
  };

  auto answered = run("ok", "gguf:/m/a.gguf");
  EXPECT_EQ(answered.first, "fine");
  // A single attempt reports only the text pieces, as the tests above show. The closing done chunk
  // is added by the back end once the answer is whole.
  EXPECT_EQ(answered.second, (std::vector<std::string>{"fine", "<done:>"}));
  EXPECT_EQ(ensures, 1);

  // An error status is the chat's answer at once: no second attempt, no hand-over.
  auto status = run("503", "gguf:/m/a.gguf");
  EXPECT_EQ(status.first, "error LLM engine error: llama-server HTTP 503 Service Unavailable: busy");
  EXPECT_EQ(ensures, 1);
  EXPECT_EQ(engine->calls, 0);

  // A stream cut after some text is that error, with no done chunk: the
  // text shown so far is not passed off as the whole reply.
  auto broken = run("cut", "gguf:/m/a.gguf");
  EXPECT_EQ(broken.first,
            "error LLM engine error: llama-server stream broke: the stream ended without its end marker (no "
            "finish_reason, no [DONE])");
  EXPECT_EQ(broken.second, (std::vector<std::string>{"Hello "}));
  EXPECT_EQ(ensures, 1);
  EXPECT_EQ(engine->calls, 0);

  // Two failed attempts hand the chat to the other engine.
  auto handed = run("missing", "gguf:/m/a.gguf");
  EXPECT_EQ(handed.first, "engine answered gguf:/m/a.gguf");
  // The one done chunk here is the other engine's own. A second one would mean that the back end
  // had added its own after the hand-over.
  EXPECT_EQ(handed.second, (std::vector<std::string>{"engine", "<done:>"}));
  EXPECT_EQ(ensures, 2);

  // A spec that names no GGUF file goes to the other engine directly.
  auto hub = run("ok", "Qwen/Qwen3.5-4B");
  EXPECT_EQ(hub.first, "engine answered Qwen/Qwen3.5-4B");
  EXPECT_EQ(ensures, 0);

  // A chat cancelled before it starts touches nothing.
  auto cancel = new_cancel_flag();
  cancel->store(true);
  auto cancelled = run("ok", "gguf:/m/a.gguf", cancel);
  EXPECT_EQ(cancelled.first, "error LLM cancelled");
  EXPECT_TRUE(cancelled.second.empty());
  EXPECT_EQ(ensures, 0);
  EXPECT_EQ(engine->calls, 0);

  // The plain chat streams to nobody.
  mode = "ok";
  LlmChatRequest plain = request();
  plain.model = "gguf:/m/a.gguf";
  // std::get throws if the result holds an error, so a failed chat fails the test here too.
  EXPECT_EQ(std::get<std::string>(backend->chat_text(app, plain)), "fine");
  EXPECT_TRUE(backend->is_healthy());
  EXPECT_EQ(backend->name(), "llama.cpp");
}

// The loopback exchange never goes through a proxy, whatever the
// environment names: llama-server is on this machine.
TEST(LlamaChatAttempt, AProxyInTheEnvironmentIsNotUsed) {
  // An empty old value means the variable was not set, which differs from being set to an empty
  // string. The two are restored differently.
  struct Env {
    std::string name;
    std::optional<std::string> old;
  };
  std::vector<Env> saved;
  // The no_proxy pair is cleared as well. An inherited exception for loopback addresses would keep
  // the proxy out of use and let the test pass without proving anything.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv need not stay valid after that.
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  StandIn s;
  s.steps = {{kHead}, {delta("content", "direct")}, {sse("[DONE]")}};
  auto out = attempt(s, request());
  // The environment is put back before the results are checked, so later tests in this process see
  // the old values whatever the outcome.
  for (const auto& e : saved) {
    if (e.old) ::setenv(e.name.c_str(), e.old->c_str(), 1);
    else ::unsetenv(e.name.c_str());
  }
  EXPECT_EQ(out.kind, "answer") << out.text;
  EXPECT_EQ(out.text, "direct");
}

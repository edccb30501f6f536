// The chat's wire form and the answer rules: the request body, one line of
// the event stream, think tags and the error texts.
#include <gtest/gtest.h>

#include <limits>

#include "app_core/llm/backend.h"
#include "app_core/llm/chat_exchange.h"
#include "app_core/llm/in_process.h"

using namespace app_core::llm;

// Whole bodies are compared as text, so a change in member order or number format fails here even
// if the JSON means the same. With system unset the messages array holds the user turn alone. The
// default temperature is a float: 0.7f widened to double is about 0.699999988079071, and that is
// what goes out.
TEST(LlmChatBody, MembersInOrderTemperatureWidenedAndSystemOnlyWhenGiven) {
  LlmChatRequest r;
  r.user = "Hi \"there\"";
  EXPECT_EQ(build_chat_body(r),
            R"({"messages":[{"role":"user","content":"Hi \"there\""}],"stream":true,"max_tokens":512,)"
            R"("temperature":0.699999988079071,"chat_template_kwargs":{"enable_thinking":false},)"
            R"("stream_options":{"include_usage":true}})");
  // Set but empty is not the same as unset: the system message is still sent, with empty content.
  r.system = "";
  // 0.5 is exact in binary, so widening it to double adds no digits.
  r.temperature = 0.5f;
  // The largest 64-bit unsigned value. Passing through a double would round it to
  // 18446744073709551616, and a signed type could not hold it.
  r.max_tokens = 18446744073709551615ULL;
  EXPECT_EQ(build_chat_body(r),
            R"({"messages":[{"role":"system","content":""},{"role":"user","content":"Hi \"there\""}],)"
            R"("stream":true,"max_tokens":18446744073709551615,"temperature":0.5,)"
            R"("chat_template_kwargs":{"enable_thinking":false},"stream_options":{"include_usage":true}})");
  // JSON has no NaN. The member stays in the body as null, which keeps the body parseable.
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(build_chat_body(r).find(R"("temperature":null)"), std::string::npos);
}

// Each row is parsed by itself, so no state carries over from one line to the next. The rows fix
// which lines give no event, which give an event with nothing in it, and how repeated members and
// several choices combine.
TEST(LlmSseLine, WhatEachLineCarries) {
  struct Case {
    std::string line;
    // Whether the parser returns a value at all. Valid JSON of an unexpected shape, such as 42,
    // still counts as an event, while broken JSON does not.
    bool event;
    std::string content, reasoning;
    // Unset means the line carried none. An error object with a message gives that message; other
    // error values give their JSON text, so a bare string keeps its quotes and null becomes the
    // word null.
    std::optional<std::string> finish, error;
    bool done = false;
  } cases[] = {
      {"data: [DONE]", true, "", "", {}, {}, true},
      {"data:[DONE]\r\n", true, "", "", {}, {}, true},
      {"   data:    [DONE]  ", true, "", "", {}, {}, true},
      {"[DONE]", false, "", "", {}, {}},
      {"data: [done]", false, "", "", {}, {}},
      {"data: [DONE] more", false, "", "", {}, {}},
      {"", false, "", "", {}, {}},
      {": keep-alive", false, "", "", {}, {}},
      {"event: message", false, "", "", {}, {}},
      {"data:", false, "", "", {}, {}},
      {"Data: {}", false, "", "", {}, {}},
      {"data: {not json", false, "", "", {}, {}},
      {"data: 42", true, "", "", {}, {}},
      {"data: \"text\"", true, "", "", {}, {}},
      {"data: [1,2]", true, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"stop"}]})",
       true, "ab", "", "stop", {}},
      {R"(data: {"choices":[{"delta":{"content":null}},{"delta":{"content":7}}]})", true, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"finish_reason":"length"},"finish_reason":null}]})", true, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"x","reasoning_content":"why"}}]})", true, "x", "why", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"x"}}],"error":{"message":"boom","code":5}})", true, "", "", {},
       "boom"},
      {R"(data: {"error":{"code":5,"type":"t"}})", true, "", "", {}, R"({"code":5,"type":"t"})"},
      {R"(data: {"error":"bad"})", true, "", "", {}, "\"bad\""},
      {R"(data: {"error":null})", true, "", "", {}, "null"},
      {"data: {\"choices\":\"no\"}", true, "", "", {}, {}},
      // Within a choice the last occurrence of a member counts; across
      // choices the texts join and the last string finish_reason stays.
      {R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})", true, "b", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a","content":null}}]})", true, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a"},"delta":{"reasoning_content":"r"}}]})", true, "", "r", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a"},"delta":"gone"}]})", true, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a"},"delta":[1]}]})", true, "", "", {}, {}},
      {R"(data: {"choices":[{"finish_reason":"stop"},{"finish_reason":null}]})", true, "", "", "stop", {}},
      {R"(data: {"choices":[{"finish_reason":"stop","finish_reason":null}]})", true, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})", true, "b", "", {}, {}},
      // Only the top level's members count.
      {R"(data: {"x":{"choices":[{"delta":{"content":"no"}}],"error":"no"}})", true, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a","error":"no"},"error":"no"}]})", true, "a", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a"}}]} trailing)", false, "", "", {}, {}},
      {R"(data: {"choices":[{"delta":{"content":"a"}}])", false, "", "", {}, {}},
  };
  for (const auto& c : cases) {
    auto ev = parse_sse_line(c.line);
    // Must be an ASSERT: the checks below dereference the event, and a missing one would be
    // undefined behaviour.
    ASSERT_EQ(ev.has_value(), c.event) << c.line;
    if (!ev) continue;
    EXPECT_EQ(ev->content, c.content) << c.line;
    EXPECT_EQ(ev->reasoning, c.reasoning) << c.line;
    EXPECT_EQ(ev->finish_reason, c.finish) << c.line;
    EXPECT_EQ(ev->error, c.error) << c.line;
    EXPECT_EQ(ev->done, c.done) << c.line;
    // No row has a timings member, so the optional has to stay unset instead of holding zeros.
    EXPECT_FALSE(ev->timings) << c.line;
  }
}

// Counts are cut towards zero and held within the unsigned range: 12.9 gives 12 and -3 gives 0. A
// rate that is not a number, here a string, reads as 0.0 and does not spoil the other members or
// the content.
TEST(LlmSseLine, TimingsTakeWholeNonNegativeCounts) {
  auto ev = parse_sse_line(
      R"(data: {"choices":[{"delta":{"content":"t"}}],"timings":{"prompt_n":12.9,"prompt_per_second":100.25,)"
      R"("predicted_n":-3,"predicted_per_second":"fast"}})");
  ASSERT_TRUE(ev && ev->timings);
  EXPECT_EQ(ev->content, "t");
  EXPECT_EQ(ev->timings->prompt_n, 12u);
  EXPECT_DOUBLE_EQ(ev->timings->prompt_per_second, 100.25);
  EXPECT_EQ(ev->timings->predicted_n, 0u);
  EXPECT_DOUBLE_EQ(ev->timings->predicted_per_second, 0.0);
  // An empty timings object still sets the optional, with zero counts, which keeps it distinct
  // from a line without timings.
  auto empty = parse_sse_line(R"(data: {"timings":{}})");
  ASSERT_TRUE(empty && empty->timings);
  EXPECT_EQ(empty->timings->prompt_n, 0u);
  // 1e30 is far above 2^64, about 1.8e19. Converting such a double straight to uint64_t is
  // undefined in C++, so the result has to be capped at the maximum.
  auto huge = parse_sse_line(R"(data: {"timings":{"prompt_n":1e30}})");
  ASSERT_TRUE(huge && huge->timings);
  EXPECT_EQ(huge->timings->prompt_n, std::numeric_limits<uint64_t>::max());
}

// Stripping drops only the tags and keeps the text between them, while splitting picks the answer
// out of content and reasoning. Tags are matched in lower case only.
TEST(LlmThinkTags, StrippingAndSplitting) {
  struct Case {
    std::string in, want;
  } strip[] = {
      {"<think>plan</think>\n\nHello", "plan\n\nHello"},
      {"  plain text \n", "plain text"},
      {"<think></think> \n ", ""},
      {"</think>answer", "answer"},
      {"answer<think>", "answer"},
      {"<THINK>x</THINK>", "<THINK>x</THINK>"},
      {"</t<think>hink>", ""},
      {"<th</think>ink>", "<think>"},
      {"\xC2\xA0word\xE3\x80\x80", "word"},
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},
      {"wo<think>rd", "word"},
  };
  // Opening tags go before closing ones, in one pass each: removing the inner tag from
  // "</t<think>hink>" leaves a closing tag that the second pass takes, but "<th</think>ink>" ends
  // as an opening tag that stays. Trimming covers the no-break and ideographic spaces, not the
  // zero-width space.
  for (const auto& c : strip) EXPECT_EQ(strip_think_tags(c.in), c.want) << c.in;

  struct Split {
    std::string content, reasoning, want;
  } split[] = {
      {"<think>plan</think>  answer  ", "", "answer"},
      {"a</think>b</think> c ", "", "c"},
      {"<think>plan</think>   ", "", "plan"},
      {"<think>never closed", "", "never closed"},
      {"</think>", "", ""},
      {"", "<think>reason</think> ", "reason"},
      {" \n ", "", ""},
      {"content", "reasoning", "content"},
  };
  // The answer is what follows the last closing tag, trimmed: "a</think>b</think> c " gives "c".
  // If nothing follows, the stripped content is used, so "plan" survives, and only when that is
  // empty too does the separate reasoning text step in.
  for (const auto& c : split) EXPECT_EQ(split_reasoning(c.content, c.reasoning), c.want) << c.content;
}

// The prefixes matter beyond this test, since the chat tests on real models compare these texts in
// full or by their start.
TEST(LlmErrorTexts, Texts) {
  EXPECT_EQ(LlmError::backend_not_available().text(), "LLM backend not available");
  EXPECT_EQ(LlmError::dispatch("x: y").text(), "LLM dispatch failed: x: y");
  EXPECT_EQ(LlmError::timeout(600).text(), "LLM timed out after 600s");
  EXPECT_EQ(LlmError::cancelled().text(), "LLM cancelled");
  EXPECT_EQ(LlmError::engine("bad").text(), "LLM engine error: bad");
}

// The system turn is added only when set, and it goes before the user turn. The size checks are
// ASSERTs because the lines after them index into the messages.
TEST(LlmInProcessRequest, SystemFirstThenUserWithThinkingOff) {
  LlmChatRequest r;
  r.user = "u";
  r.max_tokens = 9;
  auto one = in_process_request(r);
  ASSERT_EQ(one.messages.size(), 1u);
  EXPECT_EQ(one.messages[0].role, "user");
  EXPECT_FALSE(one.enable_thinking);
  EXPECT_EQ(one.max_new_tokens, 9u);
  r.system = "s";
  auto two = in_process_request(r);
  ASSERT_EQ(two.messages.size(), 2u);
  EXPECT_EQ(two.messages[0].role, "system");
  EXPECT_EQ(two.messages[0].content, "s");
  EXPECT_EQ(two.messages[1].content, "u");
}

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "records/record_api.h"
#include "runtime/runtime.h"
#include "test_support.h"

using namespace std::chrono_literals;
using shell_test::HeadlessFixture;

namespace {

// Follows a command call from its wire name, through the application's invoke handler or a
// plug-in, to its single reply, and also covers scheme requests and the parsing of call arguments.
// The fixture installs an application handler, two plug-ins and a permission check, and its helper
// sends a message and folds the reply, or the lack of one, into a Result. Some handlers answer
// inline and others from a spawned task, so the tests wait on each reply with a time limit. The
// record type here serves the argument test at the end.
struct Point {
  double x = 0;
  double y = 0;
};
// The quoted names are the JSON keys read into the record and the names the duplicate-field errors
// quote, so the last test depends on them.
VELM_RECORD(Point, field(&Point::x, "x"), field(&Point::y, "y"));

class InvokeTest : public ::testing::Test, public HeadlessFixture {
 protected:
  void SetUp() override {
    // The returned bool says whether the command was recognised. False ends in the not-found
    // error; true leaves the answer to the resolver, which may be used after the handler has
    // returned.
    app.set_invoke_handler([](const shell::App&, shell::InvokeMessage m, shell::Resolver r) {
      if (m.command == "echo") return r.resolve({{"args", m.args}, {"window", m.window}}), true;
      if (m.command == "later") {
        // Resolver and message are captured by value because the handler may have returned before
        // the task runs.
        runtime::spawn([r, m]() mutable { r.resolve(m.args["n"].get<int>() * 2); });
        return true;
      }
      if (m.command == "fails") return r.reject("Failed to read file"), true;
      if (m.command == "forgets") return true;  // drops the resolver without a reply
      return false;
    });
    // The commands list does not filter calls: llm_other is not in it, yet an allowed call to it
    // still reaches this invoke function.
    app.add_plugin({.name = "llm",
                    .commands = {"llm_status"},
                    .invoke = [this](const shell::App&, shell::InvokeMessage m, shell::Resolver r) {
                      // Recorded before the command is checked, so calls the plug-in then declines
                      // are in the list too.
                      plugin_calls.push_back(m.plugin + "/" + m.command);
                      if (m.command != "llm_status") return false;
                      r.resolve("ready");
                      return true;
                    }});
    app.add_plugin({.name = "velm-pet"});  // no commands
    // Only the window main with an empty origin passes. The error text returned here becomes the
    // reply of the refused call.
    app.set_permission_check([](const std::string& plugin, const std::string& command, const std::string& window,
                                const std::string& origin) -> runtime::Result<void> {
      if (window == "main" && origin.empty()) return {};
      return runtime::Err("Command " + command + " not allowed by ACL");
    });
  }

  // The reply's value parsed back, or its error text.
  runtime::Result<nlohmann::ordered_json> call(const std::string& wire, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                          std::string window = "main", std::string origin = {}) {
    auto message = shell::InvokeMessage::from_wire(wire, std::move(args));
    message.window = std::move(window);
    message.origin = std::move(origin);
    // Two failures are kept apart: no reply within 30 seconds, and a reply that arrived but holds
    // an error. That is why the value needs a double dereference.
    auto reply = app.invoke(std::move(message)).wait_for(30s);
    if (!reply) return runtime::Err("no reply in time");
    if (!*reply) return runtime::Err(reply->error());
    return (*reply)->value();
  }

  std::vector<std::string> plugin_calls;
};

}  // namespace

TEST(InvokeMessage, WireNamesSplitIntoPluginAndCommand) {
  struct Case {
    std::string wire, plugin, command;
  };
  // The split is at the first bar, so a second bar stays in the command: plugin:a|b|c gives a and
  // b|c. Without the prefix at the very start, a bar and a name before it, the whole text stays
  // the command.
  for (const auto& c : std::vector<Case>{{"stt_transcribe", "", "stt_transcribe"},
                                         {"plugin:llm|llm_status", "llm", "llm_status"},
                                         {"plugin:finder-ext|check", "finder-ext", "check"},
                                         {"plugin:nobar", "", "plugin:nobar"},
                                         // No plug-in name: no plug-in call, and not the
                                         // application command after the bar either.
                                         {"plugin:|file_exists", "", "plugin:|file_exists"},
                                         {"plugin:llm|", "llm", ""},
                                         {"plugin:a|b|c", "a", "b|c"},
                                         {"xplugin:llm|x", "", "xplugin:llm|x"}}) {
    auto m = shell::InvokeMessage::from_wire(c.wire);
    EXPECT_EQ(m.plugin, c.plugin) << c.wire;
    EXPECT_EQ(m.command, c.command) << c.wire;
    // Names that were not split must come back whole as well.
    EXPECT_EQ(m.wire_name(), c.wire);
  }
}

TEST_F(InvokeTest, AppCommandsGoToTheInvokeHandler) {
  auto echoed = call("echo", {{"filePath", "/a"}}, "main-2");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["args"]["filePath"], "/a");
  EXPECT_EQ((*echoed)["window"], "main-2");  // app commands skip the permission check
  EXPECT_EQ(call("later", {{"n", 21}}), nlohmann::ordered_json(42));
  EXPECT_EQ(call("fails").error(), "Failed to read file");
  EXPECT_EQ(call("nope").error(), "Command nope not found");
  // The handler claimed the command, so the error has to come from the last resolver going away;
  // otherwise the call would wait out its time limit.
  EXPECT_EQ(call("forgets").error(), "Command forgets ended without a reply");
}

TEST_F(InvokeTest, PluginCommandsPassThePermissionCheck) {
  EXPECT_EQ(call("plugin:llm|llm_status"), nlohmann::ordered_json("ready"));
  EXPECT_EQ(call("plugin:llm|llm_status", {}, "login-youtube").error(), "Command llm_status not allowed by ACL");
  // The window is the permitted one here; a non-empty origin alone is enough for a refusal.
  EXPECT_EQ(call("plugin:llm|llm_status", {}, "main", "https://evil.example").error(),
            "Command llm_status not allowed by ACL");
  // The check looks only at window and origin, so this call passes it and the plug-in declines it:
  // not found, rather than not allowed.
  EXPECT_EQ(call("plugin:llm|llm_other").error(), "Command llm_other not found");
  EXPECT_EQ(call("plugin:velm-pet|anything").error(), "Command anything not found");
  EXPECT_EQ(call("plugin:ghost|x").error(), "Command x not found");
  // Refused calls never reach the plug-in; it sees bare command names.
  EXPECT_EQ(plugin_calls, (std::vector<std::string>{"llm/llm_status", "llm/llm_other"}));
  EXPECT_TRUE(app.has_plugin("llm"));
  EXPECT_FALSE(app.has_plugin("ghost"));
}

TEST_F(InvokeTest, NoHandlerMeansNotFound) {
  // A second application is needed because SetUp has already given the inherited one a handler.
  shell_test::HeadlessFixture bare;
  auto reply = bare.app.invoke(shell::InvokeMessage::from_wire("echo")).wait_for(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error(), "Command echo not found");
}

// Copies of a resolver share one replied state. The first answer through either copy wins, and
// later ones return false without reaching the callback.
TEST(Resolver, RepliesExactlyOnce) {
  std::vector<shell::InvokeReply> replies;
  {
    shell::Resolver r([&](shell::InvokeReply reply) { replies.push_back(std::move(reply)); }, "cmd");
    auto copy = r;
    EXPECT_TRUE(r.resolve(1));
    EXPECT_FALSE(copy.reject("late"));
    EXPECT_FALSE(r.resolve(2));
    EXPECT_TRUE(copy.replied());
  }
  ASSERT_EQ(replies.size(), 1u);  // dropping after a reply adds nothing
  EXPECT_EQ(replies[0]->text(), "1");
}

TEST_F(InvokeTest, SchemeRequestRoundTrip) {
  app.register_scheme("videoproxy", [](const shell::App&, shell::SchemeRequest req, shell::SchemeResponder res) {
    // Like the real handlers: never answer on the delivering thread.
    runtime::spawn([req, res]() mutable {
      shell::SchemeResponse r;
      // The request carries Range and is asked for range, so the lookup has to ignore case for the
      // status to be 206.
      r.status = req.header("range") ? 206 : 200;
      r.headers = {{"Content-Type", "video/mp4"}};
      // Held by a shared pointer so the chunks outlive this task and copies of the stream function
      // share one position. Each call takes the front chunk, and nullopt ends the stream.
      auto chunks = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"ab", "cd", req.uri});
      r.stream = [chunks]() -> std::optional<std::string> {
        if (chunks->empty()) return std::nullopt;
        auto next = chunks->front();
        chunks->erase(chunks->begin());
        return next;
      };
      res.respond(std::move(r));
      res.respond({.status = 500});  // ignored
    });
  });
  auto response = app.dispatch_scheme_request(
                         "videoproxy", {.uri = "videoproxy://localhost/t1", .headers = {{"Range", "bytes=0-"}}})
                      .wait_for(30s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->headers[0].second, "video/mp4");
  EXPECT_EQ(response->read_all(), "abcdvideoproxy://localhost/t1");

  auto unknown = app.dispatch_scheme_request("nope", {}).wait_for(30s);
  EXPECT_EQ(unknown->status, 404);

  // The responder is dropped unanswered when the handler returns, which must give a 500 instead of
  // an endless wait.
  app.register_scheme("dropper", [](const shell::App&, shell::SchemeRequest, shell::SchemeResponder) {});
  auto dropped = app.dispatch_scheme_request("dropper", {}).wait_for(30s);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
}

// A call's arguments keep a key given twice, so reading them refuses it as
// reading the same text would; a value read whole keeps one member per key.
TEST(CallJson, KeyGivenTwiceIsRefusedWhenTheArgumentIsRead) {
  struct Case {
    std::string args;
    std::string expected;  // reading `at` as a Point
  };
  // A repeat counts whether the values differ (0 and 0.5) or are equal (0 and 0).
  const std::vector<Case> cases = {
      {R"({"at":{"x":0,"y":1}})", "ok"},
      {R"({"at":{"x":0,"x":0.5,"y":1}})", "invalid args `at` for command `pick`: duplicate field `x`"},
      {R"({"at":{"x":0,"y":1,"x":0}})", "invalid args `at` for command `pick`: duplicate field `x`"},
      {R"({"at":[{"x":0,"y":1}],"at":{"x":0,"y":1}})", "invalid args `at` for command `pick`: duplicate field `at`"},
      // repeats nobody reads are ignored, as unknown members are
      {R"({"at":{"x":0,"y":1,"z":1,"z":2},"w":1,"w":2})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Parsing accepts the repeats in every row; the refusal comes from get below.
    auto parsed = shell::parse_call_json(c.args);
    ASSERT_TRUE(parsed);
    auto point = records::Args("pick", *parsed).get<Point>("at");
    EXPECT_EQ(point ? "ok" : point.error(), c.expected);
  }
  // Both members are there, in arrival order.
  auto parsed = shell::parse_call_json(R"( {"a":[1,{"b":null,"b":true}],"a":"s"} )");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"a":[1,{"b":null,"b":true}],"a":"s"})");
  // In order: no text, an unclosed object, text after the value, a number too large for a double,
  // a trailing comma, and a byte that is not valid UTF-8.
  for (std::string_view bad : {"", "{", "{\"a\":1} x", "{\"a\":1e999}", "[1,]", "\"\xff\""})
    EXPECT_FALSE(shell::parse_call_json(bad)) << bad;
  // A call's JSON need not be an object at the top level.
  EXPECT_EQ(shell::parse_call_json("null")->dump(), "null");
}

#include "app_core/lib/dispatch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app_core/lib/command_binding.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace {

using namespace app_core::dispatch;
using Json = nlohmann::ordered_json;

// ---- the table against the full list of the interface's commands ----

struct Listed {
  std::string plugin, kind;
  std::vector<std::string> keys;
};

std::map<std::string, Listed> read_command_list() {
  std::map<std::string, Listed> out;
  std::ifstream in(COMMAND_NAMES_FILE);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string plugin, name, kind, keys;
    words >> plugin >> name >> kind >> keys;
    Listed l{plugin, kind, {}};
    if (keys != "-") {
      std::istringstream k(keys);
      for (std::string key; std::getline(k, key, ',');) l.keys.push_back(key);
    }
    out[name] = l;
  }
  return out;
}

void check_table(std::span<const Command> table, const std::string& plugin,
                 const std::map<std::string, Listed>& listed, std::set<std::string>& registered) {
  for (const auto& c : table) {
    std::string name(c.name);
    auto it = listed.find(name);
    ASSERT_NE(it, listed.end()) << name << " is not a command of the interface";
    EXPECT_EQ(it->second.plugin, plugin) << name;
    EXPECT_EQ(it->second.kind, c.kind == Kind::Async ? "async" : "sync") << name;
    if (it->second.keys != std::vector<std::string>{"<bytes>"}) {
      std::vector<std::string> keys(c.keys.begin(), c.keys.begin() + static_cast<long>(c.key_count));
      EXPECT_EQ(keys, it->second.keys) << name;
    }
    EXPECT_TRUE(registered.insert(name).second) << name << " is registered twice";
  }
}

TEST(CommandTable, EveryRowIsAListedCommandWithItsKindAndKeys) {
  auto listed = read_command_list();
  ASSERT_EQ(listed.size(), 187u);
  std::set<std::string> registered;
  check_table(app_commands(), "-", listed, registered);
  check_table(llm_plugin_commands(), "llm", listed, registered);
  check_table(finder_ext_plugin_commands(), "finder-ext", listed, registered);

  std::vector<std::string> missing;
  for (const auto& [name, l] : listed) {
    if (!registered.count(name)) missing.push_back(name);
  }
  std::string text;
  for (const auto& m : missing) text += " " + m;
  // Progress report, not a failure: modules that have not landed yet.
  std::cout << "[ dispatch ] " << registered.size() << " of 187 commands registered; missing:" << text << "\n";
}

// ---- the argument binding, on a table of test handlers ----

struct Pair {
  std::string name;
  int32_t count = 0;
};
VELM_RECORD(Pair, field(&Pair::name, "name"), field(&Pair::count, "count"));

std::thread::id g_body_thread;

Pair make_pair(std::string name, std::optional<int32_t> count) {
  g_body_thread = std::this_thread::get_id();
  return Pair{name, count.value_or(-1)};
}
runtime::Result<void> fails(std::string text) { return runtime::Err(text); }
void nothing(const shell::App&, shell::Window) {}
std::string window_label(shell::Window w, uint32_t n) { return w.label() + std::to_string(n); }
bool is_bytes(const CommandCall& call) { return call.message.has_raw_body; }
bool throws(std::string what) {
  if (what == "-") throw 7;  // nothing that says why
  throw std::runtime_error(what);
}

constexpr Command kTestTable[] = {
    command<&make_pair>("make_pair", Kind::Sync, "test", "name", "count"),
    command<&make_pair>("make_pair_async", Kind::Async, "test", "name", "count"),
    command<&make_pair>("make_pair_off_thread", Kind::SyncOffThread, "test", "name", "count"),
    command<&fails>("fails", Kind::Async, "test", "text"),
    command<&nothing>("nothing", Kind::Sync, "test"),
    command<&window_label>("window_label", Kind::Sync, "test", "n"),
    command<&is_bytes>("is_bytes", Kind::Sync, "test"),
    command<&throws>("throws", Kind::Sync, "test", "what"),
    command<&throws>("throws_async", Kind::Async, "test", "what"),
};

class Binding : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"velmora-dispatch"};
  shell::HeadlessApp headless_{shell::AppConfig{}, shell::Paths::under(tmp_.path())};

  shell::InvokeReply call(const std::string& name, Json args, std::string window = "main") {
    runtime::OneShot<shell::InvokeReply> reply;
    auto message = shell::InvokeMessage::from_wire(name, std::move(args));
    message.window = std::move(window);
    bool matched = dispatch(kTestTable, headless_.app(), std::move(message),
                            shell::Resolver([reply](shell::InvokeReply r) mutable { reply.set(std::move(r)); }));
    if (!matched) return runtime::Err("unmatched");
    auto got = reply.wait_for(std::chrono::seconds(30));
    return got ? *got : runtime::Err("no reply");
  }
};

TEST_F(Binding, RepliesAndArgumentErrors) {
  struct Case {
    const char* name;
    const char* args;
    const char* expected;  // "ok:<json>" or "err:<text>"
  } cases[] = {
      {"make_pair", R"({"name":"a","count":3})", R"(ok:{"name":"a","count":3})"},
      {"make_pair", R"({"name":"a","count":null,"extra":true})", R"(ok:{"name":"a","count":-1})"},
      {"make_pair", R"({"name":"a"})", R"(ok:{"name":"a","count":-1})"},
      {"make_pair_async", R"({"name":"b","count":2})", R"(ok:{"name":"b","count":2})"},
      {"make_pair", R"({})", "err:invalid args `name` for command `make_pair`: command make_pair missing required key name"},
      {"make_pair", R"({"name":null})", "err:invalid args `name` for command `make_pair`: invalid type: null, expected a string"},
      {"make_pair", R"({"name":5,"count":"x"})", "err:invalid args `name` for command `make_pair`: invalid type: integer `5`, expected a string"},
      {"make_pair", R"({"name":"a","count":"x"})", "err:invalid args `count` for command `make_pair`: invalid type: string \"x\", expected i32"},
      {"make_pair", R"({"name":"a","count":3000000000})", "err:invalid args `count` for command `make_pair`: invalid value: integer `3000000000`, expected i32"},
      {"fails", R"({"text":"Invalid path"})", "err:Invalid path"},
      {"nothing", R"({})", "ok:null"},
      {"window_label", R"({"n":2})", R"(ok:"main2")"},
      {"window_label", R"({"n":-1})", "err:invalid args `n` for command `window_label`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, Json::parse(c.args));
    // the command's JSON text exactly as the page receives it
    std::string got = reply ? "ok:" + reply->text() : "err:" + reply.error();
    EXPECT_EQ(got, c.expected) << c.name << " " << c.args;
  }
}

// A body that throws is rejected in the runtime's words for a broken task,
// numbered like every guarded job; the delivering thread goes on.
TEST_F(Binding, ABodyThatThrowsIsAnsweredAsAPanickedTask) {
  struct Case {
    const char* name;
    const char* args;
    const char* tail;  // what follows "task <n>"
  } cases[] = {
      {"throws", R"({"what":"boom"})", R"( panicked with message "boom")"},
      {"throws_async", R"({"what":"say \"no\"\n"})", R"( panicked with message "say \"no\"\n")"},
      {"throws", R"({"what":"-"})", " panicked"},
      {"throws_async", R"({"what":"-"})", " panicked"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, Json::parse(c.args));
    ASSERT_FALSE(reply) << c.name;
    const std::string& text = reply.error();
    ASSERT_TRUE(text.starts_with("task ")) << text;
    std::size_t end = 5;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    EXPECT_GT(end, 5u) << text;
    EXPECT_EQ(text.substr(end), c.tail) << c.name << " " << c.args;
  }
  EXPECT_TRUE(call("make_pair", Json::parse(R"({"name":"a"})")));
}

TEST_F(Binding, SyncRunsOnTheDeliveringThreadAsyncOnTheRuntime) {
  ASSERT_TRUE(call("make_pair", Json::parse(R"({"name":"a"})")));
  EXPECT_EQ(g_body_thread, std::this_thread::get_id());
  ASSERT_TRUE(call("make_pair_async", Json::parse(R"({"name":"a"})")));
  EXPECT_NE(g_body_thread, std::this_thread::get_id());
  // A sync command with a long body never holds the delivering thread.
  g_body_thread = std::this_thread::get_id();
  ASSERT_TRUE(call("make_pair_off_thread", Json::parse(R"({"name":"a"})")));
  EXPECT_NE(g_body_thread, std::this_thread::get_id());
}

TEST_F(Binding, BytesPayloadFailsEveryJsonArgument) {
  auto message = shell::InvokeMessage::from_wire("make_pair");
  message.has_raw_body = true;
  message.raw_body = "\x89PNG";
  runtime::OneShot<shell::InvokeReply> reply;
  ASSERT_TRUE(dispatch(kTestTable, headless_.app(), message,
                       shell::Resolver([reply](shell::InvokeReply r) mutable { reply.set(std::move(r)); })));
  auto got = reply.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(),
            "invalid args `name` for command `make_pair`: command make_pair expected a value for key name but "
            "the IPC call used a bytes payload");

  message.command = "is_bytes";
  runtime::OneShot<shell::InvokeReply> second;
  dispatch(kTestTable, headless_.app(), message,
           shell::Resolver([second](shell::InvokeReply r) mutable { second.set(std::move(r)); }));
  EXPECT_EQ((*second.wait_for(std::chrono::seconds(5)))->text(), "true");
}

TEST_F(Binding, NamesMatchWholeAndExactly) {
  for (const char* name : {"make_pai", "make_pair ", "MAKE_PAIR", "make_pairs", ""}) {
    EXPECT_EQ(call(name, Json::object()).error(), "unmatched") << name;
  }
}

// ---- the application's handler on the headless shell ----

TEST(AppHandler, GateAndFixedAnswers) {
  test_support::TempDir tmp("velmora-dispatch");
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(tmp.path()));
  const auto& app = headless.app();
  app.set_invoke_handler(make_invoke_handler(
      [](const std::string& window, const std::string& origin) { return window.rfind("login-", 0) != 0; }));
  auto call = [&](const std::string& name, const std::string& window = "main") {
    auto message = shell::InvokeMessage::from_wire(name);
    message.window = window;
    auto r = app.invoke(std::move(message)).wait_for(std::chrono::seconds(5));
    return r ? *r : runtime::Err("no reply");
  };
  EXPECT_EQ(call("scap_is_supported")->text(), "false");
  EXPECT_EQ(call("scap_check_permission")->text(), "false");
  EXPECT_EQ(call("scap_request_permission")->text(), "false");
  EXPECT_EQ(call("get_frontmost_app_icon")->text(), "null");
  EXPECT_EQ(call("scap_get_audio_status")->text(), R"({"is_recording":false,"output_path":null,"duration_seconds":0})");
  EXPECT_EQ(call("scap_is_supported", "login-youtube").error(), "Command scap_is_supported not allowed by ACL");
  EXPECT_EQ(call("llm_cancel").error(), "Command llm_cancel not found");  // a plug-in command, not an app one
  EXPECT_EQ(call("scap_is_supporte").error(), "Command scap_is_supporte not found");
}

}  // namespace

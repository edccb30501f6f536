// Credentials of a run: where they come from, the headers they become
// against a stand-in service, where they must not go, and the one key of the
// settings file the command line writes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/credentials.h"
#include "app_core/cli_mode/paths.h"
#include "shell/store.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"

using namespace app_core::cli_mode;
using test_support::ScriptedAnswer;
using test_support::ServiceStandIn;
namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;

std::string describe(const ApiAuth& auth) {
  if (auto* t = std::get_if<ApiToken>(&auth)) return "token:" + t->token;
  if (auto* s = std::get_if<DesktopSession>(&auth)) return "session:" + s->access_token + "|" + s->refresh_token;
  return "none";
}

fs::path settings_file() { return *desktop_settings_path(); }

void write_settings(const std::string& bytes) { test_support::write_file(settings_file(), bytes); }

std::string session_value(const std::string& inner) { return nlohmann::json(inner).dump(); }

TEST(Credentials, SourcesInTheirOrder) {
  struct Case {
    const char* label;
    std::optional<std::string> env;
    std::optional<std::string> settings;  // none: no file
    std::string expected;
  };
  const std::string session = session_value(R"({"access_token":"acc","refresh_token":"ref","other":1})");
  const Case cases[] = {
      {"env wins, file not even valid", "env-tok", "not json", "token:env-tok"},
      {"env taken unchanged", "  spaced  ", std::nullopt, "token:  spaced  "},
      {"empty env: the file decides", "", R"({"VelmoraApiToken":"file-tok"})", "token:file-tok"},
      {"env not UTF-8: the file decides", "\xff\xfe", R"({"VelmoraApiToken":"file-tok"})", "token:file-tok"},
      {"token before session", std::nullopt, R"({"VelmoraApiToken":"t","VelmoraApp":)" + session + "}", "token:t"},
      {"empty token: session", std::nullopt, R"({"VelmoraApiToken":"","VelmoraApp":)" + session + "}",
       "session:acc|ref"},
      {"number token: session", std::nullopt, R"({"VelmoraApiToken":5,"VelmoraApp":)" + session + "}",
       "session:acc|ref"},
      {"null token: session", std::nullopt, R"({"VelmoraApiToken":null,"VelmoraApp":)" + session + "}",
       "session:acc|ref"},
      {"no refresh token", std::nullopt, R"({"VelmoraApp":)" + session_value(R"({"access_token":"a"})") + "}",
       "session:a|"},
      {"empty access token", std::nullopt,
       R"({"VelmoraApp":)" + session_value(R"({"access_token":"","refresh_token":7})") + "}", "session:|"},
      {"session as an object, not a string", std::nullopt, R"({"VelmoraApp":{"access_token":"a"}})", "none"},
      {"session text not JSON", std::nullopt, R"({"VelmoraApp":"{oops"})", "none"},
      {"session without access token", std::nullopt,
       R"({"VelmoraApp":)" + session_value(R"({"refresh_token":"r"})") + "}", "none"},
      {"no file", std::nullopt, std::nullopt, "none"},
      {"empty file", std::nullopt, "", "none"},
      {"not JSON", std::nullopt, "{{{", "none"},
      {"an array", std::nullopt, R"([{"VelmoraApiToken":"t"}])", "none"},
      {"a string", std::nullopt, R"("VelmoraApiToken")", "none"},
      {"bytes not UTF-8", std::nullopt, "{\"VelmoraApiToken\":\"t\xff\"}", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempHome home;
    ScopedEnv env("VELM_API_TOKEN", c.env);
    if (c.settings) write_settings(*c.settings);
    EXPECT_EQ(describe(resolve_api_auth()), c.expected);
  }
}

TEST(Credentials, UnusableSettingsFilesAreSkippedQuickly) {
  test_support::TempHome home;
  ScopedEnv env("VELM_API_TOKEN", std::nullopt);
  // A FIFO where the file should be would block a plain open forever.
  fs::create_directories(settings_file().parent_path());
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
  EXPECT_EQ(describe(resolve_api_auth()), "none");
  fs::remove(settings_file());
  // 50 MB: past the size a settings file may have.
  std::string huge = R"({"VelmoraApiToken":"t","pad":")" + std::string(50u << 20, 'x') + "\"}";
  write_settings(huge);
  EXPECT_EQ(describe(resolve_api_auth()), "none");
}

// The headers a request of the run carries, as the stand-in received them.
TEST(Credentials, HeadersReachTheServiceAsTheyAre) {
  struct Case {
    ApiAuth auth;
    std::vector<std::pair<std::string, std::string>> expected;  // after Host, in order
  };
  const Case cases[] = {
      {NoAuth{}, {{"x-client-type", "velm-cli"}}},
      {ApiToken{"tok en"}, {{"x-client-type", "velm-cli"}, {"x-api-token", "tok en"}}},
      {DesktopSession{"acc", ""},
       {{"x-client-type", "velm-cli"}, {"x-access-token", "acc"}, {"x-refresh-token", ""}}},
  };
  test_support::TempDir logs;
  ServiceStandIn service({{.path = "/api/v1/ping", .body = "{}"}}, logs / "requests.jsonl");
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.auth));
    CliConfig config = build_cli_config();
    config.base_url = service.url("/api");
    config.auth = c.auth;
    auto res = cli_fetch(config, service_request(config, app_core::net::Method::Get, "/v1/ping"));
    ASSERT_TRUE(res) << res.error().message;
    const auto entry = service.log().back();
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : entry["headers"]) {
      const std::string name = h[0];
      if (name.starts_with("x-")) ours.emplace_back(name, h[1]);
    }
    EXPECT_EQ(ours, c.expected);
  }
  // The same requests, one JSON line each, in the stand-in's log file.
  std::ifstream lines(service.log_file());
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_EQ(nlohmann::json::parse(line), service.log().at(n));
  }
  EXPECT_EQ(n, std::size(cases));
}

// A redirect within the service keeps the credentials; one to another
// origin (here another port) sends none of them.
TEST(Credentials, NeverFollowARedirectToAnotherOrigin) {
  ServiceStandIn elsewhere({{.path = "/landing", .body = "{}"}});
  ServiceStandIn service({
      {.path = "/api/v1/same", .status = 307, .headers = {{"Location", "/api/v1/next"}}},
      {.path = "/api/v1/next", .status = 302, .headers = {{"Location", elsewhere.url("/landing")}}},
  });
  for (ApiAuth auth : {ApiAuth{ApiToken{"secret-token"}}, ApiAuth{DesktopSession{"acc-secret", "ref-secret"}}}) {
    SCOPED_TRACE(describe(auth));
    CliConfig config = build_cli_config();
    config.base_url = service.url("/api");
    config.auth = auth;
    auto res = cli_fetch(config, service_request(config, app_core::net::Method::Get, "/v1/same"));
    ASSERT_TRUE(res) << res.error().message;
    const auto log = service.log();
    ASSERT_GE(log.size(), 2u);
    const auto& first = log[log.size() - 2];
    const auto& hop = log.back();
    EXPECT_EQ(hop["path"], "/api/v1/next");
    const auto landed = elsewhere.log().back();
    for (const char* name : {"x-api-token", "x-access-token", "x-refresh-token"}) {
      // Within the service the hop carries what the first request carried.
      EXPECT_EQ(ServiceStandIn::header(hop, name), ServiceStandIn::header(first, name)) << name;
      EXPECT_FALSE(ServiceStandIn::header(landed, name)) << name;
    }
    EXPECT_TRUE(ServiceStandIn::header(first, "x-api-token") || ServiceStandIn::header(first, "x-access-token"));
    EXPECT_EQ(ServiceStandIn::header(landed, "x-client-type"), "velm-cli");
  }
}

TEST(Credentials, ServiceAddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string base;
    std::optional<std::string> problem_start;
  };
  const Case cases[] = {
      {std::nullopt, "https://velmora.app/api", std::nullopt},
      {"", "", "VELM_API_URL is not an http(s) address: "},
      {"https://svc.test/api/", "https://svc.test/api/", std::nullopt},  // kept as given
      {"http://127.0.0.1:9/api", "http://127.0.0.1:9/api", std::nullopt},
      {"http://localhost:9/api", "http://localhost:9/api", std::nullopt},
      {"http://[::1]:9/api", "http://[::1]:9/api", std::nullopt},
      {"http://example.org", "http://example.org", "Refusing VELM_API_URL http://example.org: plain http"},
      {"http://127.0.0.1.example.org/api", "http://127.0.0.1.example.org/api", "Refusing VELM_API_URL"},
      {"http://10.0.0.1/api", "http://10.0.0.1/api", "Refusing VELM_API_URL"},
      {"ftp://svc.test/api", "ftp://svc.test/api", "VELM_API_URL is not an http(s) address"},
      {"svc.test/api", "svc.test/api", "VELM_API_URL is not an http(s) address"},
      {"https://svc.test/\xff/api", "https://velmora.app/api", std::nullopt},  // not UTF-8: unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ScopedEnv env("VELM_API_URL", c.env);
    const std::string base = api_base_from(c.env);
    EXPECT_EQ(base, c.base);
    auto problem = api_base_problem(base);
    EXPECT_EQ(problem.has_value(), c.problem_start.has_value()) << problem.value_or("");
    if (problem && c.problem_start) {
      EXPECT_TRUE(problem->starts_with(*c.problem_start)) << *problem;
    }
  }
}

TEST(Credentials, MaskShowsNoMoreThanItMay) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "****"},
      {"123456789", "****"},  // nine characters show nothing
      {"123456789012345", "****"},
      {"1234567890123456", "1234...3456"},
      {"sk-live-abcdefghijklmnop", "sk-l...mnop"},
      {"密钥密钥一二三四五六七八九十甲乙", "密钥密钥...九十甲乙"},  // characters, not bytes
  };
  for (const auto& [token, masked] : cases) EXPECT_EQ(mask_token(token), masked) << token;
}

struct SaveCase {
  const char* label;
  std::optional<std::string> before;  // none: no file
  bool saved;
  std::string after;  // the file's text afterwards
  const char* cause = "";  // a refusal: why the file was not read
};

TEST(Credentials, SavingTheTokenKeepsTheRestOfTheFile) {
  const std::string huge = R"({"pad":")" + std::string(50u << 20, 'x') + "\"}";
  const SaveCase cases[] = {
      {"no file", std::nullopt, true, "{\n  \"VelmoraApiToken\": \"new\"\n}"},
      {"empty file", "", true, "{\n  \"VelmoraApiToken\": \"new\"\n}"},
      {"other keys keep their order", R"({"z":1,"VelmoraApiToken":"old","a":{"b":[1,2]}})", true,
       "{\n  \"z\": 1,\n  \"VelmoraApiToken\": \"new\",\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ]\n  }\n}"},
      {"appended last", R"({"theme":"dark","VelmoraApp":"{}"})", true,
       "{\n  \"theme\": \"dark\",\n  \"VelmoraApp\": \"{}\",\n  \"VelmoraApiToken\": \"new\"\n}"},
      {"not JSON", "{\"theme\":", false, "{\"theme\":", "invalid JSON"},
      {"an array", "[1,2]", false, "[1,2]", "not a JSON object"},
      {"bytes not UTF-8", "{\"a\":\"\xff\"}", false, "{\"a\":\"\xff\"}", "invalid JSON"},
      {"50 MB", huge, false, huge, "file too large"},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempHome home;
    if (c.before) write_settings(*c.before);
    if (c.before) fs::permissions(settings_file(), fs::perms(0644));
    auto saved = save_api_token("new");
    EXPECT_EQ(saved.has_value(), c.saved) << (saved ? "" : saved.error());
    // A refusal names the file and the cause, and nothing else (never the
    // token): the whole text is known.
    if (!saved) {
      EXPECT_EQ(saved.error(), "Cannot update the settings file (left unchanged): Failed to read store " +
                                   settings_file().string() + ": " + c.cause);
    }
    EXPECT_TRUE(test_support::read_file(settings_file()) == c.after);
    struct stat st {};
    ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.saved ? 0600u : 0644u);
    // Nothing left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(settings_file().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{".settings.json"});
  }
}

TEST(Credentials, SavingRefusesWhatItCannotWrite) {
  test_support::TempHome home;
  // The folder cannot be created: a file stands where it should be.
  test_support::write_file(settings_file().parent_path(), "in the way");
  auto saved = save_api_token("tok-secret");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Cannot create dir: ")) << saved.error();
  fs::remove(settings_file().parent_path());
  // A FIFO in place of the file is refused without blocking.
  fs::create_directories(settings_file().parent_path());
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
  saved = save_api_token("tok-secret");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().find("tok-secret"), std::string::npos);
  EXPECT_TRUE(fs::is_fifo(settings_file()));
}

// The windowed face's store and the command line share the file: a save of
// the window after the command line stored a token keeps that token.
TEST(Credentials, TheWindowsStoreKeepsATokenSavedMeanwhile) {
  test_support::TempHome home;
  write_settings(R"({"theme":"light"})");
  auto store = shell::KeyValueStore::open(settings_file());
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(save_api_token("from-cli"));
  (*store)->set("theme", "dark");
  ASSERT_TRUE((*store)->save());
  auto text = test_support::read_file(settings_file());
  EXPECT_EQ(nlohmann::ordered_json::parse(text),
            nlohmann::ordered_json::parse(R"({"theme":"dark","VelmoraApiToken":"from-cli"})"));
  EXPECT_EQ((*store)->get("VelmoraApiToken"), "from-cli");  // and now knows it
  // A key the window removes stays removed.
  (*store)->remove("theme");
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(nlohmann::ordered_json::parse(test_support::read_file(settings_file())),
            nlohmann::ordered_json::parse(R"({"VelmoraApiToken":"from-cli"})"));
}

// The window saving its settings over and over while the command line
// stores tokens: under the shared lock neither loses the other's writes.
TEST(Credentials, ConcurrentWritersLoseNothing) {
  test_support::TempHome home;
  write_settings(R"({"theme":"light"})");
  auto store = shell::KeyValueStore::open(settings_file());
  ASSERT_TRUE(store) << store.error();
  constexpr int kRounds = 120;
  std::atomic<int> confirmed{-1};  // the newest token the command line has stored
  std::atomic<int> lost{0};
  std::thread window([&] {
    for (int i = 0; i < kRounds; ++i) {
      (*store)->set("window" + std::to_string(i), i);
      if (!(*store)->save()) ++lost;
      // Every token the command line has stored by now must still be there
      // (or a newer one): a save of the window never brings back an old one.
      const int before = confirmed.load();
      auto now = nlohmann::ordered_json::parse(test_support::read_file(settings_file()), nullptr, false);
      const int on_disk = now.contains("VelmoraApiToken") ? std::stoi(now["VelmoraApiToken"].get<std::string>().substr(6))
                                                           : -1;
      if (on_disk < before) ++lost;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(save_api_token("token-" + std::to_string(i)));
    confirmed = i;
  }
  window.join();
  EXPECT_EQ(lost.load(), 0);
  auto saved = nlohmann::ordered_json::parse(test_support::read_file(settings_file()));
  EXPECT_EQ(saved["VelmoraApiToken"], "token-" + std::to_string(kRounds - 1));
  EXPECT_EQ(saved["theme"], "light");
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(saved["window" + std::to_string(i)], i) << i;
}

}  // namespace

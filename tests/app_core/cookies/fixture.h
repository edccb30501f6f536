// A private world per test for the sign-in commands: a temporary HOME and
// XDG folders, a headless application answering through the real dispatch,
// its main thread pumped in the background (close requests), the log in a
// file, and one TLS stand-in for the video sites on 127.0.0.1 that the
// site hosts are routed to (VELMORA_CONNECT_TO, VELMORA_CA_BUNDLE).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app_core/lib/dispatch.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/eventually.h"

namespace cookies_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::HttpConnection;
using test_support::HttpRequest;

// The video sites' stand-in, one per test process: the handler is swapped
// by each test; every request is kept in the server's log.
class Sites {
 public:
  static Sites& get() {
    static Sites* sites = new Sites();  // lives as long as the process
    return *sites;
  }
  void answer(test_support::HttpHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<HttpRequest> requests() const { return server_->requests(); }
  std::size_t request_count() const { return server_->requests().size(); }

 private:
  Sites()
      : ca_({"www.youtube.com", "accounts.google.com", "api.bilibili.com"}),
        server_(std::make_unique<test_support::HttpServer>(
            [this](const HttpRequest& req, HttpConnection& conn) {
              test_support::HttpHandler h;
              {
                std::lock_guard lock(mutex_);
                h = handler_;
              }
              if (h) h(req, conn);
              else conn.respond(500, "no handler");
            },
            ca_.server_tls())) {
    const std::string port = std::to_string(server_->port());
    std::string routes;
    for (const char* host : {"www.youtube.com", "accounts.google.com", "api.bilibili.com"})
      routes += std::string(routes.empty() ? "" : ",") + host + ":443:127.0.0.1:" + port;
    ::setenv("VELMORA_CONNECT_TO", routes.c_str(), 1);
    ::setenv("VELMORA_CA_BUNDLE", ca_.ca_pem().c_str(), 1);
  }
  test_support::TestCa ca_;
  mutable std::mutex mutex_;
  test_support::HttpHandler handler_;
  std::unique_ptr<test_support::HttpServer> server_;
};

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    Sites::get();
    root = std::make_unique<test_support::TempDir>("velmora-cookie-tests");  // not a mark the sweep takes
    paths = shell::Paths::under(root->path());
    fs::create_directories(paths.home);
    ::setenv("HOME", paths.home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (paths.home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (paths.home / ".local/share").c_str(), 1);
    ::setenv("VELMORA_LOGIN_TICK_MS", "40", 1);
    ::setenv("VELMORA_LOGIN_RETRY_PAUSE_MS", "20", 1);
    ::setenv("VELMORA_LOGIN_SETTLE_MS", "50", 1);
    // The stand-in always answers at once, so the sites' check never runs
    // into its limit, however loaded the machine (a check that cannot be
    // made counts as signed in, which would turn a refusal into a success).
    // The test of that limit sets its own.
    ::setenv("VELMORA_LOGIN_CHECK_TIMEOUT_MS", "600000", 1);
    logging::reset_logger_for_tests();
    log_path = root->path() / "test.log";
    ASSERT_TRUE(logging::install_file_logger(log_path.string(), logging::Filter::parse("trace")));
    headless = std::make_unique<shell::HeadlessApp>(shell::AppConfig{}, paths);
    headless->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    pump = std::thread([this] {
      while (!stop) {
        headless->pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  void TearDown() override {
    stop = true;
    pump.join();
    logging::reset_logger_for_tests();
  }

  const shell::App& app() const { return headless->app(); }
  fs::path cookies_dir() const { return paths.app_data / "cookies"; }

  Json call(const std::string& command, Json args = Json::object()) {
    auto reply = app().invoke(shell::InvokeMessage::from_wire(command, std::move(args)))
                     .wait_for(std::chrono::seconds(30));
    if (!reply) return Json{{"error", "no reply"}};
    if (*reply) return Json{{"ok", (*reply)->value()}};
    return Json{{"error", reply->error()}};
  }
  static Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
  static Json error(std::string text) { return Json{{"error", std::move(text)}}; }

  std::string log_text() const { return test_support::read_file(log_path); }

  // The payloads of "platform-login-status" so far.
  std::vector<Json> statuses() const {
    std::vector<Json> out;
    for (const auto& e : headless->events())
      if (e.event == "platform-login-status") out.push_back(e.payload);
    return out;
  }
  // Waits until `done` holds (the watcher runs on its own).
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test_support::eventually(std::move(done), limit);
  }

  std::unique_ptr<test_support::TempDir> root;
  shell::Paths paths;
  fs::path log_path;
  std::unique_ptr<shell::HeadlessApp> headless;
  std::atomic<bool> stop{false};
  std::thread pump;
};

}  // namespace cookies_test

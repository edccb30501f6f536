// A stand-in for the maker's cloud service: an `HttpServer` on 127.0.0.1
// that answers from a script and records every request it receives as one
// JSON line ({"method", "path", "query", "headers": [[name, value], ...],
// "body"}) in memory and in a log file, so a test can show what a run sent,
// and that a refusal sent nothing.
//
//   test_support::ServiceStandIn service({
//       {.method = "POST", .path = "/api/v1/summarize", .status = 200, .body = R"({"summary":"hi"})"},
//       {.path = "/api/slow", .stall = std::chrono::seconds(30)},
//   });
//   run velm with VELM_API_URL=service.url("/api") ...
//   EXPECT_EQ(service.log().at(0)["headers"] ..., ...);
//
// A request that no entry answers gets a 404 with a JSON "message". An
// entry with `times` answers that many requests, then the next entry for
// the same method and path takes over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace test_support {

struct ScriptedAnswer {
  std::string method;  // empty: any method
  std::string path;    // the path without the query, exactly
  int status = 200;
  HeaderList headers;
  std::string body;
  // Wait this long before answering (a service that stalls).
  std::chrono::milliseconds stall{0};
  // Send the head, then wait `stall_body` before the body.
  std::chrono::milliseconds stall_body{0};
  int times = -1;  // -1: every matching request
  // Close the connection after the answer (a body whose end is the close).
  bool close = false;
};

class ServiceStandIn {
 public:
  ServiceStandIn() : ServiceStandIn(std::initializer_list<ScriptedAnswer>{}) {}
  explicit ServiceStandIn(std::initializer_list<ScriptedAnswer> script, std::filesystem::path log_file = {})
      : script_(script),
        log_file_(std::move(log_file)),
        server_([this](const HttpRequest& req, HttpConnection& conn) { handle(req, conn); }) {}

  std::string origin() const { return server_.origin(); }
  std::string url(std::string_view path = "/") const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }

  void add(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }

  // The recorded requests, oldest first.
  std::vector<nlohmann::json> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  const std::filesystem::path& log_file() const { return log_file_; }

  // The requests received after the first `count`, once everything sent
  // before this call has been read: a request of the test's own on a new
  // connection ("/__sentinel", answered 404, left out) goes round first.
  // For "nothing arrived after the signal" without a fixed wait.
  std::vector<nlohmann::json> requests_after(std::size_t count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string sentinel = "GET /__sentinel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)!::send(fd, sentinel.data(), sentinel.size(), MSG_NOSIGNAL);
      char buffer[512];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {  // the 404, then the close
      }
    }
    ::close(fd);
    std::vector<nlohmann::json> after;
    const auto all = log();
    for (std::size_t i = count; i < all.size(); ++i)
      if (all[i].at("path") != "/__sentinel") after.push_back(all[i]);
    return after;
  }

  // The value of a request's header (ASCII case-insensitive), or nothing.
  static std::optional<std::string> header(const nlohmann::json& entry, std::string_view name) {
    for (const auto& pair : entry.at("headers"))
      if (header_name_equals(pair.at(0).get<std::string>(), name)) return pair.at(1).get<std::string>();
    return std::nullopt;
  }

 private:
  void handle(const HttpRequest& req, HttpConnection& conn) {
    nlohmann::json entry = {{"method", req.method}, {"path", req.path}, {"query", req.query},
                            {"headers", nlohmann::json::array()}, {"body", req.body}};
    for (const auto& [k, v] : req.headers) entry["headers"].push_back({k, v});
    std::optional<ScriptedAnswer> answer;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(entry);
      if (!log_file_.empty()) {
        std::ofstream out(log_file_, std::ios::app);
        out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      }
      for (auto& a : script_) {
        if ((!a.method.empty() && a.method != req.method) || a.path != req.path || a.times == 0) continue;
        if (a.times > 0) --a.times;
        answer = a;
        break;
      }
    }
    if (!answer) {
      conn.respond(404, R"({"message":"no scripted answer"})", {{"Content-Type", "application/json"}});
      return;
    }
    if (answer->stall.count() > 0 && !conn.wait(answer->stall)) return;
    if (answer->stall_body.count() > 0) {
      std::string head = "HTTP/1.1 " + std::to_string(answer->status) + " " + status_reason(answer->status) + "\r\n";
      for (const auto& [k, v] : answer->headers) head += k + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(answer->body.size() + 1) + "\r\n\r\n";
      if (!conn.write(head) || !conn.wait(answer->stall_body)) return;
      conn.write(answer->body);
      return;
    }
    conn.respond(answer->status, answer->body, answer->headers);
    if (answer->close) conn.close();
  }

  mutable std::mutex mutex_;
  std::vector<ScriptedAnswer> script_;
  std::vector<nlohmann::json> log_;
  std::filesystem::path log_file_;
  HttpServer server_;  // last: stops before the script and the log go
};

}  // namespace test_support

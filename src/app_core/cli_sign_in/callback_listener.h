// The loopback listener that receives the browser's return from the sign-in
// page: "GET /?code=...&state=..." on 127.0.0.1 (and ::1 on the same port,
// so that "localhost" reaches us whichever address the browser tries first).
//
// It serves many connections, a few at a time, until one carries the
// callback of this sign-in: the path "/" with exactly one "state" equal to
// the expected one (compared after percent-decoding). Everything else is
// answered and forgotten, so the wait goes on: a port probe or a browser's
// silent pre-connection (dropped after `connection_timeout`), another path
// such as "/favicon.ico", a request without a query, a request whose state
// is missing, repeated or different (a stale tab or another local program),
// a head longer than `max_request_bytes`, a request whose Host is not one of
// the listener's own names (a page that rebound its name to 127.0.0.1). At most `max_connections` are
// held; a new one takes the place of the oldest that has sent nothing yet.
//
// The callback's connection is held open: the caller answers it once it
// knows whether the sign-in succeeded (`answer`), so the browser page never
// claims a success that did not happen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace app_core::cli_sign_in {

struct ListenerSettings {
  std::vector<std::uint16_t> ports = {8000, 8001, 8002, 8003, 8004, 8005};
  // Also listen on ::1 (required when the port is free there too; skipped
  // where the machine has no IPv6 loopback).
  bool also_ipv6 = true;
  std::chrono::milliseconds connection_timeout{10000};
  std::size_t max_request_bytes = 4096;
  std::size_t max_connections = 16;
};

// What the callback carried, once its state matched.
struct CallbackResult {
  // The code, or the failure text: "<error>: <error_description>" (with
  // "Unknown error" for a missing description) or "No authorization code in
  // callback".
  runtime::Result<std::string> code;
  int fd = -1;  // the browser's connection, for `answer`
};

enum class WaitEnd { Callback, TimedOut, Failed };

class CallbackListener {
 public:
  CallbackListener() = default;
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // Binds the first port of the list that is free; the error lists them:
  // "Failed to bind to any port in [8000, 8001, ...]".
  runtime::Result<std::uint16_t> bind(const ListenerSettings& settings);
  std::uint16_t port() const { return port_; }

  // Waits until the callback arrives or `timeout` passes. `on_ignored` hears
  // a one-line reason for every request that was answered and dropped.
  WaitEnd wait(std::string_view expected_state, std::chrono::milliseconds timeout, CallbackResult& result,
               std::string& failure, const std::function<void(const std::string&)>& on_ignored = {});

  // Answers the held callback connection with the success page or with the
  // failure page carrying `message`, then closes it.
  static void answer(int fd, bool success, std::string_view message);

  void close();

 private:
  ListenerSettings settings_;
  std::vector<int> listen_fds_;
  std::uint16_t port_ = 0;
};

// The pages, whole HTML documents.
std::string success_page();
std::string failure_page(std::string_view message);

}  // namespace app_core::cli_sign_in

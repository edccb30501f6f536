/*
 * Sends requests to the local llama-server through one shared client and judges readiness by the
 * response status alone.
 */
#include "app_core/llm/loopback_http.h"

#include "app_core/net/client.h"

namespace app_core::llm {

const net::Client& loopback_client() {
  // Never freed, so requests still running at exit do not lose it.
  static const net::Client* client = [] {
    net::ClientOptions options;
    options.name = "llama-server client";
    options.max_redirects = 0;
    options.use_proxy = false;  // the server is on this machine
    return new net::Client(options);
  }();
  return *client;
}

bool loopback_get_ok(const std::string& url, std::chrono::milliseconds timeout) {
  net::Request req;
  req.url = url;
  req.total_timeout = timeout;
  req.connect_timeout = timeout;
  req.on_head = [](const net::ResponseHead&) { return false; };  // the body is not read
  auto res = loopback_client().fetch(req);
  // A failed request counts as not ready, and so does a redirect, as its status is outside 200 to
  // 299.
  return res && res->status >= 200 && res->status <= 299;
}

}  // namespace app_core::llm

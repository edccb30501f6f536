// Talking to the llama-server child on 127.0.0.1 through the system's HTTP
// client: the readiness probe and the client the chat requests use.
#pragma once

#include <chrono>
#include <string>

namespace app_core::net {
class Client;
}

namespace app_core::llm {

// The client for the child on 127.0.0.1: no redirects are expected, and
// every bound comes from the request.
const net::Client& loopback_client();

// GET `url` with a bound on the whole exchange; true on a 2xx status.
bool loopback_get_ok(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace app_core::llm

#include "app_core/media_server/local_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "app_core/media_server/served_file.h"
#include "app_core/media_server/token.h"
#include "runtime/log.h"

namespace app_core::media_server {
namespace {

constexpr unsigned short kFirstPort = 15000;
constexpr unsigned short kLastPort = 24999;
constexpr int kTries = 10;

// Whether a socket of `type` binds `port` on the wildcard address of
// `family`; the socket is closed at once.
bool binds(int family, int type, unsigned short port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

bool udp_free(unsigned short port) { return binds(AF_INET6, SOCK_DGRAM, port) && binds(AF_INET, SOCK_DGRAM, port); }

bool port_free(unsigned short port) {
  // Each probe closes its socket before the next one opens. An IPv6 wildcard bind can cover IPv4
  // as well, so holding both at once could make the second fail on a free port.
  return binds(AF_INET6, SOCK_STREAM, port) && binds(AF_INET, SOCK_STREAM, port) && udp_free(port);
}

// A TCP port the system assigns on a wildcard address, or 0.
unsigned short assigned_port() {
  for (int family : {AF_INET6, AF_INET}) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Zeroed storage leaves a wildcard address and port 0, which asks bind to pick a port;
    // getsockname then tells which.
    sockaddr_storage a{};
    a.ss_family = static_cast<sa_family_t>(family);
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ::close(fd);
    if (port != 0) return port;
  }
  return 0;
}

}  // namespace

runtime::Result<unsigned short> choose_local_server_port() {
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned> in_range(kFirstPort, kLastPort);
  for (int i = 0; i < kTries; ++i) {
    auto port = static_cast<unsigned short>(in_range(pick));
    if (port_free(port)) return port;
  }
  for (int i = 0; i < kTries; ++i) {
    unsigned short port = assigned_port();
    // Only UDP is probed here, as the port came out of a TCP bind. A port that fails uses up one
    // try.
    if (port != 0 && udp_free(port)) return port;
  }
  return runtime::Err("Failed to find an available port");
}

runtime::Result<std::shared_ptr<LocalServerData>> start_local_server(LocalServerOptions options) {
  unsigned short port = options.port;
  if (port == 0) {
    auto chosen = choose_local_server_port();
    if (!chosen) return runtime::Err(chosen.error());
    port = *chosen;
  }
  auto data = std::make_shared<LocalServerData>();
  data->port = port;
  const std::string address = fmt::format("127.0.0.1:{}", port);
  logging::info(kLocalServerTarget, "[LocalServer] Starting server on {}", address);
  // The data outlives its server (see LocalServerData), so the route may
  // hold it by address.
  LocalServerData* raw = data.get();
  // A plain pointer, because data comes to own the server: a shared_ptr held by the handler would
  // close a cycle that keeps both alive.
  auto handler = [raw, trusted = std::move(options.trusted_origins)](const RequestHead& request) {
    return answer_video_request(request, *raw, trusted);
  };
  auto server = HttpServer::start("127.0.0.1", port, std::move(handler), options.http);
  if (!server) return runtime::Err(fmt::format("Failed to bind to {}: {}", address, server.error()));
  data->serving = std::shared_ptr<HttpServer>(std::move(*server));
  logging::info(kLocalServerTarget, "[LocalServer] \u2705 Server started on port {}", port);
  return data;
}

std::string register_local_server_file(LocalServerData& server, const std::string& path) {
  std::string token = new_token();
  // The entry is stored before the URL is returned, so a caller can't request a token not yet
  // filed. Registering one path twice gives two entries.
  server.tokens.write([&](auto& files) { files[token] = registered_file(path); });
  std::string url = fmt::format("http://127.0.0.1:{}/video/{}", server.port, token);
  logging::info(kLocalServerTarget, "[LocalServer] Registered: {} -> {}", url, logging::quoted(path));
  return url;
}

}  // namespace app_core::media_server

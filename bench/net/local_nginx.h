// A throw-away nginx on 127.0.0.1 serving one folder, for the network
// benchmarks: single process (no user switch), everything under a temporary
// folder, stopped with its process group, also when the benchmark is ended
// by SIGINT or SIGTERM (nginx runs in a process group of its own, so the
// terminal's Ctrl+C does not reach it). Optional per-connection rate limit.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/http_server.h"
#include "support/nginx_cleanup.h"

extern char** environ;

namespace bench_support {

class LocalNginx {
 public:
  // `rate_per_connection`: nginx's limit_rate value ("0" for none, "20m").
  LocalNginx(const std::filesystem::path& work, const std::filesystem::path& root,
             const std::string& rate_per_connection = "0")
      : port_(test_support::unused_port()) {
    std::filesystem::create_directories(work / "tmp");
    std::ofstream conf(work / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << (work / "error.log").string() << " error;\n"
         << "pid " << (work / "nginx.pid").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << (work / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (work / "tmp").string() << ";\n"
         << "  fastcgi_temp_path " << (work / "tmp").string() << ";\n"
         << "  uwsgi_temp_path " << (work / "tmp").string() << ";\n"
         << "  scgi_temp_path " << (work / "tmp").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string() << ";\n"
         << "    limit_rate " << rate_per_connection << ";\n  }\n}\n";
    conf.close();
    std::string conf_path = (work / "nginx.conf").string();
    std::string prefix = work.string() + "/";
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf_path.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, "nginx", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start nginx");
    nginx_detail::track(pid_);
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    nginx_detail::untrack(pid_);
    throw std::runtime_error("nginx did not start; see " + (work / "error.log").string());
  }
  ~LocalNginx() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    nginx_detail::untrack(pid_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace bench_support

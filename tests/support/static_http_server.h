// A small HTTP server on 127.0.0.1 (a port the system picks) serving bodies
// the test sets: fixed answers, files, HTML pages, redirects and stalls.
// Link cpp-httplib (pkg-config "cpp-httplib") next to `test_support`.
//
//   test_support::StaticHttpServer server;
//   server.serve("/video.mp4", bytes, "video/mp4");
//   server.start();
//   fetch(server.url("/video.mp4"));
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

class StaticHttpServer {
 public:
  StaticHttpServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  ~StaticHttpServer() { stop(); }
  StaticHttpServer(const StaticHttpServer&) = delete;
  StaticHttpServer& operator=(const StaticHttpServer&) = delete;

  // Routes are added before `start`.
  void serve(const std::string& path, std::string body, std::string type = "application/octet-stream",
             int status = 200) {
    server_.Get(path, [this, path, body = std::move(body), type = std::move(type), status](
                          const httplib::Request&, httplib::Response& res) {
      count(path);
      res.status = status;
      res.set_content(body, type);
    });
  }
  // A file read when asked for (Range requests answered).
  void serve_file(const std::string& path, const std::filesystem::path& file,
                  std::string type = "application/octet-stream") {
    server_.Get(path, [this, path, file, type = std::move(type)](const httplib::Request&, httplib::Response& res) {
      count(path);
      std::ifstream in(file, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      res.set_content(body, type);
    });
  }
  void redirect(const std::string& path, const std::string& to) {
    server_.Get(path, [this, path, to](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.set_redirect(to);
    });
  }
  // Sends the head and `first` bytes of a body announced as `length` long,
  // then stalls until the server stops.
  void stall(const std::string& path, std::size_t length, std::string first) {
    server_.Get(path, [this, path, length, first = std::move(first)](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.set_content_provider(length, "application/octet-stream",
                               [this, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !first.empty()) return sink.write(first.data(), first.size());
                                 while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return false;
                               });
    });
  }

  void start() {
    // The socket listens from the constructor on: requests queue until the
    // accept loop runs.
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      loop_ended_ = true;
    });
    // A loop that ended at once (its socket failed) is reported here rather
    // than as a test that cannot connect.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server_.is_running() && !loop_ended_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_.is_running() && loop_ended_) {
      thread_.join();
      throw std::runtime_error("the test web server's accept loop ended before it served");
    }
    if (!server_.is_running()) throw std::runtime_error("the test web server's accept loop did not start in 60 s");
  }
  void stop() {
    stopping_ = true;
    if (!thread_.joinable()) return;
    // Until the accept loop runs, the server's stop does nothing, and a loop
    // that starts afterwards runs for ever: a test that stopped at once hung
    // in the join on a loaded machine. So the stop waits for the loop; the
    // server's own stop may run only once, while the loop runs. A loop that
    // neither starts nor ends in a minute cannot be joined: the test ends
    // loudly rather than hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool stopped = false; !loop_ended_;) {
      if (!stopped && server_.is_running()) {
        server_.stop();
        stopped = true;
      }
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "the test web server's accept loop did not end in 60 s\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  // Requests that reached `path`.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  void count(const std::string& path) {
    std::lock_guard lock(mutex_);
    hits_[path]++;
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> loop_ended_{false};
  std::mutex mutex_;
  std::map<std::string, int> hits_;
};

}  // namespace test_support

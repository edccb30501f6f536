// A stand-in for the release storage on 127.0.0.1: the release manifest the
// updater reads and the artifacts it names, with the faults download tests
// need (no length, a body cut short, a huge announced size, pieces of chosen
// sizes, a redirect loop). Every request is in `requests()`, so a test can
// show that a refused release was never downloaded.
//
//   test_support::ReleaseServer releases;
//   releases.artifact("velmora-1.2.0.tar.gz", bytes);
//   releases.manifest(test_support::release_manifest("1.2.0", "linux-x86_64",
//                     releases.url("/files/velmora-1.2.0.tar.gz"), sig));
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace test_support {

// {"version", "platforms": {<platform>: {"url", "signature"}}}; an empty
// signature leaves the member out.
inline std::string release_manifest(const std::string& version, const std::string& platform, const std::string& url,
                                    const std::string& signature_b64) {
  nlohmann::json entry = {{"url", url}};
  if (!signature_b64.empty()) entry["signature"] = signature_b64;
  nlohmann::json m = {{"version", version}, {"notes", "test release"}, {"platforms", {{platform, entry}}}};
  return m.dump();
}

struct ArtifactFaults {
  bool no_length = false;                    // chunked-free: close to end the body
  std::optional<std::uint64_t> announce;     // Content-Length to claim
  std::optional<std::size_t> cut_after;      // close after this many body bytes
  std::vector<std::size_t> pieces;           // write the body in these sizes (rest at once)
  std::optional<std::size_t> stall_after;    // write this many body bytes, then wait a minute
};

class ReleaseServer {
 public:
  static constexpr const char* kManifestPath = "/desktop-releases/latest.json";

  ReleaseServer()
      : server_([this](const HttpRequest& req, HttpConnection& conn) { handle(req, conn); }) {}

  void manifest(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  void artifact(const std::string& name, std::string bytes, ArtifactFaults faults = {}) {
    std::lock_guard lock(mutex_);
    artifacts_[name] = {std::move(bytes), faults};
  }

  std::string manifest_url() const { return server_.url(kManifestPath); }
  // An address that redirects to itself.
  std::string loop_url() const { return server_.url("/loop"); }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string artifact_url(const std::string& name) const { return server_.url("/files/" + name); }

  // How many requests asked for an artifact.
  std::size_t artifact_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
      if (r.path.rfind("/files/", 0) == 0) ++n;
    return n;
  }
  HttpServer& server() { return server_; }

 private:
  struct Artifact {
    std::string bytes;
    ArtifactFaults faults;
  };

  void handle(const HttpRequest& req, HttpConnection& conn) {
    std::unique_lock lock(mutex_);
    if (req.path == kManifestPath) {
      std::string body = manifest_;
      int status = manifest_status_;
      lock.unlock();
      conn.respond(status, body, {{"Content-Type", "application/json"}});
      return;
    }
    if (req.path == "/loop") {
      lock.unlock();
      conn.respond(302, "", {{"Location", "/loop"}});
      return;
    }
    if (req.path.rfind("/files/", 0) == 0) {
      auto it = artifacts_.find(req.path.substr(7));
      if (it == artifacts_.end()) {
        lock.unlock();
        conn.respond(404, "no such file");
        return;
      }
      Artifact a = it->second;
      lock.unlock();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      if (!a.faults.no_length)
        head += "Content-Length: " + std::to_string(a.faults.announce.value_or(a.bytes.size())) + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (!conn.write(head)) return;
      std::string_view body = a.bytes;
      if (a.faults.cut_after) body = body.substr(0, *a.faults.cut_after);
      if (a.faults.stall_after) {
        const std::size_t first = std::min(*a.faults.stall_after, body.size());
        if (!conn.write(body.substr(0, first)) || !conn.wait(std::chrono::minutes(1))) return;
        body.remove_prefix(first);
      }
      for (std::size_t piece : a.faults.pieces) {
        if (body.empty()) break;
        if (!conn.write(body.substr(0, piece))) return;
        body.remove_prefix(std::min(piece, body.size()));
        conn.wait(std::chrono::milliseconds(30));  // so each piece arrives on its own
      }
      conn.write(body);
      conn.close();
      return;
    }
    lock.unlock();
    conn.respond(404, "not here");
  }

  mutable std::mutex mutex_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::map<std::string, Artifact> artifacts_;
  HttpServer server_;  // last: stops before the members above go
};

}  // namespace test_support

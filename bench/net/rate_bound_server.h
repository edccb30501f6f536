// A file server on 127.0.0.1 for the ranged-download benchmark whose rate
// limit binds every connection from its first byte: each connection has a
// token bucket that starts empty and refills at the given rate, holding at
// most a quarter of a second's bytes, and every body byte of every answer on
// that connection draws on it. No request gets bytes up front, so a client
// that asks many short ranges gains nothing over one that asks few long
// ones, and only parallel connections go faster. Answers GET and HEAD with
// "bytes=a-b" and "bytes=a-" ranges; logs each answer's body bytes, so a run
// can show how each client cut the file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace bench_net {

class RateBoundServer {
 public:
  RateBoundServer(std::string data, double bytes_per_second)
      : data_(std::move(data)),
        rate_(bytes_per_second),
        server_([this](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
          serve(req, conn);
        }) {}

  std::string url(std::string_view path) const { return server_.url(path); }

  // The body bytes of each answer since the last call, and clears them.
  std::vector<std::size_t> take_answers() {
    std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled = Clock::now();
  };

  Bucket& bucket_of(std::size_t connection) {
    std::lock_guard lock(mutex_);
    return buckets_[connection];  // a new connection starts with an empty bucket
  }

  // Waits until the connection may send `n` more bytes; false when the
  // server stops meanwhile.
  bool draw(Bucket& b, std::size_t n, test_support::HttpConnection& conn) const {
    const double cap = std::max(rate_ / 4, static_cast<double>(kChunk));
    for (;;) {
      const auto now = Clock::now();
      b.tokens = std::min(cap, b.tokens + rate_ * std::chrono::duration<double>(now - b.refilled).count());
      b.refilled = now;
      if (b.tokens >= static_cast<double>(n)) {
        b.tokens -= static_cast<double>(n);
        return true;
      }
      const auto wait = std::chrono::duration<double>((static_cast<double>(n) - b.tokens) / rate_);
      if (!conn.wait(std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(wait))))
        return false;
    }
  }

  void serve(const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    const std::size_t size = data_.size();
    std::size_t first = 0, last = size - 1;
    bool partial = false;
    if (auto range = req.header("range"); range && range->rfind("bytes=", 0) == 0) {
      const std::string spec = range->substr(6);
      const auto dash = spec.find('-');
      if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) {
        conn.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
      }
      first = std::stoull(spec.substr(0, dash));
      if (dash + 1 < spec.size()) last = std::min<std::size_t>(std::stoull(spec.substr(dash + 1)), size - 1);
      if (first > last) {
        conn.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
      }
      partial = true;
    }
    const std::size_t length = last - first + 1;
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: \"big-1\"\r\n"
            "Last-Modified: Wed, 01 Jan 2025 00:00:00 GMT\r\n";
    if (partial)
      head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(size) + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!conn.write(head) || req.method == "HEAD") return;
    Bucket& bucket = bucket_of(req.connection);
    std::size_t sent = 0;
    while (sent < length) {
      const std::size_t n = std::min(kChunk, length - sent);
      if (!draw(bucket, n, conn) || !conn.write(std::string_view(data_).substr(first + sent, n))) break;
      sent += n;
    }
    std::lock_guard lock(mutex_);
    answers_.push_back(sent);
  }

  static constexpr std::size_t kChunk = 64 * 1024;
  const std::string data_;
  const double rate_;
  std::mutex mutex_;
  std::map<std::size_t, Bucket> buckets_;
  std::vector<std::size_t> answers_;
  test_support::HttpServer server_;  // last: stopped first, while the rest still stands
};

}  // namespace bench_net

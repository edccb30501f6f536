// Inside the HTTP client: one transfer (a "hop") on libcurl, the callbacks
// libcurl calls while it runs, and how its outcome reads as an `Error`.
// Only the client's own files in this folder include it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/net/client.h"
#include "app_core/net/content_coding.h"

namespace app_core::net::transfer {

using Clock = std::chrono::steady_clock;

// ---- libcurl handles ----

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

SlistPtr make_slist(const std::vector<std::string>& lines);

// A transfer slot: one multi handle with its easy handle. The multi handle
// keeps the connection cache, so a slot returned to its client's pool keeps
// its connections alive for the next request.
struct Slot {
  MultiPtr multi;
  EasyPtr easy;
};

// The wake-up of a running transfer, safe against a cancel that races the
// end of the transfer.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
};

// ---- one hop ----

struct Hop {
  // in
  const Request* request = nullptr;
  bool check_addresses = false;
  // The port of the request's own authority when it is reached directly
  // (no proxy, no test route): a loopback listener there must be the user's.
  int direct_port = 0;
  // upload source
  FILE* file = nullptr;
  std::string_view bytes;
  std::uint64_t upload_total = 0;
  std::uint64_t upload_sent = 0;
  // Bytes of the body that had gone out when the final response's head was
  // in (libcurl's count of bytes sent, not of bytes read from the source).
  std::uint64_t sent_before_answer = 0;
  CURL* easy = nullptr;
  bool file_short = false;
  // response
  int status = 0;
  std::string reason;
  Headers headers;
  bool head_done = false;
  bool redirect_candidate = false;
  bool final_head = false;  // on_head ran (or would have) for this response
  bool skipped = false;
  bool truncated = false;
  bool too_large = false;
  bool aborted = false;
  bool blocked = false;
  bool bad_length = false;  // the head declared no usable Content-Length
  std::string blocked_address;
  std::string foreign_listener;  // the refusal of another user's listener
  std::string body;
  std::string url;
  std::atomic<bool>* cancelled = nullptr;
  Clock::time_point last_activity = Clock::now();  // a byte moved either way
  bool stalled = false;

  // What the running transfer points at, kept as long as the hop.
  char error_buffer[CURL_ERROR_SIZE] = {};
  SlistPtr header_list;
  std::unique_ptr<FILE, int (*)(FILE*)> file_guard{nullptr, [](FILE* f) { return f ? std::fclose(f) : 0; }};
  std::atomic<bool> cancel_flag{false};
  Millis stall{0};
  Millis total{0};
  Clock::time_point deadline{};
  bool done = false;  // the transfer has ended, one way or another

  // A body read by the caller (`BodyStream`): the final response's body goes
  // to `sink` until it holds `sink_goal` bytes; then the transfer pauses
  // until the next read asks for more.
  bool pull = false;
  std::string* sink = nullptr;
  std::size_t sink_goal = 0;
  bool paused = false;

  // A final response the server encoded (see `take_coding` in
  // transfer.cpp): the decoder of a body read whole, the bytes as sent and
  // the length the head declared for them, or why the body is not taken.
  std::optional<BodyDecoder> decoder;
  std::uint64_t encoded_bytes = 0;
  std::optional<std::uint64_t> declared_length;
  std::string coding_error;
};

// libcurl's callbacks; `user` is the `Hop`.
size_t on_header(char* data, size_t size, size_t n, void* user);
size_t on_write(char* data, size_t size, size_t n, void* user);
size_t on_read(char* buffer, size_t size, size_t n, void* user);
int on_seek(void* user, curl_off_t offset, int origin);
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
int on_connected(void* user, char* peer_ip, char*, int peer_port, int);

// For a transfer that ended well with a decoded body: the cause when the
// coding's stream did not end with the body, or the bytes as sent differ
// from the declared length. A body cut at the request's cap is not checked.
std::optional<std::string> check_decoded_body(const Hop& hop);

// libcurl's code for an ended transfer as the client's error.
Error error_from_curl(CURLcode rc, const char* detail, const Hop& hop, Millis total, bool total_hit);

}  // namespace app_core::net::transfer

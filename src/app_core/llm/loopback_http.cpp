#include "app_core/llm/loopback_http.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app_core/net/client.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"

namespace app_core::llm {

namespace {

// The client for the child on 127.0.0.1: no redirects are expected, and
// every bound comes from the caller.
const net::Client& loopback_client() {
  static const net::Client* client = [] {
    net::ClientOptions options;
    options.name = "llama-server client";
    options.max_redirects = 0;
    return new net::Client(options);
  }();
  return *client;
}

}  // namespace

bool loopback_get_ok(const std::string& url, std::chrono::milliseconds timeout) {
  net::Request req;
  req.url = url;
  req.total_timeout = timeout;
  req.connect_timeout = timeout;
  req.on_head = [](const net::ResponseHead&) { return false; };  // the body is not read
  auto res = loopback_client().fetch(req);
  return res && res->status >= 200 && res->status <= 299;
}

struct LoopbackStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Head> head;
  std::deque<std::string> pieces;
  bool ended = false;
  std::optional<std::string> failed;
  runtime::CancelSource abort;
};

std::unique_ptr<LoopbackStream> LoopbackStream::post(std::string url,
                                                     std::vector<std::pair<std::string, std::string>> headers,
                                                     std::string body) {
  auto state = std::make_shared<State>();
  net::Request req;
  req.method = net::Method::Post;
  req.url = std::move(url);
  for (auto& [name, value] : headers) req.headers.push_back({std::move(name), std::move(value)});
  req.body = std::move(body);
  req.cancel = state->abort.token();
  req.on_head = [state](const net::ResponseHead& head) {
    {
      std::lock_guard lock(state->mutex);
      state->head = Head{head.status, head.reason};
    }
    state->changed.notify_all();
    return true;
  };
  req.on_body = [state](std::string_view chunk) {
    {
      std::lock_guard lock(state->mutex);
      state->pieces.emplace_back(chunk);
    }
    state->changed.notify_all();
    return true;
  };
  runtime::spawn_blocking([state, req = std::move(req)]() {
    auto res = loopback_client().fetch(req);
    {
      std::lock_guard lock(state->mutex);
      if (res) state->ended = true;
      else state->failed = res.error().message;
    }
    state->changed.notify_all();
  });
  return std::unique_ptr<LoopbackStream>(new LoopbackStream(std::move(state)));
}

LoopbackStream::~LoopbackStream() { state_->abort.cancel(); }

std::optional<LoopbackStream::Head> LoopbackStream::wait_head(std::chrono::milliseconds at_most) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, at_most, [&] { return state_->head || state_->failed || state_->ended; });
  return state_->head;
}

LoopbackStream::Event LoopbackStream::next(std::chrono::milliseconds at_most, std::string& out) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, at_most,
                           [&] { return !state_->pieces.empty() || state_->failed || state_->ended; });
  if (!state_->pieces.empty()) {
    out = std::move(state_->pieces.front());
    state_->pieces.pop_front();
    return Event::Data;
  }
  if (state_->failed) return Event::Failed;
  if (state_->ended) return Event::End;
  return Event::Pending;
}

std::string LoopbackStream::rest_of_body(std::chrono::milliseconds at_most) {
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  std::string body;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::string piece;
    const Event e = next(left, piece);
    if (e == Event::Data) body += piece;
    else if (e != Event::Pending) break;
  }
  return body;
}

std::optional<std::string> LoopbackStream::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

}  // namespace app_core::llm

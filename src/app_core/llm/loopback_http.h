// Talking to the llama-server child on 127.0.0.1 through the system's HTTP
// client: the readiness probe and the streamed chat request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::llm {

// GET `url` with a bound on the whole exchange; true on a 2xx status.
bool loopback_get_ok(const std::string& url, std::chrono::milliseconds timeout);

// A POST whose answer is read piece by piece while the caller keeps its own
// clock: `wait_head` and `next` return after at most the given time.
class LoopbackStream {
 public:
  struct Head {
    int status = 0;
    std::string reason;
  };
  enum class Event { Data, Pending, End, Failed };

  // Starts the request on the blocking pool.
  static std::unique_ptr<LoopbackStream> post(std::string url,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              std::string body);
  ~LoopbackStream();  // aborts the transfer

  // The response head once it has arrived; none while it is pending. After
  // a failure before the head, `failed()` holds the client's text.
  std::optional<Head> wait_head(std::chrono::milliseconds at_most);
  // The next piece of the body into `out` (Data), nothing yet (Pending), the
  // end of the body (End) or a broken transfer (Failed, text in `failed()`).
  Event next(std::chrono::milliseconds at_most, std::string& out);
  // Reads what remains of the body (for error answers), within `at_most`.
  std::string rest_of_body(std::chrono::milliseconds at_most);
  std::optional<std::string> failed() const;

  struct State;

 private:
  explicit LoopbackStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace app_core::llm

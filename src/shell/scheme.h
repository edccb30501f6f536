// Custom URI schemes ("localfile", "videoproxy", the page protocol).
//
// A scheme handler receives the web view's request and a one-shot
// `SchemeResponder`. It must not block the calling thread: it spawns a task
// and returns, and the task answers once. The body is either a whole text or
// a reader called until it has no more chunks (for large media). A responder
// dropped without an answer answers 500, so the web view never waits forever.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.h"  // Headers

namespace shell {

class App;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // "localfile://localhost/<token>"
  Headers headers;
  std::string body;

  // First value of a header, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Returns the next chunk of a streamed body, or nothing at the end.
using BodyReader = std::function<std::optional<std::string>()>;

struct SchemeResponse {
  int status = 200;
  Headers headers;
  std::string body;
  BodyReader stream;  // when set, the body is read from it instead of `body`

  // The whole body: `body`, or every chunk of `stream` joined.
  std::string read_all();
};

class SchemeResponder {
 public:
  explicit SchemeResponder(std::function<void(SchemeResponse)> sink);
  bool respond(SchemeResponse response);
  bool responded() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(const App&, SchemeRequest, SchemeResponder)>;

}  // namespace shell

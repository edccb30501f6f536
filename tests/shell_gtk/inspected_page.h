// A page of the real program, another process, driven through WebKit's
// remote inspector: the program runs with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port> (and the web inspector
// allowed, VELMORA_DEVTOOLS=1), the inspector lists its pages on that port,
// and a WebSocket to one of them evaluates scripts there. A test calls the
// application's commands from the page as the interface does, through the
// page's own bridge, so they reach the program's real dispatch.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace gtk_test {

class InspectedPage {
 public:
  // Waits at most `limit` for the inspector on `port` to list a page at
  // `url`, and connects to it; `error()` says what failed.
  InspectedPage(std::uint16_t port, const std::string& url, std::chrono::seconds limit = std::chrono::seconds(60))
      : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    session_ = soup_session_new();
    soup_session_set_timeout(session_, 10);
    soup_session_set_proxy_resolver(session_, nullptr);  // 127.0.0.1 only
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string socket;
    while ((socket = socket_path(port, url)).empty()) {
      if (std::chrono::steady_clock::now() > end) {
        error_ = "the inspector on port " + std::to_string(port) + " listed no page at " + url;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SoupMessage* request = soup_message_new("GET", ("ws://127.0.0.1:" + std::to_string(port) + socket).c_str());
    // The answer may come after a time-out too, while the destructor drains
    // the loop: it lands in this object, never on the stack.
    soup_session_websocket_connect_async(
        session_, request, nullptr, nullptr, G_PRIORITY_DEFAULT, cancel_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<InspectedPage*>(data);
          GError* failure = nullptr;
          self->socket_ = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &failure);
          if (failure) {
            self->error_ = std::string("no WebSocket to the page: ") + failure->message;
            g_error_free(failure);
          }
          self->connected_ = true;
        },
        this);
    turn_until([&] { return connected_; }, end);
    g_object_unref(request);
    if (!socket_) {
      if (error_.empty()) error_ = "no WebSocket to the page in time";
      return;
    }
    soup_websocket_connection_set_max_incoming_payload_size(socket_, 0);
    g_signal_connect(socket_, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, gpointer data) {
                       gsize size = 0;
                       const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
                       static_cast<InspectedPage*>(data)->take(std::string(bytes, size));
                     }),
                     this);
    // The page's own target (its main frame) is announced first; scripts go
    // to it.
    if (!turn_until([&] { return !target_.empty(); }, end)) error_ = "the inspector announced no target of the page";
  }
  ~InspectedPage() {
    g_cancellable_cancel(cancel_);
    while (!connected_ && g_main_context_iteration(context_, FALSE)) {
    }
    if (socket_) {
      g_signal_handlers_disconnect_by_data(socket_, this);
      if (soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      g_object_unref(socket_);
    }
    g_object_unref(session_);
    g_object_unref(cancel_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  InspectedPage(const InspectedPage&) = delete;
  InspectedPage& operator=(const InspectedPage&) = delete;

  const std::string& error() const { return error_; }

  // What the script `expression` gives, when it gives a string; nothing
  // when it threw, gave something else or no answer came within `limit`.
  std::optional<std::string> evaluate(const std::string& expression,
                                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!socket_) return std::nullopt;
    const int id = next_id_++;
    const nlohmann::json call = {{"id", id},
                                 {"method", "Runtime.evaluate"},
                                 {"params", {{"expression", expression}, {"returnByValue", true}}}};
    const nlohmann::json to_target = {{"id", id},
                                      {"method", "Target.sendMessageToTarget"},
                                      {"params", {{"targetId", target_}, {"message", call.dump()}}}};
    soup_websocket_connection_send_text(socket_, to_target.dump().c_str());
    if (!turn_until([&] { return replies_.contains(id); }, std::chrono::steady_clock::now() + limit))
      return std::nullopt;
    const auto reply = replies_[id];
    replies_.erase(id);
    const nlohmann::json::json_pointer thrown("/result/wasThrown");
    if (!reply.contains(thrown) || reply[thrown] != false) return std::nullopt;
    const nlohmann::json::json_pointer value("/result/result/value");
    if (!reply.contains(value) || !reply[value].is_string()) return std::nullopt;
    return reply[value].get<std::string>();
  }

  // `command` called with `args` from the page as the interface calls it:
  // {"ok": value} or {"error": text}; null when no answer came within `limit`.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args,
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string slot = "window[" + nlohmann::json("velmoraTestAnswer" + std::to_string(next_id_)).dump() + "]";
    const std::string call = "window.__VELMORA__.invoke(" + nlohmann::json(command).dump() + ", " + args.dump() +
                             ").then(r => { " + slot + " = JSON.stringify({ok: r === undefined ? null : r}); }, " +
                             "e => { " + slot + " = JSON.stringify({error: String(e)}); }), ''";
    if (!evaluate(call)) return nullptr;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto answer = evaluate(slot + " || ''");
      if (!answer) return nullptr;
      if (!answer->empty()) return nlohmann::json::parse(*answer, nullptr, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

 private:
  // The inspector's socket path for the page at `url` ("/socket/1/2/WebPage"),
  // read from its list of pages; empty while it lists none.
  std::string socket_path(std::uint16_t port, const std::string& url) {
    SoupMessage* list = soup_message_new("GET", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    GBytes* body = soup_session_send_and_read(session_, list, nullptr, nullptr);
    g_object_unref(list);
    if (!body) return {};
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
    const std::string html(bytes, size);
    g_bytes_unref(body);
    const auto at = html.find(">" + url + "<");
    const auto from = at == std::string::npos ? at : html.find("/socket/", at);
    const auto to = from == std::string::npos ? from : html.find("/WebPage", from);
    if (to == std::string::npos) return {};
    return html.substr(from, to + 8 - from);
  }

  // The text at `pointer` in `j`; empty when there is none.
  static std::string text_at(const nlohmann::json& j, const char* pointer) {
    const nlohmann::json::json_pointer at(pointer);
    return j.is_object() && j.contains(at) && j[at].is_string() ? j[at].get<std::string>() : std::string();
  }

  // A message of the inspector: the page's target announced, or an answer
  // of that target.
  void take(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    const auto method = text_at(message, "/method");
    if (method == "Target.targetCreated") {
      target_ = text_at(message, "/params/targetInfo/targetId");
    } else if (method == "Target.dispatchMessageFromTarget") {
      auto reply = nlohmann::json::parse(text_at(message, "/params/message"), nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"].is_number_integer()) {
        const int id = reply["id"].get<int>();
        replies_[id] = std::move(reply);
      }
    }
  }

  template <class F>
  bool turn_until(F&& done, std::chrono::steady_clock::time_point end) {
    while (!done()) {
      if (socket_ && soup_websocket_connection_get_state(socket_) != SOUP_WEBSOCKET_STATE_OPEN) return false;
      if (std::chrono::steady_clock::now() > end) return false;
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  GMainContext* context_;
  GCancellable* cancel_ = g_cancellable_new();
  bool connected_ = false;  // the WebSocket's opening has ended, either way
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  std::string target_;
  std::map<int, nlohmann::json> replies_;
  int next_id_ = 1;
  std::string error_;
};

}  // namespace gtk_test

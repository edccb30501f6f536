// The command channel between the application's pages and the shell, and
// events into pages. The page side (what the script below installs) is
// described in docs/page-contract.md.
#include <cmath>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"

namespace shell {

namespace {

// Installed at document start in the top frame of the application's pages.
constexpr const char* kPageScript = R"JS((() => {
  if (window.__VELMORA__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  const callbacks = new Map();
  let nextCallback = 1;
  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const dispatch = (id, data) => {
    const c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    c.fn(data);
  };
  const toBytes = (v) => v instanceof Uint8Array ? v
    : v instanceof ArrayBuffer ? new Uint8Array(v)
    : ArrayBuffer.isView(v) ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : null;
  async function invoke(cmd, args = {}, options = {}) {
    if (!port) throw 'no command channel';
    const message = { cmd: String(cmd) };
    const bytes = toBytes(args);
    if (bytes) {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      message.body = text;
    }
    else message.args = JSON.stringify(args === undefined ? {} : args);
    const h = options && options.headers;
    if (h) {
      const entries = typeof h.entries === 'function' && !Array.isArray(h) ? [...h.entries()] : Object.entries(h);
      message.headers = entries.map(([k, v]) => [String(k), String(v)]);
    }
    let text;
    try {
      text = await port.postMessage(message);
    } catch (e) {
      throw (e && e.message !== undefined) ? e.message : String(e);
    }
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
    return reply.ok;
  }
  const listen = async (event, handler) => {
    const id = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      unregisterCallback(id);
      throw e;
    }
    return () => {
      unregisterCallback(id);
      return invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  };
  const once = async (event, handler) => {
    let stop = null;
    stop = await listen(event, (e) => { if (stop) stop(); handler(e); });
    return stop;
  };
  const event = Object.freeze({
    listen,
    once,
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) => invoke('plugin:event|emit_to', { target, event: name, payload }),
  });
  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, event, __dispatch: dispatch }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// Counted in bytes of UTF-8, not characters; `read_call` accepts a name of exactly this length.
constexpr std::size_t kMaxCommandName = 1024;
// How long, and how many, events wait for a page that has not listened yet.
constexpr auto kHoldEventsFor = std::chrono::seconds(10);
constexpr std::size_t kMaxHeldEvents = 64;
constexpr std::size_t kMaxHeaders = 64;
// Sum of the name and value bytes of one call's headers together, 16,384 in all, and not a limit
// on each header.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// The error form of a reply: the page script throws whatever it finds under `error`. Invalid UTF-8
// in the text is replaced while dumping; the default handler would throw instead, and the page's
// promise would stay open.
std::string error_reply(const std::string& text) {
  return nlohmann::ordered_json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value is JSON text already, so it is pasted in and not parsed again: a value of 3 gives
// {"ok":3}. Because it is not checked here, text that is not valid JSON would make the page's
// `JSON.parse` fail.
std::string ok_reply(const JsonText& value) { return "{\"ok\":" + value.text() + "}"; }

// Owned JSCValue reference.
struct Js {
  JSCValue* v = nullptr;
  explicit Js(JSCValue* value) : v(value) {}
  ~Js() {
    if (v) g_object_unref(v);
  }
  Js(const Js&) = delete;
  Js& operator=(const Js&) = delete;
  // Null counts as absent, just like undefined: a message whose `body` is null is read through its
  // `args`.
  bool defined() const { return v && !jsc_value_is_undefined(v) && !jsc_value_is_null(v); }
};

// The whole string as UTF-8, NUL characters included.
std::string js_string(JSCValue* v) {
  // Taken as bytes with a length, because a C string would end at the first NUL, and a raw body
  // may hold zero bytes anywhere.
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  if (!bytes) return {};
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib may give a null pointer for empty data, and a `std::string` must not be built from null,
  // hence the two fallbacks.
  std::string out(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return out;
}

// Names must not be empty nor hold a colon or a space; values may be empty and may hold tabs. So
// "a b" fails as a name and passes as a value. Bytes from 0x80 up pass in both.
bool header_text_ok(const std::string& s, bool name) {
  if (name && s.empty()) return false;
  // The unsigned type matters: where plain char is signed, UTF-8 bytes above 0x7f would be
  // negative and the test for control characters would refuse them.
  for (unsigned char c : s) {
    if (c == '\t' && !name) continue;
    if (c < 0x20 || c == 0x7f) return false;
    if (name && (c == ':' || c == ' ')) return false;
  }
  return true;
}

// The bytes of a string whose code points are all below 256, from its UTF-8.
std::optional<std::string> latin1_bytes(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xc0) == 0x80) {
      // Lead bytes c2 and c3 cover code points 0x80 to 0xff. For c3 a9: c3 & 3 is 3, shifted by 6
      // gives 0xc0, and a9 & 3f is 0x29, so the byte is 0xe9. A higher lead byte means a code
      // point above 255, which ends the whole conversion with nothing.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// What the signal handler gets as its data. It keeps a weak pointer and a label, not a `GtkWin`
// pointer, so a call that comes after the window or the back end has gone finds nothing instead of
// freed memory.
struct ChannelSignal {
  std::weak_ptr<GtkBackend> backend;
  std::string label;
};

// Reads one call from the page's message. Errors are the texts the page's
// promise is rejected with.
runtime::Result<InvokeMessage> read_call(JSCValue* value, std::size_t cap) {
  if (!jsc_value_is_object(value)) return runtime::Err("malformed call: expected an object");
  Js cmd(jsc_value_object_get_property(value, "cmd"));
  if (!cmd.defined() || !jsc_value_is_string(cmd.v)) return runtime::Err("malformed call: missing command name");
  std::string name = js_string(cmd.v);
  if (name.empty() || name.size() > kMaxCommandName) return runtime::Err("malformed call: invalid command name");

  InvokeMessage m;
  Js body(jsc_value_object_get_property(value, "body"));
  Js args(jsc_value_object_get_property(value, "args"));
  if (body.defined()) {
    // Raw bytes travel as a string of code points 0-255 (one per byte): the
    // message bridge turns typed arrays into plain objects.
    if (!jsc_value_is_string(body.v)) return runtime::Err("malformed call: body is not bytes");
    // The length is asked of the script engine first, so an oversized body is refused before it is
    // copied out. With one code point below 256 per byte, the length equals the number of bytes.
    Js length(jsc_value_object_get_property(body.v, "length"));
    double size = length.defined() ? jsc_value_to_double(length.v) : 0;
    if (!std::isfinite(size) || size > static_cast<double>(cap))
      return runtime::Err(fmt::format("call too large: {} bytes (at most {})", size, cap));
    auto bytes = latin1_bytes(js_string(body.v));
    if (!bytes) return runtime::Err("malformed call: body is not bytes");
    m = InvokeMessage::from_wire(name);
    m.raw_body = std::move(*bytes);
    m.has_raw_body = true;
  } else {
    nlohmann::ordered_json parsed = nlohmann::ordered_json::object();
    if (args.defined()) {
      if (!jsc_value_is_string(args.v)) return runtime::Err("malformed call: arguments are not JSON text");
      // A cheap first check in UTF-16 units, which can only be fewer than or equal to the UTF-8
      // bytes. The exact check follows the copy: with a cap of 10, ten characters of two bytes
      // each pass here and fail there as 20 bytes.
      Js length(jsc_value_object_get_property(args.v, "length"));
      double chars = length.defined() ? jsc_value_to_double(length.v) : 0;
      if (!std::isfinite(chars) || chars > static_cast<double>(cap))
        return runtime::Err(fmt::format("call too large: {} characters (at most {} bytes)", chars, cap));
      std::string text = js_string(args.v);
      if (text.size() > cap) return runtime::Err(fmt::format("call too large: {} bytes (at most {})", text.size(), cap));
      auto read = parse_call_json(text);
      if (!read) return runtime::Err("malformed call: arguments are not valid JSON");
      parsed = std::move(*read);
      // A JSON null means no arguments, the same as leaving `args` out: both end as an empty
      // object. Arrays, numbers and strings are refused, so later code can look arguments up by
      // key.
      if (parsed.is_null()) parsed = nlohmann::ordered_json::object();
      if (!parsed.is_object()) return runtime::Err("malformed call: arguments must be a JSON object");
    }
    m = InvokeMessage::from_wire(name, std::move(parsed));
  }

  Js headers(jsc_value_object_get_property(value, "headers"));
  if (headers.defined()) {
    if (!jsc_value_is_array(headers.v)) return runtime::Err("malformed call: headers are not a list");
    Js count(jsc_value_object_get_property(headers.v, "length"));
    double n = jsc_value_to_double(count.v);
    // Checked before the cast below, since converting a NaN, negative or huge double to unsigned
    // is undefined. 64 headers pass and 65 are refused.
    if (!std::isfinite(n) || n < 0 || n > kMaxHeaders) return runtime::Err("malformed call: too many headers");
    std::size_t total = 0;
    for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
      Js pair(jsc_value_object_get_property_at_index(headers.v, i));
      if (!pair.defined() || !jsc_value_is_array(pair.v)) return runtime::Err("malformed call: invalid header");
      Js k(jsc_value_object_get_property_at_index(pair.v, 0));
      Js v(jsc_value_object_get_property_at_index(pair.v, 1));
      if (!k.defined() || !v.defined() || !jsc_value_is_string(k.v) || !jsc_value_is_string(v.v))
        return runtime::Err("malformed call: invalid header");
      std::string key = js_string(k.v), val = js_string(v.v);
      total += key.size() + val.size();
      if (total > kMaxHeaderBytes) return runtime::Err("malformed call: headers too large");
      // The name is quoted in the error only when it passed the check itself; otherwise a question
      // mark stands in, so control characters are not echoed.
      if (!header_text_ok(key, true) || !header_text_ok(val, false))
        return runtime::Err("malformed call: header `" + (header_text_ok(key, true) ? key : std::string("?")) +
                            "` holds control characters");
      m.headers.emplace_back(std::move(key), std::move(val));
    }
  }
  return m;
}

// Runs for each message the page posts. It either replies at once with an error or files the reply
// under a new id in `pending_` and queues the call; `answer` completes it later.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* sig = static_cast<ChannelSignal*>(data);
  auto self = sig->backend.lock();
  // A failure goes out as an ordinary reply holding an `error` field, which the page script turns
  // into a rejected promise.
  auto fail = [&](const std::string& why) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), error_reply(why).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  };
  if (!self) return fail("the application is closing");
  GtkWin* w = self->find(sig->label);
  auto app = self->app();
  if (!w || !w->trusted || !app) return fail("no command channel for this page");
  // The calling page's address now: a page that has just navigated away
  // calls with its new origin, and the permission check decides.
  const char* uri = webkit_web_view_get_uri(w->view);
  auto call = read_call(value, self->options().max_message_bytes);
  if (!call) return fail(call.error());
  // Window and origin come from the shell's own records, not from the message, so a page cannot
  // speak for another window. A view without an address gives an empty origin.
  call->window = w->label;
  call->origin = uri ? uri : "";

  std::uint64_t id = self->next_call_++;
  PendingReply pending;
  // WebKit's reply object lasts past this handler only with a reference of its own, and the
  // context is needed to build the answer's value. `answer` releases both.
  pending.reply = webkit_script_message_reply_ref(reply);
  pending.context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  pending.label = w->label;
  // Remembers which event the page is subscribing to, so that `answer` can hand over the events
  // held for it once the call succeeds.
  if (call->plugin == "event" && call->command == "listen" && call->args.contains("event") &&
      call->args["event"].is_string())
    pending.listen_event = call->args["event"].get<std::string>();
  // Filed before the call is queued, so an answer, however quick, finds its entry.
  self->pending_.emplace(id, pending);
  std::weak_ptr<GtkBackend> weak = self;
  self->channel_->push([weak, app = *app, id, message = std::move(*call)]() mutable {
    // Copied out first, because `message` is moved into the call below while the resolver still
    // needs the name.
    std::string command = message.command;
    app.invoke(std::move(message), Resolver(
                                       [weak, id](InvokeReply r) {
                                         // The reply is carried to the main thread, where
                                         // `pending_` and the WebKit objects are used. The back
                                         // end may end before or after the hop, so it is locked
                                         // again on each side, and the reply is dropped if it is
                                         // gone.
                                         if (auto s = weak.lock())
                                           s->post_to_main([weak, id, r = std::move(r)] {
                                             if (auto s2 = weak.lock()) s2->answer(id, r);
                                           });
                                       },
                                       command));
  });
  // TRUE tells WebKit that the reply is taken care of, even though it is sent later.
  return TRUE;
}

}  // namespace

const char* GtkBackend::page_script() { return kPageScript; }

// Prepares one web view: the script goes into top-frame documents before their own scripts run,
// and the message handler sends their calls to `on_call`. The null lists mean no filter by
// address; `on_call` decides per window whether there is a channel.
void GtkBackend::install_channel(GtkWin& w) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w.view);
  WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName, nullptr);
  g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + kChannelName).c_str(),
                        G_CALLBACK(on_call), new ChannelSignal{weak_from_this(), w.label},
                        [](gpointer data, GClosure*) { delete static_cast<ChannelSignal*>(data); }, GConnectFlags(0));
}

// Completes a call once and only once: the entry leaves `pending_` before the reply is sent, so a
// second answer for the same id finds nothing and does nothing.
void GtkBackend::answer(std::uint64_t call, const InvokeReply& reply) {
  auto it = pending_.find(call);
  if (it == pending_.end()) return;  // rejected already (page gone)
  // Copied because erasing the entry ends the iterator's life; the copy carries the two references
  // that are released below.
  PendingReply p = it->second;
  pending_.erase(it);
  std::string text = reply ? ok_reply(*reply) : error_reply(reply.error());
  JSCValue* v = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
  // The page listens now: what waited for it goes in.
  if (reply && !p.listen_event.empty())
    if (GtkWin* w = find(p.label)) release_held(*w, p.listen_event);
}

// Hands over the events held under this name in the order they came, and drops those of any name
// whose time has run out. Other events stay for their own listener.
void GtkBackend::release_held(GtkWin& w, const std::string& event_name) {
  auto now = std::chrono::steady_clock::now();
  // Collected first and sent after the loop: `dispatch_to_page` may itself add to or remove from
  // `w.held`, which would upset the iteration.
  std::vector<Event> ready;
  for (auto it = w.held.begin(); it != w.held.end();) {
    if (it->second < now) {
      it = w.held.erase(it);
    } else if (it->first.name == event_name) {
      ready.push_back(std::move(it->first));
      it = w.held.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& e : ready) dispatch_to_page(w, e);
}

void GtkBackend::reject_pending(const std::string& label, const std::string& why) {
  // The ids are gathered first because `answer` erases from `pending_`, which must not happen
  // while looping over it. A real answer that comes later finds its entry gone.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, p] : pending_)
    if (p.label == label) ids.push_back(id);
  for (auto id : ids) answer(id, runtime::Err(why));
}

// Sends the event to each callback the page registered for it, or holds it when there is none yet
// and the page is young.
void GtkBackend::dispatch_to_page(GtkWin& w, const Event& event) {
  auto l = listeners();
  if (!l) return;
  auto callbacks = l->callbacks(w.label, event.name);
  if (callbacks.empty()) {
    // A page that started loading a moment ago may not have listened yet.
    auto now = std::chrono::steady_clock::now();
    // Past this age a page without a listener is taken not to want the event. With a page started
    // 4 seconds ago the event is held for 10 more seconds; at 12 seconds it is dropped.
    if (now - w.page_started > kHoldEventsFor) return;
    while (!w.held.empty() && w.held.front().second < now) w.held.pop_front();
    // Expired entries go first; if 64 remain, the oldest gives way to the new one. Looking only at
    // the front is enough for expiry, since deadlines are appended in rising order.
    if (w.held.size() >= kMaxHeldEvents) w.held.pop_front();
    w.held.emplace_back(event, now + kHoldEventsFor);
    return;
  }
  // Payload and name are written as JSON, so quotes in them cannot break out of the script.
  // Callback 7, event `tick` and payload 5 give `__dispatch(7,{event:"tick",id:7,payload:5})`; the
  // test before it skips documents without the page object.
  std::string payload = event.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string name = nlohmann::json(event.name).dump();
  std::string script;
  for (auto cb : callbacks)
    script += fmt::format("window.__VELMORA__&&window.__VELMORA__.__dispatch({0},{{event:{1},id:{0},payload:{2}}});",
                          cb, name, payload);
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace shell

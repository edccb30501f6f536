// The application's URI schemes in WebKit: each request goes to the scheme's
// handler in `App`; the answer comes back with its status and headers, and a
// streamed body flows through a socket pair, so a large file is never held in
// memory and a reader that stops reading slows the producer down.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"

namespace shell {

namespace {

// 64 MiB. read_body tests the sum before appending, so its buffer never holds more than this; a
// larger upload is answered with 413.
constexpr std::size_t kMaxRequestBody = 64u << 20;
constexpr std::size_t kMaxSchemeUrl = 64 * 1024;

// One per registered scheme, deleted by the context's destroy notify. The weak pointer keeps a
// registration from prolonging the back end's life.
struct SchemeData {
  std::weak_ptr<GtkBackend> backend;
  std::string scheme;
};

// g_bytes_new copies the text, so the caller's string may be a temporary. Each object takes its
// own reference to the one inside it, which is why the local ones are dropped at once.
void finish_plain(WebKitURISchemeRequest* request, int status, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Writes every chunk of `reader` into `fd`, then closes it. Ends early when
// the web view stops reading (the other end is closed).
void pump_body(BodyReader reader, int fd) {
  // Runs on a thread of its own, because send blocks while the socket's buffer is full. The next
  // chunk is requested only once the previous one is fully written, which is what slows the
  // producer down.
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = reader();
    } catch (...) {
      // An exception leaving a detached thread would terminate the program, so it ends the body
      // just as a missing chunk does.
      chunk.reset();
    }
    if (!chunk) break;
    const char* p = chunk->data();
    std::size_t left = chunk->size();
    // send may accept only part: of 10000 bytes with 4096 taken, 5904 remain for the next round.
    // An empty chunk skips the loop and does not end the body.
    while (left > 0) {
      // With MSG_NOSIGNAL a closed reader shows up as an error return instead of a SIGPIPE that
      // would kill the process.
      ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

void finish(WebKitURISchemeRequest* request, SchemeResponse r) {
  GInputStream* stream = nullptr;
  // -1 tells WebKit the length is unknown. A streamed answer keeps it unless a Content-Length
  // header parses in full: "1024" counts, "12kB" and "-5" do not. A body in memory uses its real
  // size whatever the header says.
  gint64 length = -1;
  std::optional<std::string> content_type;
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) content_type = v;
    if (g_ascii_strcasecmp(k.c_str(), "content-length") == 0) {
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (end && *end == '\0' && n >= 0) length = n;
    }
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  if (r.stream) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      // The headers are still owned here, since only webkit_uri_scheme_response_set_http_headers
      // takes them over.
      soup_message_headers_unref(headers);
      finish_plain(request, 500, "cannot stream the answer");
      return;
    }
    // TRUE makes the stream own fds[0]. Closing it is what makes send fail in pump_body and ends
    // that thread; fds[1] belongs to the thread.
    stream = g_unix_input_stream_new(fds[0], TRUE);
    std::thread(pump_body, std::move(r.stream), fds[1]).detach();
  } else {
    length = static_cast<gint64>(r.body.size());
    // Moved to the heap so that GBytes can point at the text without copying it; the free function
    // deletes the string with the last reference.
    auto* copy = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, copy);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::string read_body(WebKitURISchemeRequest* request, bool& too_large) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buffer[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    if (body.size() + static_cast<std::size_t>(n) > kMaxRequestBody) {
      too_large = true;
      break;
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<SchemeData*>(data);
  auto self = d->backend.lock();
  auto app = self ? self->app() : std::nullopt;
  if (!self || !app) return finish_plain(request, 503, "the application is closing");
  // Only the application's own pages in its own windows reach its schemes.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWin* w = view ? self->find_view(view) : nullptr;
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  // The view must belong to a known window marked trusted, and its current address must be an
  // application page. This comes before the body is read or the handler runs, so a refused request
  // costs neither.
  if (!w || !w->trusted || !page || !self->is_app_page(page)) return finish_plain(request, 403, "forbidden");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || std::strlen(uri) > kMaxSchemeUrl) return finish_plain(request, 414, "address too long");

  SchemeRequest req;
  req.uri = uri;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) req.method = method;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<Headers*>(out)->emplace_back(name, value);
        },
        &req.headers);
  }
  bool too_large = false;
  req.body = read_body(request, too_large);
  if (too_large) return finish_plain(request, 413, "request body too large");

  // The answer may arrive after this function returns, so the extra reference keeps the request
  // alive until the posted task has finished it.
  g_object_ref(request);
  auto answer = app->dispatch_scheme_request(d->scheme, std::move(req));
  std::weak_ptr<GtkBackend> weak = self;
  // finish calls WebKit, which belongs on the main thread, so it is posted there rather than run
  // wherever the answer is set. The lambda copies the response, as the reference is only good
  // during the callback.
  answer.on_set([weak, request](const SchemeResponse& response) {
    auto s = weak.lock();
    if (!s) return;  // the loop is gone; the request dies with it
    s->post_to_main([request, response] { finish(request, response); g_object_unref(request); });
  });
}

}  // namespace

void GtkBackend::register_schemes(WebKitWebContext* context) {
  auto a = app();
  if (!a) return;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const auto& entry : a->registrations()) {
    constexpr std::string_view prefix = "scheme ";
    // rfind with position 0 is a starts-with test. Of the application's registrations, "scheme
    // media" would yield "media"; entries of other kinds are skipped.
    if (entry.rfind(prefix, 0) != 0) continue;
    std::string scheme = entry.substr(prefix.size());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                           new SchemeData{weak_from_this(), scheme},
                                           [](gpointer data) { delete static_cast<SchemeData*>(data); });
    // Pages of the page protocol fetch media and data from the others.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Only the page scheme is marked secure, so that WebKit does not treat its pages as insecure
    // content.
    if (scheme == options_.page_scheme) webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  }
}

}  // namespace shell

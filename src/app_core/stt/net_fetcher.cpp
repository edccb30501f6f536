// The download's view of the application's network client.
#include <algorithm>

#include "app_core/net/client.h"
#include "app_core/stt/download.h"
#include "text/ascii.h"

namespace app_core::stt {

namespace {

// Model files come over https with the certificate checked, every hop: no
// digest is shipped for most rows, so the transport is what vouches for
// the bytes besides their size.
net::RedirectDecision https_only(int, const net::Url& target, const std::vector<std::string>&) {
  if (target.scheme() == "https") return net::RedirectDecision{};
  return net::RedirectDecision{net::RedirectAction::Refuse, "a redirect to " + target.scheme() + " instead of https"};
}

// The two entry points test the first address themselves, because https_only is consulted for
// redirect targets; together they cover the whole chain.
class NetFetcher final : public ModelFetcher {
 public:
  explicit NetFetcher(const DownloadSettings& s)
      : client_(net::ClientOptions{.name = "speech model download",
                                   .redirect_policy = https_only,
                                   .connect_timeout = s.connect_timeout,
                                   .total_timeout = s.request_timeout}) {}

  runtime::Result<int> head(const std::string& url, std::chrono::milliseconds timeout,
                            runtime::CancelToken cancel) override {
    // Tested before a request is built, so a plain http address never reaches the client.
    if (!is_model_source_url(url)) return runtime::Err(not_https_text(url));
    net::Request req;
    req.cancel = std::move(cancel);
    req.method = net::Method::Head;
    req.url = url;
    req.total_timeout = timeout;
    // Connecting may not outlast the whole request: with a 10 s timeout and a 30 s connect limit,
    // 10 s applies.
    req.connect_timeout = std::min<net::Millis>(timeout, client_.options().connect_timeout);
    auto res = client_.fetch(req);
    if (!res) return runtime::Err(res.error().message);
    // No status is judged here; a 404 handed back by the client is a value, and the caller must
    // decide what it means.
    return res->status;
  }

  runtime::Result<void> get(const std::string& url, const net::ResumePoint& from,
                            const Handlers& handlers) override {
    if (!is_model_source_url(url)) return runtime::Err(not_https_text(url));
    net::Request req;
    req.url = url;
    net::add_resume_headers(req.headers, from);
    // Both callbacks borrow `handlers` by reference, so they must not run once get has returned.
    req.on_head = [&](const net::ResponseHead& head) {
      FetchResponse r;
      r.status = head.status;
      r.reason = head.reason;
      // Names are lowercased so that callers can look up a header by one spelling, however the
      // server wrote it.
      for (const auto& h : head.headers) r.headers.emplace(text::ascii_lower(h.name), h.value);
      return handlers.on_response(r);
    };
    req.on_body = [&](std::string_view chunk) { return handlers.on_chunk(chunk); };
    auto res = client_.fetch(req);
    if (res) return {};
    // The prefix separates a transfer that broke after the response head from a request that
    // failed earlier.
    if (res.error().after_head) return runtime::Err("stream: " + res.error().message);
    return runtime::Err(res.error().message);
  }

 private:
  net::Client client_;
};

}  // namespace

bool is_model_source_url(std::string_view url) { return url.rfind("https://", 0) == 0; }

std::string not_https_text(std::string_view url) { return std::string(url) + " is not an https address"; }

runtime::Result<std::unique_ptr<ModelFetcher>> make_fetcher(const DownloadSettings& settings) {
  // An exception from building the client becomes an ordinary error result.
  try {
    return std::unique_ptr<ModelFetcher>(std::make_unique<NetFetcher>(settings));
  } catch (const std::exception& e) {
    return runtime::Err(e.what());
  }
}

}  // namespace app_core::stt

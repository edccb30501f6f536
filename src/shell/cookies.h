// A web view's cookie store, as the system reads it: every cookie of the
// store, or the cookies the web view would send to one address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace shell {

// When a cookie ends: never stated, with the browsing session, or at an
// instant (whole seconds since 1970-01-01 UTC, the offset already applied).
struct CookieExpiry {
  enum class Kind { Session, At };
  Kind kind = Kind::Session;
  std::int64_t unix_seconds = 0;  // At

  static CookieExpiry session() { return {}; }
  static CookieExpiry at(std::int64_t seconds) { return {Kind::At, seconds}; }
};

struct WebviewCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;  // as the store reports it, maybe with a leading "."
  std::optional<std::string> path;
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<CookieExpiry> expiry;
};

}  // namespace shell

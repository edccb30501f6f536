// A stand-in for the service's sign-in and API on 127.0.0.1, speaking the
// authorisation-code flow the `velm auth` commands use:
//
//   GET  /api/auth/authorize?client_id&redirect_uri&response_type=code&scope
//        &state[&code_challenge&code_challenge_method=S256]
//        -> 302 to <redirect_uri>/?code=<new code>&state=<state>
//           (or ?error=...&error_description=...&state=<state>, see `deny`)
//   POST /api/auth/token {"grant_type","code","client_id","redirect_uri"
//        [,"code_verifier"]} -> {"access_token": ...} once per code, when
//        the redirect URI is the authorised one and the verifier hashes to
//        the challenge (S256); 400 {"error":"invalid_grant"} otherwise
//   GET  <any API base>/v1/summarize?url=... -> `probe_status`, for
//        `velm auth check`
//
// Every request is kept (`server().requests()`).
#pragma once

#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/http_server.h"

namespace test_support {

class IdentityService {
 public:
  IdentityService() : server_([this](const HttpRequest& req, HttpConnection& conn) { handle(req, conn); }) {}

  std::string origin() const { return server_.origin(); }
  HttpServer& server() { return server_; }

  // The token issued for the next good exchange.
  void token(std::string t) { std::lock_guard l(m_); token_ = std::move(t); }
  // Answer the token request with this status, body and extra headers (a
  // Location) instead (status 0: the normal answer again).
  void token_answer(int status, std::string body, HeaderList headers = {}) {
    std::lock_guard l(m_);
    if (status == 0) {
      token_answer_.reset();
    } else {
      token_answer_ = std::make_pair(status, std::move(body));
      token_answer_headers_ = std::move(headers);
    }
  }
  // The authorise page sends the browser back with an error (the raw,
  // already percent-encoded query values).
  void deny(std::string error_query) { std::lock_guard l(m_); deny_ = std::move(error_query); }
  // Demand PKCE on every authorisation.
  void require_pkce(bool on) { std::lock_guard l(m_); require_pkce_ = on; }
  void probe_status(int status) { std::lock_guard l(m_); probe_status_ = status; }

  // Tokens handed out so far.
  int tokens_issued() const { std::lock_guard l(m_); return issued_; }
  std::optional<std::string> last_error() const { std::lock_guard l(m_); return last_error_; }

  static std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0, n = 0;
    for (unsigned char c : d) {
      bits = (bits << 8) | c;
      n += 8;
      while (n >= 6) out += a[(bits >> (n -= 6)) & 63];
    }
    if (n) out += a[(bits << (6 - n)) & 63];
    return out;
  }

 private:
  struct Grant {
    std::string redirect_uri, challenge, method;
    bool used = false;
  };

  static std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }
  static std::map<std::string, std::string> query(const std::string& q) {
    std::map<std::string, std::string> out;
    std::string_view rest = q;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto piece = rest.substr(0, amp);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos) out[decode(piece.substr(0, eq))] = decode(piece.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return out;
  }
  static std::string encode(const std::string& s) {
    static constexpr char h[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
      else {
        out += '%';
        out += h[c >> 4];
        out += h[c & 15];
      }
    }
    return out;
  }

  void handle(const HttpRequest& req, HttpConnection& conn) {
    std::unique_lock l(m_);
    if (req.path == "/api/auth/authorize") {
      auto q = query(req.query);
      std::string back = q["redirect_uri"] + "/?";
      if (!deny_.empty()) {
        back += deny_ + "&state=" + encode(q["state"]);
      } else if (require_pkce_ && (q["code_challenge"].empty() || q["code_challenge_method"] != "S256")) {
        back += "error=invalid_request&error_description=PKCE%20required&state=" + encode(q["state"]);
      } else {
        std::string code = "code-" + std::to_string(++codes_) + "-x/y+z";  // needs encoding on the way
        grants_[code] = {q["redirect_uri"], q["code_challenge"], q["code_challenge_method"]};
        back += "code=" + encode(code) + "&state=" + encode(q["state"]);
      }
      l.unlock();
      conn.respond(302, "", {{"Location", back}});
      return;
    }
    if (req.path == "/api/auth/token" && req.method == "POST") {
      if (token_answer_) {
        auto [status, body] = *token_answer_;
        HeaderList headers = token_answer_headers_;
        headers.insert(headers.begin(), {"Content-Type", "application/json"});
        l.unlock();
        conn.respond(status, body, headers);
        return;
      }
      std::string error;
      try {
        auto j = nlohmann::json::parse(req.body);
        auto it = grants_.find(j.value("code", ""));
        if (j.value("grant_type", "") != "authorization_code") error = "grant_type";
        else if (j.value("client_id", "") != "velmora-desktop") error = "client_id";
        else if (it == grants_.end() || it->second.used) error = "unknown or used code";
        else if (j.value("redirect_uri", "") != it->second.redirect_uri) error = "redirect_uri";
        else if (!it->second.challenge.empty() && s256(j.value("code_verifier", "")) != it->second.challenge)
          error = "code_verifier";
        else if (it->second.challenge.empty() && require_pkce_) error = "pkce";
        if (error.empty()) it->second.used = true;
      } catch (const std::exception&) {
        error = "body";
      }
      if (!error.empty()) {
        last_error_ = error;
        l.unlock();
        conn.respond(400, R"({"error":"invalid_grant"})", {{"Content-Type", "application/json"}});
        return;
      }
      ++issued_;
      std::string body = nlohmann::json{{"access_token", token_}, {"token_type", "bearer"}}.dump();
      l.unlock();
      conn.respond(200, body, {{"Content-Type", "application/json"}});
      return;
    }
    if (req.path.size() >= 13 && req.path.compare(req.path.size() - 13, 13, "/v1/summarize") == 0) {
      int status = probe_status_;
      l.unlock();
      conn.respond(status, R"({"success":false})", {{"Content-Type", "application/json"}});
      return;
    }
    l.unlock();
    conn.respond(404, "not here");
  }

  mutable std::mutex m_;
  std::string token_ = "vt_test_token_0123456789";
  std::optional<std::pair<int, std::string>> token_answer_;
  HeaderList token_answer_headers_;
  std::string deny_;
  bool require_pkce_ = true;
  int probe_status_ = 200;
  int codes_ = 0, issued_ = 0;
  std::optional<std::string> last_error_;
  std::map<std::string, Grant> grants_;
  HttpServer server_;
};

}  // namespace test_support

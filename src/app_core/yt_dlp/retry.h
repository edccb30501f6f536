// What a yt-dlp runner decides after each attempt: stop on success, stop on
// the user's cancel, stop when the content needs a login, try again after a
// pause, or give up. One rule for every runner.
#pragma once

#include <cstdint>
#include <string>

#include "app_core/yt_dlp/classify.h"

namespace app_core::yt_dlp {

inline constexpr std::uint32_t kMaxAttempts = 3;

struct RetryDecision {
  enum class Kind { Done, Cancelled, AuthRequired, Retry, GiveUp };
  Kind kind = Kind::GiveUp;
  std::uint64_t backoff_secs = 0;  // Retry only

  static RetryDecision done() { return {Kind::Done, 0}; }
  static RetryDecision cancelled() { return {Kind::Cancelled, 0}; }
  static RetryDecision auth_required() { return {Kind::AuthRequired, 0}; }
  static RetryDecision retry(std::uint64_t secs) { return {Kind::Retry, secs}; }
  static RetryDecision give_up() { return {Kind::GiveUp, 0}; }
  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
};

// "Done", "Cancelled", "AuthRequired", "GiveUp", "Retry { backoff_secs: N }".
std::string to_string(const RetryDecision& d);

struct AttemptOutcome {
  bool succeeded = false;
  bool login_required = false;
  bool cancelled = false;
  ErrorClass error_class = ErrorClass::Other;
};

// Succeeded, else cancelled, else login required, else a transient failure
// before the last attempt retries after 2^attempt seconds, else give up.
RetryDecision decide_retry(const AttemptOutcome& outcome, std::uint32_t attempt);

}  // namespace app_core::yt_dlp

#include "app_core/yt_dlp/retry.h"

namespace app_core::yt_dlp {

std::string to_string(const RetryDecision& d) {
  switch (d.kind) {
    case RetryDecision::Kind::Done: return "Done";
    case RetryDecision::Kind::Cancelled: return "Cancelled";
    case RetryDecision::Kind::AuthRequired: return "AuthRequired";
    case RetryDecision::Kind::Retry: return "Retry { backoff_secs: " + std::to_string(d.backoff_secs) + " }";
    case RetryDecision::Kind::GiveUp: return "GiveUp";
  }
  return "GiveUp";
}

RetryDecision decide_retry(const AttemptOutcome& outcome, std::uint32_t attempt) {
  if (outcome.succeeded) return RetryDecision::done();
  if (outcome.cancelled) return RetryDecision::cancelled();
  if (outcome.login_required) return RetryDecision::auth_required();
  if (outcome.error_class == ErrorClass::Transient && attempt < kMaxAttempts)
    return RetryDecision::retry(std::uint64_t{1} << attempt);
  return RetryDecision::give_up();
}

}  // namespace app_core::yt_dlp

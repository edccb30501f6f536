// The first of several attempts to succeed.
//
// Mirror probes and similar races: every attempt runs on the blocking pool
// at once; the first to answer true wins. The rest are then cancelled
// through their token and waited for up to `grace`, so no attempt is still
// half-way through a request when a short-lived process exits.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "runtime/cancel.h"

namespace runtime {

using Attempt = std::function<bool(const CancelToken&)>;

// The index of the first attempt that answered true, or -1 when every one
// answered false or `limit` passed first (the attempts are then cancelled
// too). Attempts must honour the token and may outlive the call by `grace`
// at most in the normal case; they own what they use.
int first_to_succeed(std::vector<Attempt> attempts, std::chrono::milliseconds limit,
                     std::chrono::milliseconds grace = std::chrono::seconds(1));

}  // namespace runtime

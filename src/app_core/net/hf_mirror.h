// The model hub the in-process language model downloads from, and its cache
// folder. The choice between the public hub and its public mirror is made
// once per process by a race of two HEAD probes; the caller passes the
// chosen base URL to the engine itself (this module never sets environment
// variables: another thread may be reading them).
//
// BLOCKING: `race_hf_endpoint` waits up to about 6 s on its first call; run
// it on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::hf_mirror {

// "<application data>/models/llm/hf_cache", created if missing; errors
// "app_data_dir: ..." and "create llm cache dir: ...".
runtime::Result<std::filesystem::path> hf_cache_dir(const shell::App& app);

// The endpoint chosen for this process (the hub, VELMORA_HF_HUB_URL, or its
// mirror, VELMORA_HF_MIRROR_URL, without a trailing "/"). Races once; later
// and concurrent callers get the same answer. Never fails: with no answer
// from either, the hub.
std::string race_hf_endpoint();

// One race without the process-wide memory: HEAD "<candidate>/" to each, the
// first answer of any status wins, the rest are cancelled; none within
// `timeout`: the first candidate.
std::string race_endpoints(const std::vector<std::string>& candidates, std::chrono::milliseconds timeout);

}  // namespace app_core::hf_mirror

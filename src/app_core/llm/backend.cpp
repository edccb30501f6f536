/*
 * Picks the process-wide model back end and cleans model output into an answer. llm_backend builds
 * one back end under a lock at the first call and hands out shared pointers to it from then on.
 * split_reasoning takes the part of an output that counts as the answer and falls back on
 * strip_think_tags, which is built from remove_all and trim_text.
 */
#include "app_core/llm/backend.h"

#include <fmt/core.h>

#include <mutex>
#include <shared_mutex>

#include "app_core/llm/in_process.h"
#include "app_core/llm/llama_backend.h"
#include "app_core/llm/llama_server.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::llm {

namespace {
constexpr std::string_view kTarget = "app_core::llm::backend";

// `marker` must not be empty: find would hit at `start` again and again and the loop would not
// end.
std::string remove_all(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const auto hit = text.find(marker, start);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(start, hit - start));
    start = hit + marker.size();
  }
  out.append(text.substr(start));
  return out;
}
}  // namespace

std::string LlmError::text() const {
  switch (kind) {
    case Kind::BackendNotAvailable: return "LLM backend not available";
    case Kind::Dispatch: return "LLM dispatch failed: " + message;
    case Kind::Timeout: return fmt::format("LLM timed out after {}s", seconds);
    case Kind::Cancelled: return "LLM cancelled";
    case Kind::Engine: return "LLM engine error: " + message;
  }
  return {};
}

std::string_view trim_text(std::string_view text) { return text::utf8::trim(text); }

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    (void)text::utf8::decode(text, i);
    ++n;
  }
  return n;
}

std::string strip_think_tags(std::string_view text) {
  const std::string without_open = remove_all(text, "<think>");
  const std::string without_both = remove_all(without_open, "</think>");
  return std::string(trim_text(without_both));
}

std::string split_reasoning(std::string_view content, std::string_view reasoning) {
  const std::string_view trimmed = trim_text(content);
  if (trimmed.empty()) return strip_think_tags(reasoning);
  if (const auto last = trimmed.rfind("</think>"); last != std::string_view::npos) {
    // 8 is the length of "</think>". "<think>a</think> b" gives "b"; with nothing after the tag,
    // "<think>a</think>" falls through to strip_think_tags and gives "a".
    const std::string_view after = trim_text(trimmed.substr(last + 8));
    if (!after.empty()) return std::string(after);
  }
  return strip_think_tags(trimmed);
}

std::shared_ptr<LlmBackend> llm_backend() {
  static std::shared_mutex mutex;
  // Held by a pointer that is not deleted, so callers late in process shutdown still find the
  // slot.
  static std::shared_ptr<LlmBackend>* slot = new std::shared_ptr<LlmBackend>();
  {
    std::shared_lock read(mutex);
    if (*slot) return *slot;
  }
  std::unique_lock write(mutex);
  // Another thread may have filled the slot between the release of the shared lock and this one;
  // without this second look two back ends could be built.
  if (*slot) return *slot;
  if (auto program = bundled_llama_server_path()) {
    logging::info(kTarget, "[llm] init backend: llama.cpp ({})", text::utf8::lossy(program->string()));
    *slot = make_llama_cpp_backend();
  } else {
    logging::info(kTarget, "[llm] init backend: {} (in-process)", kInProcessEngineName);
    *slot = make_in_process_backend();
  }
  return *slot;
}

}  // namespace app_core::llm

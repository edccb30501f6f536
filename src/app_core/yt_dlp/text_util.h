// Text helpers of the yt-dlp module's log lines and readers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::yt_dlp {

// A random UUID version 4, lower-case with hyphens (36 characters).
std::string random_uuid();
// "None", or "Some(<value>)" with a text value in double quotes.
std::string option_text(const std::optional<std::string>& value);
template <class T>
std::string option_number(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// A time limit in its shortest whole unit: "30m", else "90s", else "700ms".
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace app_core::yt_dlp

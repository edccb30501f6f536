#include "app_core/ffmpeg/input_check.h"

#include <array>

#include "text/trim.h"

namespace app_core::ffmpeg {
namespace {

// What FFmpeg 5.1 prints when it drops a piece of an input and goes on:
// the HLS reader for a segment or key it could not fetch, the HTTP reader
// for a body cut before its Content-Length (the HLS reader then takes the
// next segment).
constexpr std::array<std::string_view, 4> kSkippedInput = {
    "Failed to open segment ",
    "Unable to open key file ",
    "Unable to read key file ",
    "Stream ends prematurely at ",
};

}  // namespace

std::optional<std::string> find_input_failure(std::string_view line) {
  for (std::string_view words : kSkippedInput) {
    const auto at = line.find(words);
    if (at != std::string_view::npos) return std::string(text::trim(line.substr(at)));
  }
  return std::nullopt;
}

}  // namespace app_core::ffmpeg

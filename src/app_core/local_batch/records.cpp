#include "app_core/local_batch/records.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app_core::local_batch {
namespace {

// Seconds to a sample index: clamp below at 0 (a NaN time counts as 0),
// scale in 32-bit float arithmetic, saturate into the index range, cap at
// the number of samples.
std::size_t time_to_index(float seconds, std::int32_t sample_rate, std::size_t sample_count) {
  const float clamped = std::isnan(seconds) ? 0.0f : std::max(seconds, 0.0f);
  const float scaled = clamped * static_cast<float>(sample_rate);
  std::uint64_t index = 0;
  if (std::isnan(scaled) || scaled <= 0.0f) {
    index = 0;
  } else if (scaled >= 18446744073709551616.0f) {  // 2^64
    index = std::numeric_limits<std::uint64_t>::max();
  } else {
    index = static_cast<std::uint64_t>(scaled);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(index, sample_count));
}

}  // namespace

SampleRange segment_sample_range(float start, float end, std::int32_t sample_rate,
                                 std::size_t sample_count) {
  return SampleRange{time_to_index(start, sample_rate, sample_count),
                     time_to_index(end, sample_rate, sample_count)};
}

}  // namespace app_core::local_batch

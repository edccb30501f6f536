#include "app_core/ffmpeg_ops/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace app_core::ffmpeg_ops {

namespace {

template <class F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of the shortest round-trip digits: at most about 330
  // characters for the smallest subnormal double.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  std::string text(buf, end);
  return text;
}

}  // namespace

std::string shortest_text(double value) { return shortest_fixed(value); }
std::string shortest_text(float value) { return shortest_fixed(value); }

std::string fixed_text(double value, int digits) {
  if (!std::isfinite(value)) return shortest_text(value);
  // printf rounds the exact binary value, exact ties to even.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return shortest_text(value);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace app_core::ffmpeg_ops

// Number texts of the media-editing argument lists and log lines.
#pragma once

#include <string>

namespace app_core::ffmpeg_ops {

// The shortest plain decimal that reads back as the same value; never an
// exponent, no point for whole values: 5, 12.5, -2.5, 1.1000000000000001.
std::string shortest_text(double value);
// The same for a 32-bit float written as such: 1.1f gives "1.1".
std::string shortest_text(float value);
// Fixed-point with exactly `digits` decimals, exact ties to the even digit:
// fixed_text(2.5, 6) is "2.500000", fixed_text(0.0078125, 6) is "0.007812".
std::string fixed_text(double value, int digits);

}  // namespace app_core::ffmpeg_ops

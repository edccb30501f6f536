// How alike two frames and two texts are; the subtitle extraction skips
// frames that did not change and merges repeated lines with these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace app_core::ocr {

// Mean absolute grey-level difference of two picture files as a fraction of
// the full range: 0 for the same picture, 1 when they are as far apart as
// can be, when either cannot be read as a picture, or when their sizes
// differ. Grey is 0.2126 R + 0.7152 G + 0.0722 B. Never fails.
double frame_difference(const std::string& path_a, const std::string& path_b);

// `start` plus the absolute difference of each pair of grey values, walked
// in step; stops at the end of the shorter sequence.
double sum_abs_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, double start);

// Characters (not bytes) at equal positions that are the same, over the
// longer length; 1 when both texts are empty, 0 when only one is.
double text_similarity(std::string_view a, std::string_view b);

}  // namespace app_core::ocr

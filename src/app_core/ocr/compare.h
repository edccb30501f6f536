// How alike two frames and two texts are; the subtitle extraction skips
// frames that did not change and merges repeated lines with these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_core/ocr/records.h"

namespace app_core::ocr {

// A pixel counts as changed when its grey level moved by more than this.
inline constexpr int kChangedGreyStep = 32;

// How much of two frames changed, from 0 (nothing) to 1: the frames are
// compared in tiles about a sixteenth of the frame's height on a side
// (overlapping by half a tile), and the result is the largest share of a
// tile's pixels whose grey level moved by more than `kChangedGreyStep`.
// Only `region` is compared when one is given. A subtitle line that
// appears, changes or goes fills a good part of the tiles it crosses,
// whatever the frame's size and however much of the frame stays still;
// compression noise moves grey levels by less than the step.
// 1 when either file cannot be read as a picture or their sizes differ.
// Grey is 0.2126 R + 0.7152 G + 0.0722 B. Never fails.
double frame_difference(const std::string& path_a, const std::string& path_b,
                        const std::optional<OcrRegion>& region = std::nullopt);

// `start` plus the absolute difference of each pair of grey values, walked
// in step; stops at the end of the shorter sequence.
double sum_abs_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, double start);

// Characters (not bytes) at equal positions that are the same, over the
// longer length; 1 when both texts are empty, 0 when only one is.
double text_similarity(std::string_view a, std::string_view b);

}  // namespace app_core::ocr

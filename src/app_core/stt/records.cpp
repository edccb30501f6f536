/*
 * Builds the download progress text; dividing as doubles lets the format round to whole units,
 * where integer division would cut off.
 */
#include "app_core/stt/records.h"

#include <fmt/format.h>

namespace app_core::stt {

std::string stt_download_detail(std::string_view label, std::uint64_t received,
                                std::uint64_t expected) {
  constexpr double kMiB = 1048576.0;
  return fmt::format("Downloading {} ... {:.0f} MB / {:.0f} MB", label,
                     static_cast<double>(received) / kMiB, static_cast<double>(expected) / kMiB);
}

}  // namespace app_core::stt

// Fuzzes the subtitle readers. Whatever the input: no crash, every SRT entry
// has text that is neither empty nor padded, and the WebVTT reader either
// fails or gives entries of the same kind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/utf8.h"
#include "app_core/yt_dlp/subtitles.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_entries(const std::vector<app_core::yt_dlp::SubtitleEntry>& entries) {
  for (const auto& e : entries) {
    check(!e.text.empty());
    check(text::utf8::trim(e.text).size() == e.text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_entries(app_core::yt_dlp::parse_srt(text));
  if (auto vtt = app_core::yt_dlp::parse_subtitle_file(text, "f.vtt")) check_entries(*vtt);
  const std::size_t nl = text.find('\n');
  (void)app_core::yt_dlp::parse_timestamp_range(text.substr(0, nl));
  (void)app_core::yt_dlp::parse_list_subs_output(text);
  return 0;
}

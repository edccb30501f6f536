/*
 * Checks two table-driven rules behind media responses: how a Range header and a file size become
 * a whole, partial or unsatisfiable answer, and how a path's extension selects a content type.
 * Neither needs a real file, since the size and path are plain arguments. The small constants and
 * `part` build the expected values, which are compared as complete objects, kind and bounds
 * together. A failing row prints its input, so rows can be added without naming them.
 */
#include "app_core/media_server/byte_range.h"

#include <gtest/gtest.h>

#include "app_core/media_server/mime_types.h"

namespace {

using app_core::media_server::ByteRange;
using app_core::media_server::content_type_for_path;
using app_core::media_server::parse_range_header;
using app_core::media_server::RangeRequest;
using Kind = RangeRequest::Kind;

constexpr RangeRequest whole{};
constexpr RangeRequest unsatisfiable{Kind::Unsatisfiable, {}};
// Both bounds are inclusive, so the whole of a 1000-byte file is part(0, 999).
constexpr RangeRequest part(std::uint64_t first, std::uint64_t last) { return {Kind::Partial, {first, last}}; }

struct RangeCase {
  // nullopt means the request had no Range header, which differs from a header that is present but
  // unreadable.
  std::optional<std::string> header;
  std::uint64_t size;
  RangeRequest expected;
};

TEST(ByteRange, ReadsRangesAsHttpDefinesThem) {
  // An end past the file is cut to size - 1, so "bytes=100-5000" of 1000 gives 100 to 999, and a
  // suffix counts back from the size: 1000 - 500 starts at 500. Leading zeros stay decimal, so
  // "010" is ten. A reversed range is ignored, while a start at or past the end is unsatisfiable.
  const std::vector<RangeCase> cases = {
      {std::nullopt, 1000, whole},
      {"bytes=0-", 1000, part(0, 999)},
      {"bytes=100-199", 1000, part(100, 199)},
      {"bytes=100-5000", 1000, part(100, 999)},
      {"bytes=999-", 1000, part(999, 999)},
      {"bytes=0-0", 1000, part(0, 0)},
      {"bytes=007-010", 1000, part(7, 10)},
      {"BYTES=1-2", 1000, part(1, 2)},
      {" bytes = 1-2 ", 1000, part(1, 2)},
      // Suffixes are the last bytes; one longer than the file is all of it.
      {"bytes=-500", 1000, part(500, 999)},
      {"bytes=-1", 1000, part(999, 999)},
      {"bytes=-1000", 1000, part(0, 999)},
      {"bytes=-99999999999999999999999", 1000, part(0, 999)},
      // Unreadable or unsupported: ignored, the whole file.
      {"bytes=", 1000, whole},
      {"bytes=-", 1000, whole},
      {"bytes=5-2", 1000, whole},
      {"bytes=a-b", 1000, whole},
      {"bytes=+5-+10", 1000, whole},
      {"bytes=1-2-3", 1000, whole},
      {"bytes=0-99,200-299", 1000, whole},
      {"bytes=0-1,2-3,4-5,6-7,8-9,10-11,12-13", 1000, whole},
      {"items=0-10", 1000, whole},
      {"bytes 0-10", 1000, whole},
      {"bytes=--5", 1000, whole},
      // A first byte at or past the end, a zero suffix, any range of an
      // empty file: unsatisfiable.
      {"bytes=1000-", 1000, unsatisfiable},
      {"bytes=2000-3000", 1000, unsatisfiable},
      {"bytes=99999999999999999999999-", 1000, unsatisfiable},
      {"bytes=18446744073709551615-18446744073709551615", 1000, unsatisfiable},
      {"bytes=-0", 1000, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=-5", 0, unsatisfiable},
      {std::nullopt, 0, whole},
      // Huge ends saturate instead of wrapping.
      {"bytes=5-99999999999999999999999", 1000, part(5, 999)},
      {"bytes=0-18446744073709551615", 18446744073709551615ull, part(0, 18446744073709551614ull)},
  };
  for (const auto& c : cases) {
    // The view borrows from the row's string, which outlives the call, and stays empty when the
    // row has no header.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(parse_range_header(header, c.size), c.expected)
        << (c.header ? *c.header : "(none)") << " on " << c.size << " bytes";
  }
}

TEST(ByteRange, ContentTypesFollowTheExtension) {
  // The text after the last dot of the final path component decides, whatever its case.
  // "/d.mp4/noext" therefore has no extension, nor does ".mp4", whose only dot leads the name.
  // Unknown or empty extensions fall back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/m/a.mp4", "video/mp4"},          {"/m/A.MP4", "video/mp4"},
      {"x.webm", "video/webm"},           {"x.mkv", "video/x-matroska"},
      {"x.mov", "video/quicktime"},       {"x.ts", "video/vnd.dlna.mpeg-tts"},
      {"x.m4a", "audio/m4a"},             {"x.mp3", "audio/mpeg"},
      {"x.opus", "audio/ogg"},            {"x.m3u8", "audio/x-mpegurl"},
      {"x.srt", "application/x-subrip"},  {"x.vtt", "text/vtt"},
      {"x.tar.gz", "application/gzip"},   {"noext", "application/octet-stream"},
      {".mp4", "application/octet-stream"}, {"/d.mp4/noext", "application/octet-stream"},
      {"x.", "application/octet-stream"}, {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

}  // namespace

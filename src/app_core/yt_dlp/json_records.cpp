/*
 * Turns parsed yt-dlp JSON into playlist and format records. Each field is looked up by key and
 * then passed through a small typed reader that yields nothing for an absent or mistyped value, so
 * one odd field does not spoil the record. The two parsers keep no state between calls, and the
 * timestamp helper at the end stands apart from them.
 */
#include "app_core/yt_dlp/json_records.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace app_core::yt_dlp {
namespace {

using json = nlohmann::json;

// The pointer leads into the given document, so it is valid only while that document lives
// unchanged. A member holding JSON null is found, and the typed readers then refuse it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> as_text(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> as_i64(const json* v) {
  if (!v) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for unsigned numbers too. Without
  // the range check, 9223372036854775808 would come out negative; here it yields nothing.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;  // negatives are number_integer
  return v->get<std::uint64_t>();
}

std::optional<double> as_f64(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The low 32 bits, two's complement.
std::optional<std::int32_t> as_i32_low(const json* v) {
  auto n = as_i64(v);
  if (!n) return std::nullopt;
  // For example 4294968376 (2^32 + 1080) becomes 1080, and 4294967295 becomes -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
}

}  // namespace

std::optional<PlaylistVideo> parse_playlist_entry(const json& entry) {
  auto link = as_text(member(entry, "url"));
  if (!link) link = as_text(member(entry, "webpage_url"));
  if (!link) return std::nullopt;
  PlaylistVideo v;
  v.url = *link;
  const json* id = member(entry, "id");
  if (auto text = as_text(id)) {
    // Numeric ids become decimal text. The unsigned branch catches ids above the signed 64-bit
    // maximum, and the link stands in when no id can be read.
    v.id = *text;
  } else if (auto i = as_i64(id)) {
    v.id = std::to_string(*i);
  } else if (auto u = as_u64(id)) {
    v.id = std::to_string(*u);
  } else {
    v.id = v.url;
  }
  v.title = as_text(member(entry, "title")).value_or("");
  v.thumbnail = as_text(member(entry, "thumbnail"));
  v.duration = as_f64(member(entry, "duration"));
  v.uploader = as_text(member(entry, "uploader"));
  v.uploader_url = as_text(member(entry, "uploader_url"));
  v.upload_date = as_text(member(entry, "upload_date"));
  v.view_count = as_u64(member(entry, "view_count"));
  v.live_status = as_text(member(entry, "live_status"));
  return v;
}

std::optional<VideoFormat> parse_video_format(const json& format) {
  auto url = as_text(member(format, "url"));
  if (!url) return std::nullopt;
  VideoFormat f;
  f.url = *url;
  f.format_id = as_text(member(format, "format_id")).value_or("");
  f.ext = as_text(member(format, "ext")).value_or("");
  f.width = as_i32_low(member(format, "width"));
  f.height = as_i32_low(member(format, "height"));
  f.vcodec = as_text(member(format, "vcodec"));
  f.acodec = as_text(member(format, "acodec"));
  f.filesize = as_i64(member(format, "filesize"));
  // The estimate is used only when the exact size is absent or not an integer; an exact size of 0
  // is kept.
  if (!f.filesize) f.filesize = as_i64(member(format, "filesize_approx"));
  f.tbr = as_f64(member(format, "tbr"));
  return f;
}

std::optional<std::filesystem::file_time_type> file_modified_time(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  auto t = std::filesystem::last_write_time(*path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace app_core::yt_dlp

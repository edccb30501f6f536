// FFprobe queries that answer a value or nothing, never an error: a media
// file's duration and the moment it was recorded. Each runs the FFprobe of
// `resolve_ffprobe_path` under the FFprobe limit and blocks its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app_core/ffmpeg/context.h"

namespace app_core::ffprobe_ops {

using app_core::ffmpeg::ToolContext;

// Seconds; none when FFprobe cannot run, fails, or prints no single number.
std::optional<double> probe_media_duration(const ToolContext& ctx, std::string_view path);
// Milliseconds since 1970 (UTC) from the file's tags; none when absent.
std::optional<std::int64_t> probe_media_recorded_at(const ToolContext& ctx, std::string_view path);

// The recording date in FFprobe's JSON (format tags, then stream tags; keys
// "com.apple.quicktime.creationdate", "creation_time", "date",
// "date_recorded" in that priority, matched without regard to case); only
// dates at or after 1990-01-01T00:00:00Z count.
std::optional<std::int64_t> parse_media_creation_time(std::string_view json);
// One date text in the accepted forms (RFC 3339, "%Y-%m-%dT%H:%M:%S%z",
// with fractions, without offset as UTC, or a bare date); milliseconds.
std::optional<std::int64_t> parse_date_millis(std::string_view text);

}  // namespace app_core::ffprobe_ops

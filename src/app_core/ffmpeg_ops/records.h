// Records of the media-editing commands: subtitle burning options, export
// segments and timeline items (read only) and the audio-extraction result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.h"

namespace app_core::ffmpeg_ops {

// Argument `options` of `burn_subtitles` and `generate_subtitle_preview_frame`
// (camelCase). Only `overwrite` has a default: missing means false, null is
// refused. In array form the first eight elements are needed.
struct BurnSubtitlesOptions {
  bool is_audio = false;
  std::optional<bool> is_vertical;      // carried, unused by burning and preview
  std::optional<std::string> cover;     // cover picture for audio input
  std::optional<int32_t> font_size;     // 24 when burning without it
  std::optional<std::string> language;  // picks the font when font_name is absent
  std::optional<std::string> video_size;  // "1920x1080"; anything else: unchanged
  std::optional<std::string> font_name;
  std::optional<double> preview_offset_sec;
  bool overwrite = false;
};
VELM_RECORD(BurnSubtitlesOptions, field(&BurnSubtitlesOptions::is_audio, "isAudio"),
            field(&BurnSubtitlesOptions::is_vertical, "isVertical"),
            field(&BurnSubtitlesOptions::cover, "cover"),
            field(&BurnSubtitlesOptions::font_size, "fontSize"),
            field(&BurnSubtitlesOptions::language, "language"),
            field(&BurnSubtitlesOptions::video_size, "videoSize"),
            field(&BurnSubtitlesOptions::font_name, "fontName"),
            field(&BurnSubtitlesOptions::preview_offset_sec, "previewOffsetSec"),
            field(&BurnSubtitlesOptions::overwrite, "overwrite").with_default());

inline constexpr int32_t kDefaultBurnFontSize = 24;

// Element of `segments` of `export_video_segments`: [start, end] in seconds.
struct VideoSegment {
  double start = 0.0;
  double end = 0.0;
};
VELM_RECORD(VideoSegment, field(&VideoSegment::start, "start"),
            field(&VideoSegment::end, "end"));

enum class TimelineItemType { Video, Audio };
VELM_ENUM(TimelineItemType, {TimelineItemType::Video, "video"},
          {TimelineItemType::Audio, "audio"});

// Element of `items` of `export_timeline` (camelCase; all eight array
// elements are needed, optional ones may be null).
struct TimelineExportItem {
  TimelineItemType type = TimelineItemType::Video;
  std::string src;                          // URL or local path
  double from_seconds = 0.0;                // start on the timeline
  double duration_seconds = 0.0;            // length on the timeline
  double start_from_seconds = 0.0;          // where reading starts in the source
  std::optional<double> playback_rate;      // absent: 1; else finite and > 0
  std::optional<double> decibel_adjustment; // absent: 0
  std::optional<bool> include_audio;        // absent: the sound is used
};
VELM_RECORD(TimelineExportItem, field(&TimelineExportItem::type, "type"),
            field(&TimelineExportItem::src, "src"),
            field(&TimelineExportItem::from_seconds, "fromSeconds"),
            field(&TimelineExportItem::duration_seconds, "durationSeconds"),
            field(&TimelineExportItem::start_from_seconds, "startFromSeconds"),
            field(&TimelineExportItem::playback_rate, "playbackRate"),
            field(&TimelineExportItem::decibel_adjustment, "decibelAdjustment"),
            field(&TimelineExportItem::include_audio, "includeAudio"));

// Result of `extract_audio`.
struct AudioPathResult {
  std::string path;
};
VELM_RECORD(AudioPathResult, field(&AudioPathResult::path, "path"));

}  // namespace app_core::ffmpeg_ops

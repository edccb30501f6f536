// Records shaped like the system's own, declared for the tests, the fuzzer
// and the benchmark.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace sample {

// Declares plain structs and two enums, pairing each with a listing that ties members to JSON keys
// or enum values to texts. The records library works from these listings, so records::to_json and
// records::from_json_text need no conversion code in the structs. A modifier on a listed field
// changes one rule for that key: with_default matters when reading, skip_if_none when writing, and
// alias adds a spelling. The exact-text tests depend on the key strings, the field order and the
// member initializers, so a change to one of these may need new expected texts.
enum class ItemKind { Video, Audio };
VELM_ENUM(ItemKind, {ItemKind::Video, "video"}, {ItemKind::Audio, "audio"});

enum class Stage { Analyzing, Extracting, Completed };
// A value is written as its listed text, so Stage::Completed comes out as "completed". A new
// enumerator needs an entry here as well as in the enum.
VELM_ENUM(Stage, {Stage::Analyzing, "analyzing"}, {Stage::Extracting, "extracting"},
          {Stage::Completed, "completed"});

// camelCase, required, optional and defaulted fields.
struct BurnSubtitlesOptions {
  // The initializer only gives a fresh struct a definite value. The key is not marked
  // with_default, so unlike overwrite it has no fallback when input lacks it.
  bool is_audio = false;
  std::optional<bool> is_vertical;
  std::optional<std::string> cover;
  std::optional<int32_t> font_size;
  std::optional<std::string> language;
  std::optional<std::string> video_size;
  std::optional<std::string> font_name;
  std::optional<double> preview_offset_sec;
  bool overwrite = false;
};
// Keys are strings independent of the member names: renaming is_audio leaves the JSON alone, while
// editing "isAudio" changes the format.
VELM_RECORD(BurnSubtitlesOptions, field(&BurnSubtitlesOptions::is_audio, "isAudio"),
            field(&BurnSubtitlesOptions::is_vertical, "isVertical"),
            field(&BurnSubtitlesOptions::cover, "cover"),
            field(&BurnSubtitlesOptions::font_size, "fontSize"),
            field(&BurnSubtitlesOptions::language, "language"),
            field(&BurnSubtitlesOptions::video_size, "videoSize"),
            field(&BurnSubtitlesOptions::font_name, "fontName"),
            field(&BurnSubtitlesOptions::preview_offset_sec, "previewOffsetSec"),
            field(&BurnSubtitlesOptions::overwrite, "overwrite").with_default());

struct TimelineExportItem {
  // Carried in JSON as text, "video" for this initial value, not as the enumerator's number.
  ItemKind type = ItemKind::Video;
  std::string src;
  double from_seconds = 0;
  std::optional<double> playback_rate;
};
VELM_RECORD(TimelineExportItem, field(&TimelineExportItem::type, "type"),
            field(&TimelineExportItem::src, "src"),
            field(&TimelineExportItem::from_seconds, "fromSeconds"),
            field(&TimelineExportItem::playback_rate, "playbackRate"));

// snake_case; defaults stand between required fields.
struct CapsuleWindowConfig {
  std::string capsule_id;
  std::string app_name;
  std::string app_color;
  std::optional<std::string> app_icon;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // Input without this key keeps the 0 set here; app_icon, content_id and file_url stay empty in
  // the same way.
  uint32_t index = 0;
  std::optional<std::string> content_id;
  std::optional<std::string> file_url;
};
VELM_RECORD(CapsuleWindowConfig, field(&CapsuleWindowConfig::capsule_id, "capsule_id"),
            field(&CapsuleWindowConfig::app_name, "app_name"),
            field(&CapsuleWindowConfig::app_color, "app_color"),
            field(&CapsuleWindowConfig::app_icon, "app_icon").with_default(),
            field(&CapsuleWindowConfig::x, "x"), field(&CapsuleWindowConfig::y, "y"),
            field(&CapsuleWindowConfig::width, "width"),
            field(&CapsuleWindowConfig::height, "height"),
            field(&CapsuleWindowConfig::index, "index").with_default(),
            field(&CapsuleWindowConfig::content_id, "content_id").with_default(),
            field(&CapsuleWindowConfig::file_url, "file_url").with_default());

// Every key defaulted from the member initializers; a fixed group of four.
struct RecordingConfig {
  std::string output_dir;
  // These initializers double as the fallback for missing keys, and the writer test expects them
  // literally (true, false, 300, "medium", 30). Changing one alters both what a short input means
  // and that test's text.
  bool record_microphone = true;
  bool record_system_audio = false;
  uint32_t chunk_duration_seconds = 300;
  std::string quality = "medium";
  uint32_t fps = 30;
  // The optional wraps the whole array, so the area is either absent or exactly four numbers: {0,
  // 0.5, 1, 2} is written as [0.0,0.5,1.0,2.0].
  std::optional<std::array<double, 4>> crop_area;
};
VELM_RECORD(RecordingConfig, field(&RecordingConfig::output_dir, "output_dir").with_default(),
            field(&RecordingConfig::record_microphone, "record_microphone").with_default(),
            field(&RecordingConfig::record_system_audio, "record_system_audio").with_default(),
            field(&RecordingConfig::chunk_duration_seconds, "chunk_duration_seconds").with_default(),
            field(&RecordingConfig::quality, "quality").with_default(),
            field(&RecordingConfig::fps, "fps").with_default(),
            field(&RecordingConfig::crop_area, "crop_area").with_default());

// Neither field has a skip rule, so an untouched config is written with both keys null, not as an
// empty object.
struct SlideDetectionConfig {
  std::optional<double> scene_threshold;
  std::optional<uint64_t> max_slides;
};
VELM_RECORD(SlideDetectionConfig, field(&SlideDetectionConfig::scene_threshold, "scene_threshold"),
            field(&SlideDetectionConfig::max_slides, "max_slides").usize());

// A second spelling accepted when reading.
struct CliJobSubtitle {
  std::string text;
  std::optional<double> start_time;
  std::optional<double> end;
};
VELM_RECORD(CliJobSubtitle, field(&CliJobSubtitle::text, "text"),
            field(&CliJobSubtitle::start_time, "start_time").alias("startTime"),
            field(&CliJobSubtitle::end, "end"));

// with_default does not affect writing: a result with only its id set still prints summary through
// needs_auth as null. Leaving such keys out takes skip_if_none, as in AgentMessage.
struct CliJobResult {
  std::string id;
  bool ok = false;
  std::optional<std::string> summary;
  // Absent and empty are different states: no value is written as null, an empty vector as [].
  std::optional<std::vector<CliJobSubtitle>> subtitles;
  std::optional<records::JsonValue> json_body;
  std::optional<std::string> error;
  std::optional<bool> needs_auth;
};
VELM_RECORD(CliJobResult, field(&CliJobResult::id, "id"), field(&CliJobResult::ok, "ok"),
            field(&CliJobResult::summary, "summary").with_default(),
            field(&CliJobResult::subtitles, "subtitles").with_default(),
            field(&CliJobResult::json_body, "json_body").with_default(),
            field(&CliJobResult::error, "error").with_default(),
            field(&CliJobResult::needs_auth, "needs_auth").with_default());

struct LlmCancelArgs {
  std::string request_id;
};
VELM_RECORD(LlmCancelArgs, field(&LlmCancelArgs::request_id, "requestId"));

struct KnownSpeaker {
  std::string name;
  // The type fixes no length, unlike the four numbers of crop_area, so code that pairs two
  // embeddings has to compare their sizes first.
  std::vector<float> embedding;
};
VELM_RECORD(KnownSpeaker, field(&KnownSpeaker::name, "name"),
            field(&KnownSpeaker::embedding, "embedding"));

// Written records: skip rules, nested records, lists, maps, enums, floats.
struct TokenUsage {
  uint64_t input = 0;
  uint64_t output = 0;
};
VELM_RECORD(TokenUsage, field(&TokenUsage::input, "input"), field(&TokenUsage::output, "output"));

struct AgentMessage {
  std::string role;
  std::string content;
  std::optional<std::string> model;
  std::optional<TokenUsage> usage;
  std::optional<records::JsonValue> metadata;
  std::optional<std::string> stop_reason;
  std::vector<std::string> tags;
  // A default-made message would hold an indeterminate stage without this initializer; the
  // bare-message test expects "analyzing".
  Stage stage = Stage::Analyzing;
  // Written with the digits a float needs: 0.1f gives 0.1, where widening it to double first would
  // give 0.10000000149011612.
  float score = 0;
  double progress = 0;
  // std::map sorts its keys, so the output order does not depend on insertion: adding youtube and
  // then bilibili still writes bilibili first.
  std::map<std::string, bool> validated_platforms;
  std::optional<int64_t> offset_ms;
};
// An empty model, usage or metadata vanishes from the output, while an empty stop_reason or
// offset_ms stays as null. Moving skip_if_none between them changes which keys a consumer sees.
VELM_RECORD(AgentMessage, field(&AgentMessage::role, "role"),
            field(&AgentMessage::content, "content"),
            field(&AgentMessage::model, "model").skip_if_none(),
            field(&AgentMessage::usage, "usage").skip_if_none(),
            field(&AgentMessage::metadata, "metadata").skip_if_none(),
            field(&AgentMessage::stop_reason, "stop_reason"),
            field(&AgentMessage::tags, "tags"), field(&AgentMessage::stage, "stage"),
            field(&AgentMessage::score, "score"), field(&AgentMessage::progress, "progress"),
            field(&AgentMessage::validated_platforms, "validatedPlatforms"),
            field(&AgentMessage::offset_ms, "offset_ms"));

// The writer test fills this by position, PetConfig{true, std::nullopt, 3.5}. Swapping x and y
// would still compile but put 3.5 under the other key.
struct PetConfig {
  bool enabled = true;
  std::optional<double> x;
  std::optional<double> y;
};
VELM_RECORD(PetConfig, field(&PetConfig::enabled, "enabled"), field(&PetConfig::x, "x"),
            field(&PetConfig::y, "y"));

struct Empty {};
// A listing without fields still makes the type known to the library; it is written as {} in both
// the compact and the pretty form.
VELM_RECORD(Empty);

// The benchmark's transcript.
struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
  // With no skip rule, an unknown speaker is written as null, whereas ChatMessage leaves out its
  // empty model.
  std::optional<std::string> speaker;
};
VELM_RECORD(Segment, field(&Segment::start, "start"), field(&Segment::end, "end"),
            field(&Segment::text, "text"), field(&Segment::speaker, "speaker"));

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> model;
  uint64_t created_at = 0;
};
VELM_RECORD(ChatMessage, field(&ChatMessage::role, "role"), field(&ChatMessage::content, "content"),
            field(&ChatMessage::model, "model").skip_if_none(),
            field(&ChatMessage::created_at, "createdAt"));

// Holds its segments and messages by value, so copying a transcript copies both lists with their
// strings.
struct TranscriptResult {
  std::string language;
  double duration = 0;
  std::vector<Segment> segments;
  std::vector<ChatMessage> messages;
};
VELM_RECORD(TranscriptResult, field(&TranscriptResult::language, "language"),
            field(&TranscriptResult::duration, "duration"),
            field(&TranscriptResult::segments, "segments"),
            field(&TranscriptResult::messages, "messages"));

}  // namespace sample

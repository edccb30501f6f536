// A media file as its streams: where its picture and its sound begin and
// end, read once, from the file's own packets (or an MP4's own index), and
// what a road asks of each stream of its result.
//
// The judge of a written file works on this form. A source is read into
// it before the work; the road says what it does to the source's streams
// (keeps them whole, cuts a range, changes the tempo, joins several
// sources); the result is read into the same form after the work and held
// stream by stream to that. A container's own length is not used to judge:
// an MP4 with a leading empty edit states more than its content, Matroska
// and WebM state no stream length (a streamed WebM states none at all), an
// AVI states its sound longer than its packets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

namespace app_core::ffmpeg {

// One stream on its file's time line, in seconds: its first packet's time
// and where its last packet ends, the edit list applied.
struct StreamSpan {
  double start = 0;
  double end = 0;
  // FFprobe's name of its codec ("aac", "opus", "h264"); empty when unknown.
  std::string codec;
  // A sound's sample rate (48000); 0 when unknown or a picture.
  int sample_rate = 0;
  double length() const { return end - start; }
};

struct MediaStreams {
  // The first picture stream that is not a cover (an MP3's or M4A's
  // attached picture), and the first sound stream.
  std::optional<StreamSpan> picture;
  std::optional<StreamSpan> sound;
  bool cover = false;
  // The container's own length (FFprobe's duration, an MP4's header), when
  // it states one: only reported, never judged.
  std::optional<double> stated_length;
  // Where a result read from a point on stopped short: a stream with no
  // packet after `read_from` ends before it (its span then ends there).
  std::optional<double> read_from;
  bool picture_before_read = false, sound_before_read = false;
  // All the file indexes is on disk (an MP4's every chunk and fragment;
  // other containers: true, their packets tell); else why not.
  bool whole = true;
  std::string cut;

  // The earliest start and the latest end over its streams; 0 when it has none.
  double start() const;
  double end() const;
  double span() const { return end() - start(); }
  bool has_media() const { return picture || sound; }
};

// Reads `file` into its streams: an MP4 (and M4A, MOV) from its boxes
// without a program when its index is whole and readable here; anything
// else, or an MP4 that is cut, by one FFprobe run over its streams and the
// packets from its last seek point to its end (the whole file when it
// cannot seek: a streamed WebM, a live MKV), and a second run over one
// stream's packets only when that stream ends before the last seek point
// and its length is stated nowhere else. `packets_from` (seconds on the
// file's time line): read packets from there instead, for a result whose
// expected ends are known.
// Errors: FFprobe's runner's words as they are ("Failed to execute
// FFprobe: ...", "FFprobe error: ..."), "the file is cut: it has no index",
// "the file has no picture or sound stream" (a source's words: the judge of
// a result says "the written file").
inline constexpr std::string_view kNoMediaStreams = "the file has no picture or sound stream";
runtime::Result<MediaStreams> read_media_streams(const ToolContext& ctx, const std::filesystem::path& file,
                                                 std::optional<double> packets_from = std::nullopt);

// What a road asks of one stream of its result: a stream from `start` to
// `end` on the result's time line (its earliest stream at 0), held by its
// length, which may come out up to `shorter` seconds less or `longer` more.
struct StreamAsk {
  double start = 0;
  double end = 0;
  double shorter = 0;
  double longer = 0;
  double length() const { return end - start; }
};

// How much a road's result may differ from what it asks of each stream:
// `fixed` seconds and `share` of the length (0.02 is 2 %), either way.
struct Slack {
  double fixed = 0.3;
  double share = 0.02;
};

// What a road asks of its result, stream by stream. A stream left unset is
// not asked for (a result may still hold it); an asked one must be there
// and as long as asked. `known` false: nothing could be known before the
// work (a source FFprobe cannot read), and the result is held to its own
// index and, when given, to FFmpeg's final progress (`reported`).
struct ExpectedStreams {
  std::optional<StreamAsk> picture;
  std::optional<StreamAsk> sound;
  bool known = true;
  std::optional<double> reported;

  // The span asked: from the earliest asked start to the latest asked end.
  double end() const;
  double start() const;
  bool any() const { return picture || sound; }
  // Everything a bit longer: a road that holds its last picture (one frame
  // a second holds the last for up to two more seconds).
  ExpectedStreams picture_longer_by(double seconds) const;
};

// Which streams of its source a road keeps.
struct Keep {
  bool picture = true;
  bool sound = true;
};

// The source's kept streams whole, at `tempo` (2: twice as fast).
ExpectedStreams expect_whole(const MediaStreams& source, Keep keep, Slack slack, double tempo = 1.0);
// The range [from, to) of the source (seconds from its start, as FFmpeg's
// "-ss" counts them; `to` past the end ends with the source), each kept
// stream as far as it lies in the range: a picture is asked wherever the
// source's range has one.
ExpectedStreams expect_range(const MediaStreams& source, double from, double to, Keep keep, Slack slack);
// Parts joined end to end, each starting where the one before ended (its
// longest stream): each stream from the first part that has it to the last.
ExpectedStreams expect_joined(const std::vector<ExpectedStreams>& parts, Slack slack);
// Nothing known before the work: held to the result's own index and to
// FFmpeg's final progress when it gave one.
ExpectedStreams expect_unknown(std::optional<double> reported = std::nullopt);

// Whether `result` (read from a written file) holds what `asked` asks:
// its index whole, each asked stream there and as long as asked, and the
// whole no shorter than FFmpeg said it wrote. Errors (before any road's own
// prefix): "the written file is cut: <why>", "the written file has no
// picture", "the written file has no sound", "the written file's picture
// lasts 3.08 s, not the 8.00 s asked", "the written file's sound ends
// before 2.00 s, not at the 8.00 s asked", "the written file ends at
// 4.57 s, before the 11.43 s FFmpeg wrote".
runtime::Result<void> judge_streams(const MediaStreams& result, const ExpectedStreams& asked);

// Where a result's packets need reading from to judge it: a few seconds
// before the earliest asked end, so that a stream ending there is seen.
std::optional<double> packets_needed_from(const ExpectedStreams& asked);

}  // namespace app_core::ffmpeg

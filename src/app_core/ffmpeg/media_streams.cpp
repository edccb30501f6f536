/*
 * Turns a media file into the spans of its first picture and first sound stream, and holds a
 * written result to the spans that were asked. read_media_streams takes the spans from an MP4's
 * boxes when these suffice, and otherwise goes through probe_streams to FFprobe's packet lines.
 * The expect functions build the asked streams from spans read off the sources.
 * packets_needed_from turns that into the point where reading the result may begin, and
 * judge_streams compares the two, one stream at a time. The read position travels along in the
 * result, because a stream with no packet after it can only be judged against that position.
 */
#include "app_core/ffmpeg/media_streams.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/mp4_file.h"
#include "app_core/ffmpeg/text.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";
// Less than this of a stream in a range is no stream there (a frame at 10
// pictures a second, two sound frames).
constexpr double kLeast = 0.05;
// How far before the earliest asked end a result's packets are read: past
// the seek point before it, and a start offset (an MPEG-TS starts at 1.4 s).
constexpr double kReadBefore = 5.0;

std::string seconds_text(double secs) { return fmt::format("{:.2f} s", secs); }

// FFprobe's "key=value|key=value" fields of one line of its compact form;
// the value of `key`, or none.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  while (!line.empty()) {
    const auto bar = line.find('|');
    std::string_view item = line.substr(0, bar);
    // The '=' must follow the key at once, so asking for "duration" does not match
    // "duration_time=0.04". The size test comes first because it keeps item[key.size()] inside the
    // item, and it passes over a bare word such as the leading "packet".
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=') return item.substr(key.size() + 1);
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return std::nullopt;
}

// A missing field, a value parse_float rejects, and an infinity or NaN all come back as none, so
// the minimums and maximums taken later work on finite seconds only.
std::optional<double> number(std::string_view line, std::string_view key) {
  auto value = field(line, key);
  if (!value) return std::nullopt;
  auto parsed = parse_float(*value);
  return parsed && std::isfinite(*parsed) ? parsed : std::nullopt;
}

// What one FFprobe run read of a file's streams and packets.
struct Probed {
  struct Stream {
    std::string type;
    std::string codec;
    int sample_rate = 0;
    bool cover = false;
    std::optional<double> start;
    std::optional<double> first, end;  // over the packets read
  };
  std::map<std::string, Stream> streams;  // by index
  // The indexes as FFprobe listed them. The map sorts its keys as text, with "10" before "2", so
  // walking it could pick the wrong stream as the first.
  std::vector<std::string> order;
  std::optional<double> duration, start;
};

// Widens the stream's packet span by one packet. Packets come in decode order, so times may step
// back: after one at 2.00 lasting 0.04, one at 1.92 leaves the end at 2.04. The decode time stands
// in where there is no presentation time, and a packet with neither is passed over.
void read_packet(std::string_view line, Probed::Stream& stream) {
  const auto at = number(line, "pts_time") ? number(line, "pts_time") : number(line, "dts_time");
  if (!at) return;
  const double end = *at + number(line, "duration_time").value_or(0.0);
  stream.first = std::min(stream.first.value_or(*at), *at);
  stream.end = std::max(stream.end.value_or(end), end);
}

// Runs FFprobe once and sorts its lines into streams and packets. Without `from` only the file's
// tail is read, so `first` is then the first packet of that tail and not of the stream.
runtime::Result<Probed> probe(const ToolContext& ctx, const fs::path& file, std::optional<double> from) {
  std::vector<std::string> args = {"-v", "error"};
  // A position past the end lands on the last seek point the file knows;
  // a file that cannot seek is read whole.
  if (from) args.insert(args.end(), {"-read_intervals", fmt::format("{:.3f}%", std::max(0.0, *from))});
  else args.insert(args.end(), {"-read_intervals", "99999999%"});
  args.insert(args.end(), {"-show_entries",
                           "format=start_time,duration:stream=index,codec_type,codec_name,sample_rate,start_time:stream_disposition=attached_pic:"
                           "packet=stream_index,pts_time,dts_time,duration_time",
                           "-of", "compact", local_input_arg(file.string())});
  auto out = run_ffprobe_sync(ctx, std::move(args));
  if (!out) return runtime::Err(out.error());
  Probed probed;
  // FFprobe may write more lines (a warning it could not silence): the
  // values are those of the lines that name them.
  each_line(*out, [&](std::string_view line) {
    line = text::utf8::trim(line);
    if (line.starts_with("format|")) {
      probed.duration = number(line, "duration");
      probed.start = number(line, "start_time");
    } else if (line.starts_with("stream|")) {
      const std::string index(field(line, "index").value_or(""));
      auto& stream = probed.streams[index];
      // A packet line may have created this entry before its stream line came, so an empty type,
      // not a missing entry, marks the index as new to the order.
      if (stream.type.empty()) probed.order.push_back(index);
      stream.type = std::string(field(line, "codec_type").value_or(""));
      stream.codec = std::string(field(line, "codec_name").value_or(""));
      stream.sample_rate = static_cast<int>(number(line, "sample_rate").value_or(0.0));
      stream.cover = field(line, "disposition:attached_pic") == "1";
      stream.start = number(line, "start_time");
    } else if (line.starts_with("packet|")) {
      // Packets are filed under their index whether or not its stream line has come yet. An index
      // that never gets a stream line stays out of `order`, and probe_streams does not look at it.
      read_packet(line, probed.streams[std::string(field(line, "stream_index").value_or(""))]);
    }
  });
  return probed;
}

// Every packet of one stream: for a stream that ends before the last seek
// point, whose end the packets read from there do not show.
std::optional<double> stream_end_from_all_packets(const ToolContext& ctx, const fs::path& file,
                                                  const std::string& index) {
  // Reads one stream from beginning to end, which can take long on a big file, so probe_streams
  // calls it only for a stream it will keep. A failed run and a stream without packets both give
  // none, and the caller then drops that stream.
  auto out = run_ffprobe_sync(ctx, {"-v", "error", "-select_streams", index, "-show_entries",
                                    "packet=stream_index,pts_time,dts_time,duration_time", "-of", "compact",
                                    local_input_arg(file.string())});
  if (!out) return std::nullopt;
  Probed::Stream stream{};
  each_line(*out, [&](std::string_view line) {
    line = text::utf8::trim(line);
    if (line.starts_with("packet|")) read_packet(line, stream);
  });
  if (!stream.end) return std::nullopt;
  return *stream.end;
}

runtime::Result<MediaStreams> probe_streams(const ToolContext& ctx, const fs::path& file,
                                            std::optional<double> from) {
  auto probed = probe(ctx, file, from);
  if (!probed) return runtime::Err(probed.error());
  MediaStreams media;
  media.stated_length = probed->duration;
  media.read_from = from;
  for (const auto& index : probed->order) {
    const auto& stream = probed->streams[index];
    const bool picture = stream.type == "video" && !stream.cover;
    if (stream.type == "video" && stream.cover) media.cover = true;
    // Goes on only for a stream that fills a slot still empty: the first picture that is no cover,
    // or the first sound. A second sound track stops here, before it could cost another FFprobe
    // run.
    if (!(picture && !media.picture) && !(stream.type == "audio" && !media.sound)) continue;
    StreamSpan span;
    span.codec = stream.codec;
    if (stream.type == "audio") span.sample_rate = stream.sample_rate;
    // The stated start goes first, because after a seek the first packet read may lie far behind
    // the stream's real start.
    span.start = stream.start.value_or(stream.first.value_or(0.0));
    bool before_read = false;
    if (stream.end) {
      span.end = *stream.end;
    } else if (from) {
      before_read = true;  // no packet from `from` on
      // The real end is unknown here, only that it lies before `from`. The span is closed at that
      // point, and the flag tells judge_streams to treat it as an upper bound.
      span.end = std::max(span.start, *from);
    } else if (auto end = stream_end_from_all_packets(ctx, file, index)) {
      span.end = *end;
    } else {
      continue;  // a stream without a packet: nothing of it plays
    }
    // Keeps the length from going negative when the stated start lies after the last packet's end.
    span.end = std::max(span.end, span.start);
    if (picture) {
      media.picture = span;
      media.picture_before_read = before_read;
    } else {
      media.sound = span;
      media.sound_before_read = before_read;
    }
  }
  return media;
}

// With the default slack, a length of 8 s may differ by 0.3 + 0.02 * 8 = 0.46 s. The absolute
// value keeps a negative length from shrinking the allowance.
double ask_slack(const Slack& slack, double length) { return slack.fixed + slack.share * std::fabs(length); }

StreamAsk ask(double start, double end, const Slack& slack) {
  return StreamAsk{start, end, ask_slack(slack, end - start), ask_slack(slack, end - start)};
}

// Moves every asked stream so that the earliest starts at 0.
ExpectedStreams from_zero(ExpectedStreams e) {
  // Taken before the loop, since start() reads the very fields the loop moves. Both streams shift
  // by the same amount, so a sound that begins 0.5 s after its picture still does.
  const double zero = e.start();
  for (auto* s : {&e.picture, &e.sound})
    if (*s) {
      (*s)->start -= zero;
      (*s)->end -= zero;
    }
  return e;
}

}  // namespace

double MediaStreams::start() const {
  if (picture && sound) return std::min(picture->start, sound->start);
  return picture ? picture->start : sound ? sound->start : 0.0;
}

double MediaStreams::end() const {
  if (picture && sound) return std::max(picture->end, sound->end);
  return picture ? picture->end : sound ? sound->end : 0.0;
}

runtime::Result<MediaStreams> read_media_streams(const ToolContext& ctx, const fs::path& file,
                                                 std::optional<double> packets_from) {
  MediaStreams media;
  std::optional<Mp4File> mp4;
  if (looks_like_mp4(file)) {
    mp4 = read_mp4_file(file);
    // A whole MP4 whose index was too large to read has no times here, so it goes on to FFprobe
    // like any other container.
    if (mp4->whole && mp4->index_read && (mp4->picture_end || mp4->sound_end)) {
      // read_mp4_file sets a kind's start and end together, so testing the end alone allows
      // reading the start.
      if (mp4->picture_end) media.picture = StreamSpan{*mp4->picture_start, *mp4->picture_end, mp4->picture_codec};
      if (mp4->sound_end)
        media.sound = StreamSpan{*mp4->sound_start, *mp4->sound_end, mp4->sound_codec, mp4->sound_rate};
      media.stated_length = mp4->movie_length;
      return media;
    }
  }
  // An MP4 without its index holds nothing a player can find.
  if (mp4 && mp4->cut == "it has no index") return runtime::Err("the file is cut: " + mp4->cut);
  // An MP4 whose index names data that is not there: every packet is read,
  // a seek could land past the cut.
  const bool cut_mp4 = mp4 && !mp4->whole;
  // The explicit 0.0 matters: an empty position would make probe read only the tail.
  auto probed = probe_streams(ctx, file, cut_mp4 ? std::optional<double>(0.0) : packets_from);
  if (!probed) return probed;
  if (cut_mp4) {
    // Reading began at 0, so there is no stretch before it that went unseen. With the flags
    // cleared, a stream without packets is judged by its own length and not by the read position.
    probed->read_from.reset();
    probed->picture_before_read = probed->sound_before_read = false;
    probed->whole = false;
    probed->cut = mp4->cut;
  }
  if (!probed->has_media()) {
    logging::warn(kTarget, "{} has no picture or sound stream", file.string());
    return runtime::Err(std::string(kNoMediaStreams));
  }
  return probed;
}

double ExpectedStreams::start() const {
  if (picture && sound) return std::min(picture->start, sound->start);
  return picture ? picture->start : sound ? sound->start : 0.0;
}

double ExpectedStreams::end() const {
  if (picture && sound) return std::max(picture->end, sound->end);
  return picture ? picture->end : sound ? sound->end : 0.0;
}

ExpectedStreams ExpectedStreams::picture_longer_by(double seconds) const {
  ExpectedStreams e = *this;
  if (e.picture) e.picture->longer += seconds;
  return e;
}

ExpectedStreams expect_whole(const MediaStreams& source, Keep keep, Slack slack, double tempo) {
  // Written as a negated comparison so that NaN is caught along with zero and negative values; all
  // of them, and infinity, count as normal speed.
  if (!(tempo > 0) || !std::isfinite(tempo)) tempo = 1.0;
  ExpectedStreams e;
  if (keep.picture && source.picture)
    e.picture = ask(source.picture->start / tempo, source.picture->end / tempo, slack);
  if (keep.sound && source.sound) e.sound = ask(source.sound->start / tempo, source.sound->end / tempo, slack);
  return from_zero(e);
}

ExpectedStreams expect_range(const MediaStreams& source, double from, double to, Keep keep, Slack slack) {
  // FFmpeg's "-ss" counts from the file's start, its earliest stream.
  const double zero = source.start();
  ExpectedStreams e;
  auto part = [&](const std::optional<StreamSpan>& span) -> std::optional<StreamAsk> {
    if (!span) return std::nullopt;
    // Example: a picture from 1.4 to 11.4 s in a file starting at 1.4, range 3 to 8. a is max(0,
    // 3) = 3 and b is min(10, 8) = 8, so 0 to 5 s is asked. A sound starting at 5.4 s gives a = 4
    // and is asked from 1 to 5.
    const double a = std::max(span->start - zero, from), b = std::min(span->end - zero, to);
    // Also catches a stream wholly outside the range, where b - a is negative.
    if (b - a < kLeast) return std::nullopt;
    return ask(a - from, b - from, slack);
  };
  if (keep.picture) e.picture = part(source.picture);
  if (keep.sound) e.sound = part(source.sound);
  return from_zero(e);
}

ExpectedStreams expect_joined(const std::vector<ExpectedStreams>& parts, Slack slack) {
  ExpectedStreams joined;
  double offset = 0;
  for (const auto& part : parts) {
    // One part of unknown length leaves the position of all that follows unknown, so the whole
    // join becomes unknown.
    if (!part.known) return expect_unknown();
    auto add = [&](std::optional<StreamAsk>& into, const std::optional<StreamAsk>& piece) {
      if (!piece) return;
      // The join's fixed slack enters once, and each piece then adds its own. The end set here is
      // replaced just below, and again by each later piece, so a gap in between counts as part of
      // the length.
      if (!into) into = StreamAsk{offset + piece->start, offset + piece->end, slack.fixed, slack.fixed};
      into->end = offset + piece->end;
      into->shorter += piece->shorter;
      into->longer += piece->longer;
    };
    add(joined.picture, part.picture);
    add(joined.sound, part.sound);
    // Moves on by the part's longest stream, after both were placed. With parts of 5 s and 3 s, a
    // sound found only in the second is asked from 5 to 8.
    offset += part.end();
  }
  return joined;
}

ExpectedStreams expect_unknown(std::optional<double> reported) {
  ExpectedStreams e;
  e.known = false;
  e.reported = reported;
  return e;
}

std::optional<double> packets_needed_from(const ExpectedStreams& asked) {
  if (!asked.known || !asked.any()) return std::nullopt;
  // Starts at the latest asked end and goes down to the lowest end still accepted. One stream of
  // 60 s with 1.5 s of allowed shortfall gives 58.5, and reading starts at 53.5.
  double earliest = asked.end();
  for (const auto* s : {&asked.picture, &asked.sound})
    if (*s) earliest = std::min(earliest, (*s)->end - (*s)->shorter);
  return std::max(0.0, earliest - kReadBefore);
}

runtime::Result<void> judge_streams(const MediaStreams& result, const ExpectedStreams& asked) {
  if (!result.whole) return runtime::Err("the written file is cut: " + result.cut);
  if (!result.has_media()) return runtime::Err(std::string("the written file has no picture or sound"));
  const double zero = result.start();
  struct Each {
    const char* name;
    const std::optional<StreamAsk>& ask;
    const std::optional<StreamSpan>& got;
    bool before_read;
  };
  // Picture goes before sound, and the first failure is the one returned. The entries hold
  // references into `asked` and `result`, so nothing is copied.
  for (const Each& each : {Each{"picture", asked.picture, result.picture, result.picture_before_read},
                           Each{"sound", asked.sound, result.sound, result.sound_before_read}}) {
    if (!each.ask) continue;
    if (!each.got) return runtime::Err(fmt::format("the written file has no {}", each.name));
    const double want = each.ask->length();
    if (each.before_read) {
      // read_from is set whenever this flag is: probe_streams raises the flag only with a
      // position, and read_media_streams clears the two together. The stream ends no later than
      // `by`, so it fails if even that is too short.
      const double by = *result.read_from - zero;
      if (by < want - each.ask->shorter)
        return runtime::Err(fmt::format("the written file's {} ends before {}, not at the {} asked", each.name,
                                        seconds_text(by), seconds_text(want)));
      continue;
    }
    const double got = each.got->length();
    // Lengths are compared, not positions, so a stream that is merely shifted passes. At the
    // default slack, 8 s asked accepts 7.54 to 8.46 s.
    if (got < want - each.ask->shorter || got > want + each.ask->longer)
      return runtime::Err(fmt::format("the written file's {} lasts {}, not the {} asked", each.name,
                                      seconds_text(got), seconds_text(want)));
  }
  if (asked.reported && *asked.reported > 0) {
    // FFmpeg counts from 0 on the output's time line; a stream that starts
    // late starts late there too.
    const double reached = std::max(result.end(), result.end() - zero);
    // Only falling short fails. For 11.43 s reported, the margin is 0.3 + 0.23 s, so an end before
    // about 10.90 s is refused.
    if (reached < *asked.reported - (0.3 + 0.02 * *asked.reported))
      return runtime::Err("the written file ends at " + seconds_text(reached) + ", before the " +
                          seconds_text(*asked.reported) + " FFmpeg wrote");
  }
  return {};
}

}  // namespace app_core::ffmpeg

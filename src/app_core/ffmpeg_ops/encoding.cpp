#include "app_core/ffmpeg_ops/encoding.h"
#include "app_core/command_utils.h"
#include "app_core/command_utils_paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>

#include "app_context/siphash.h"
#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/encoder.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg_ops/clip_helpers.h"
#include "app_core/ffprobe_ops/commands.h"
#include "app_core/ffmpeg_ops/input_paths.h"
#include "app_core/ffmpeg_ops/editing_common.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "app_core/ffmpeg_ops/subtitle_fonts.h"
#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/local_fs.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "platform/created_files.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg_ops";
constexpr const char* kSoftware = "libx264";
constexpr std::string_view kNoPictureForAudio =
    "Cannot burn subtitles into audio without a picture: give a cover image (cover)";
constexpr std::string_view kNoPictureInVideo = "Cannot burn subtitles: the file has no picture";



using Body = std::function<runtime::Result<std::string>(std::optional<std::string> forced_encoder)>;

// The first run with the encoder the tool runtime picks; one more with
// libx264 when its error names the hardware encoder.
runtime::Result<std::string> run_with_encoder_fallback(std::string_view operation, const Body& body) {
  logging::info(kTarget, "Attempting operation {} with detected encoder", operation);
  // A body that breaks instead of answering ends the call: it is no encoder
  // failure, whatever its text says. `broke` stays set when the body throws.
  bool broke = false;
  auto first = command_utils::run_guarded<std::string>("", [&]() -> runtime::Result<std::string> {
    broke = true;
    auto answer = body(std::nullopt);
    broke = false;
    return answer;
  });
  if (first || broke || !is_encoder_failure(first.error())) return first;
  logging::info(kTarget, "Encoder error: {}, falling back to software encoder", first.error());
  logging::info(kTarget, "Falling back to software encoder libx264");
  return command_utils::run_guarded<std::string>("", [&] { return body(std::string(kSoftware)); });
}

// What a compressed file of `source` holds: each of its streams at the
// asked speed. With "-r 1" (everything but `only_compress`) FFmpeg 5.1 puts
// a picture at each whole second and holds the last one for two more: the
// picture lasts up to two seconds longer than its source's (10 s give 12,
// 2.5 s give 4, 10 s at speed 2 give 7).
ffmpeg::ExpectedStreams compressed_streams(const ffmpeg::MediaStreams& source, double speed, bool only_compress) {
  auto e = ffmpeg::expect_whole(source, {}, {0.5, 0.02}, speed > 1.0 ? speed : 1.0);
  return only_compress ? e : e.picture_longer_by(2.0);
}

// Whether a sound of `codec` (FFprobe's name) goes into the container of
// `output` as it is. MP4 and MOV hold a few codecs only (a WebM's Opus
// cannot go into a MOV); Matroska and an unknown codec are left to FFmpeg.
bool sound_copies_into(const fs::path& output, const std::string& codec) {
  std::string ext = output.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kMp4[] = {"aac", "mp3", "alac", "ac3", "eac3", "opus", "flac"};
  static constexpr std::string_view kMov[] = {"aac", "mp3", "alac", "ac3", "eac3", "pcm_s16le", "pcm_s24le"};
  auto holds = [&](const auto& list) { return std::find(std::begin(list), std::end(list), codec) != std::end(list); };
  if (codec.empty()) return true;
  if (ext == ".mp4" || ext == ".m4v") return holds(kMp4);
  if (ext == ".mov") return holds(kMov);
  return true;
}

// The sound arguments of a road that keeps its source's sound as it is:
// a copy where the container holds it, AAC otherwise.
std::vector<std::string> kept_sound_args(const fs::path& output, const runtime::Result<ffmpeg::MediaStreams>& source) {
  const std::string codec = source && source->sound ? source->sound->codec : std::string();
  if (sound_copies_into(output, codec)) return {"-c:a", "copy"};
  logging::info(kTarget, "{} cannot hold a {} sound as it is: encoding AAC", output.filename().string(), codec);
  return {"-c:a", "aac", "-b:a", "192k"};
}

// ---- subtitle burning ----


// The folder of `output` is there, but nothing can be written in it (a
// read-only folder, another user's, a full disk): where, and the system's
// words.
std::string cannot_write_text(const fs::path& output, const std::string& why) {
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  return "无法在输出目录中写入文件 " + logging::quoted(folder.string()) + ": " + why;
}

// The quality settings of a burn for each encoder.
void burn_quality_args(const std::string& encoder, std::vector<std::string>& args) {
  if (encoder == "libx264") {
    args.insert(args.end(), {"-preset", "medium", "-crf", "18"});
  } else if (encoder == "h264_qsv") {
    args.insert(args.end(), {"-preset", "medium", "-global_quality", "20"});
  } else if (encoder == "h264_amf") {
    args.insert(args.end(), {"-quality", "quality", "-rc", "cqp", "-qp_i", "18", "-qp_p", "20"});
  }
}

// "<folder>/<stem>.srt" beside "<folder>/<stem>.ass": only the file name's
// extension changes.
fs::path srt_companion(const fs::path& ass) {
  fs::path out = ass;
  return out.replace_extension(".srt");
}

// The SRT form of an ASS subtitle beside it, unless a file of that name is
// already there (it may be the user's own).
void write_srt_companion(const ToolContext& ctx, const std::string& subtitle_path) {
  fs::path companion = srt_companion(subtitle_path);
  if (detail::entry_exists(companion)) {
    logging::info(kTarget, "SRT字幕已存在，保留原文件: {}", companion.string());
    return;
  }
  logging::info(kTarget, "生成SRT格式字幕: {} -> {}", subtitle_path, companion.string());
  auto partial = PartialOutput::beside(companion);
  if (!partial) {
    logging::error(kTarget, "执行FFmpeg生成SRT字幕失败: {}", partial.error());
    return;
  }
  auto run = ffmpeg::run_ffmpeg_sidecar(ctx, {"-y", "-i", ffmpeg::format_path_for_ffmpeg(subtitle_path),
                                              ffmpeg::output_arg_for_ffmpeg(partial->path())},
                                        60);
  if (!run) {
    logging::error(kTarget, "执行FFmpeg生成SRT字幕失败: {}", run.error());
  } else if (!run->success) {
    logging::error(kTarget, "生成SRT字幕失败: {}", run->stderr);
  } else if (partial->commit(/*replace=*/false)) {
    logging::info(kTarget, "成功生成SRT字幕: {}", companion.string());
  }
}

// A file named as an SRT ("x.srt", "X.SRT").
bool is_srt_name(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".srt";
}

// Writes the normalised form of the SRT at `from` to `to` and gives the
// path to burn: `to`, or `from` itself for a UTF-16 file (FFmpeg reads its
// mark and converts it; the byte rewrite here would break it).
runtime::Result<std::string> write_normalised_srt(const std::string& from, const fs::path& to) {
  constexpr std::uint64_t kMaxSubtitleBytes = 64u << 20;
  auto text = file_ops::read_whole_file(from, kMaxSubtitleBytes);
  if (!text) return runtime::Err(text.error());
  if (text->starts_with("\xFF\xFE") || text->starts_with("\xFE\xFF")) return from;
  if (auto w = write_whole_file(to, normalised_srt_text(*text)); !w) return runtime::Err(w.error());
  return to.string();
}

runtime::Result<std::string> burn_body(const shell::App& app, const ToolContext& ctx, const std::string& video_path,
                                       const std::string& subtitle_path, const std::string& output_path,
                                       const BurnSubtitlesOptions& options, std::optional<std::string> forced) {
  if (auto ok = check_file_accessible(video_path); !ok) return runtime::Err("视频文件检查失败: " + ok.error());
  if (auto ok = check_file_accessible(subtitle_path); !ok) return runtime::Err("字幕文件检查失败: " + ok.error());
  // Subtitles are drawn into a picture: sound without a cover has none, and
  // FFmpeg would drop the filter and write the sound alone.
  // The source is read once: whether it has a picture, what sound it
  // holds, and what its result is held to.
  const bool cover = options.is_audio && options.cover;
  const auto source = detail::source_streams(ctx, video_path);
  if (!cover && !(source && (source->picture || source->cover)))
    return runtime::Err(options.is_audio ? std::string(kNoPictureForAudio) : std::string(kNoPictureInVideo));
  // A relative output lies beside the video.
  auto resolved = ffmpeg::resolve_output_path(output_path, fs::path(video_path).parent_path());
  if (!resolved) return runtime::Err(resolved.error());
  const fs::path output = *resolved;
  if (detail::entry_exists(output) && !options.overwrite) {
    logging::info(kTarget, "Video with burned subtitles already exists at: {}, skipping burning", output.string());
    return output.string();
  }
  if (auto made = make_output_folder(output, ResultOwner::User); !made)
    return runtime::Err("无法创建输出目录: " + made.error());

  const bool is_ass = subtitle_path.size() >= 4 && subtitle_path.compare(subtitle_path.size() - 4, 4, ".ass") == 0;
  if (is_ass) write_srt_companion(ctx, subtitle_path);

  std::string encoder = forced ? *forced : ffmpeg::select_h264_encoder(ctx);
  logging::info(kTarget, "Selected video encoder for subtitle burning: {}", encoder);
  SubtitleFont font = resolve_subtitle_font(options);
  auto location = resolve_fonts_dir(app, font, {}, /*log_search=*/true);
  if (!location) return runtime::Err(location.error());
  const std::string fonts_dir = location->file.parent_path().string();
  if (!detail::entry_exists(location->file)) {
    logging::error(kTarget, "Font file does not exist at path: {}", location->file.string());
    return runtime::Err("Font file not found: " + font.file);
  }
  logging::info(kTarget, "Using font: {} at path: {}, in directory: {}", location->family, location->file.string(),
                fonts_dir);

  // The burn's private folder beside the output: FFmpeg writes there, and
  // a normalised subtitle copy lies there; it goes when the burn ends.
  auto partial = PartialOutput::beside(output, ".mp4");
  if (!partial) return runtime::Err(cannot_write_text(output, partial.error()));
  // The processed ASS copy is ours; it goes when the burn ends.
  std::optional<std::string> processed;
  struct RemoveOnExit {
    std::optional<std::string>& path;
    ~RemoveOnExit() {
      if (path) ::unlink(path->c_str());
    }
  } remove_processed{processed};
  std::string filter;
  if (is_ass) {
    auto copy = preprocess_ass_file(subtitle_path, location->family);
    if (!copy) return runtime::Err(copy.error());
    processed = *copy;
    filter = "ass=filename=" + escape_filter_option(*copy) + ":fontsdir=" + escape_filter_option(fonts_dir);
  } else {
    // An SRT is burned from a normalised copy in the burn's own folder
    // (FFmpeg's reader refuses cues without their numbers).
    std::string burned = subtitle_path;
    if (is_srt_name(subtitle_path)) {
      auto copy = write_normalised_srt(subtitle_path, partial->path().parent_path() / "subtitles.srt");
      if (!copy) return runtime::Err("字幕文件检查失败: " + copy.error());
      burned = *copy;
    }
    std::string style = "FontName=" + location->family + ",FontSize=" +
                        std::to_string(options.font_size.value_or(kDefaultBurnFontSize)) +
                        ",FontFile=" + location->file.string();
    filter = "subtitles=filename=" + escape_filter_option(burned) +
             ":fontsdir=" + escape_filter_option(fonts_dir) + ":force_style=" + escape_filter_option(style);
  }
  std::string vf = escape_filter_in_graph(filter);
  if (auto size = size_filter(options.video_size)) {
    if (options.is_audio) {
      logging::info(kTarget, "为音频+封面添加视频尺寸处理滤镜: {}", *size);
    } else {
      logging::info(kTarget, "添加视频尺寸处理滤镜: {}", *size);
    }
    vf = *size + "," + vf;
  }

  std::vector<std::string> args = {"-i", ffmpeg::format_path_for_ffmpeg(video_path)};
  if (cover) args.insert(args.end(), {"-loop", "1", "-framerate", "2", "-i", ffmpeg::format_path_for_ffmpeg(*options.cover)});
  args.insert(args.end(), {"-vf", vf});
  if (options.is_audio) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  } else {
    auto sound = kept_sound_args(output, source);
    args.insert(args.end(), sound.begin(), sound.end());
  }
  args.insert(args.end(), {"-c:v", encoder});
  burn_quality_args(encoder, args);
  // The burned file holds its source's streams as they are: the picture
  // with its subtitles drawn, the sound copied. Over a cover, the picture
  // lasts as long as the sound.
  const bool source_known = source && source->span() > 0;
  const std::optional<double> source_secs = source_known ? std::optional<double>(source->span()) : std::nullopt;
  const auto expected = detail::expected_from(source, [&](const ffmpeg::MediaStreams& streams) {
    auto e = ffmpeg::expect_whole(streams, {}, {0.5, 0.02});
    if (cover && e.sound) e.picture = e.sound;
    return e;
  });
  // The looped cover never ends by itself: the output ends with the audio
  // (its length from FFprobe; "-shortest" alone lets the picture run on).
  if (cover) {
    if (source_known) {
      args.insert(args.end(), {"-t", shortest_text(*source_secs)});
    } else {
      args.push_back("-shortest");
    }
  }
  args.insert(args.end(), {"-y", ffmpeg::output_arg_for_ffmpeg(partial->path())});
  logging::info(kTarget, "Windows subtitle burning command details:");
  logging::info(kTarget, "- Video path: {}", video_path);
  logging::info(kTarget, "- Subtitle path: {}", subtitle_path);
  logging::info(kTarget, "- Processed subtitle path (input to filter format): {}", processed.value_or(subtitle_path));
  logging::info(kTarget, "- Font directory (input to filter format): {}", fonts_dir);
  logging::info(kTarget, "- Output path: {}", partial->path().string());
  if (options.video_size) logging::info(kTarget, "- Target video size: {}", *options.video_size);
  logging::info(kTarget, "Full command: ffmpeg {}", ffmpeg::join_args(args));

  auto run = ffmpeg::run_ffmpeg_command(ctx, std::move(args), "Burning subtitles");
  if (!run) return runtime::Err(run.error());
  if (auto readable = ffmpeg::check_written_media(ctx, partial->path(), expected); !readable) {
    if (readable.error() == PartialOutput::kNoOutput) return runtime::Err("FFmpeg produced no output file");
    return runtime::Err("字幕烧录失败: " + readable.error());
  }
  if (auto done = partial->commit(); !done) {
    if (done.error() == PartialOutput::kNoOutput) return runtime::Err("FFmpeg produced no output file");
    partial->keep();
    return runtime::Err(replace_failure_message(done, partial->path().string()).error());
  }
  logging::info(kTarget, "Formatted output path (Windows): {}", output.string());
  return output.string();
}

// ---- compression ----

runtime::Result<std::string> compress_body(const ToolContext& ctx, const std::string& video_path,
                                           const std::string& output_name, bool only_compress, double speed,
                                           std::optional<std::string> forced) {
  if (auto ok = check_file_accessible(video_path); !ok) return runtime::Err("Video file check failed: " + ok.error());
  std::string encoder = forced ? *forced : ffmpeg::select_h264_encoder(ctx);
  logging::info(kTarget, "Selected video encoder: {}", encoder);
  fs::path input(video_path);
  if (!input.has_relative_path()) return runtime::Err("Cannot get parent directory");
  // A relative output stays in the video's folder; an absolute one is the
  // place the user chose ("file:" forms as every command reads them).
  auto rel = ffmpeg::output_path_as_given(output_name);
  if (!rel || (rel->is_relative() && std::any_of(rel->begin(), rel->end(), [](const fs::path& c) {
        return c == "..";
      }))) {
    return runtime::Err("Invalid output path");
  }
  auto resolved = ffmpeg::resolve_output_path(output_name, input.parent_path());
  if (!resolved) return runtime::Err("Invalid output path");
  const fs::path output = *resolved;
  logging::info(kTarget, "Input compress_video: {}", logging::quoted(input.string()));
  logging::info(kTarget, "Output compress_video: {}", logging::quoted(output.string()));
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      logging::info(kTarget, "Compressed video already exists at: {} ({} bytes), skipping compression", logging::quoted(output.string()),
                    static_cast<long long>(st.st_size));
      return output.string();
    }
    if (S_ISREG(st.st_mode)) {
      logging::info(kTarget, "Removing empty leftover compressed output: {}", logging::quoted(output.string()));
      ::unlink(output.c_str());
    }
  }
  if (auto made = make_output_folder(output, ResultOwner::User); !made)
    return runtime::Err("Failed to create output directory: " + made.error());
  auto partial = PartialOutput::beside(output, ".mp4");
  if (!partial) return runtime::Err("Failed to create output directory: " + partial.error());

  // One read of the source: its sound's codec for the copy, and what the
  // result must hold.
  const auto source = detail::source_streams(ctx, video_path);
  std::vector<std::string> args = {"-y", "-i", ffmpeg::format_path_for_ffmpeg(video_path)};
  if (speed > 1.0) {
    logging::info(kTarget, "Applying speed filter: {}x", shortest_text(speed));
    auto [video, audio] = speed_filters(speed);
    args.insert(args.end(), {"-filter:v", video, "-filter:a", audio});
  }
  video_encoder_args(encoder, args);
  args.insert(args.end(), {"-progress", "pipe:1"});
  if (!only_compress) {
    args.insert(args.end(), {"-r", "1"});
    if (speed <= 1.0) {
      auto sound = kept_sound_args(output, source);
      args.insert(args.end(), sound.begin(), sound.end());
    }
  }
  args.push_back(ffmpeg::output_arg_for_ffmpeg(partial->path()));
  logging::info(kTarget, "Full FFmpeg command: ffmpeg {}", ffmpeg::join_args(args));
  const auto expected = detail::expected_from(source, [&](const auto& streams) {
    return compressed_streams(streams, speed, only_compress);
  });
  auto run = ffmpeg::run_ffmpeg_command(ctx, std::move(args), "compressing");
  // Only a run that succeeded counts: what a failed run wrote may be cut short.
  if (!run) {
    if (forced) logging::info(kTarget, "Fallback encoding also failed");
    return runtime::Err(run.error());
  }
  auto done = partial->commit_media(ctx, expected);
  if (done) {
    logging::info(kTarget, "Output file reads back, considering compression successful");
    return output.string();
  }
  if (forced) logging::info(kTarget, "Fallback encoding also failed");
  // Only an encoder that wrote nothing is the encoder's failure (the
  // fallback then tries the software one); a file that does not read back
  // or cannot be moved into place says so.
  if (done.error() == PartialOutput::kNoOutput)
    return runtime::Err("Compressed output is empty (encoder " + encoder + " produced 0 bytes)");
  return runtime::Err("Could not write the compressed file " + logging::quoted(output.string()) + ": " + done.error());
}

// ---- playback transcode ----

// Two transcodes of one source run one after the other: they share a cache
// file. A fixed set of locks, chosen by the key, keeps this bounded.
std::mutex& playback_lock(const std::string& key) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(key) % locks.size()];
}

std::vector<std::string> playback_input_args(const std::string& input) {
  return {"-y", "-fflags", "+genpts", "-probesize", "50M", "-analyzeduration", "50M", "-i", input,
          "-map", "0:v:0", "-map", "0:a:0?", "-dn", "-sn"};
}

std::string debug_error(const std::string& text) {
  std::string out = "Err(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\")";
}

runtime::Result<std::string> transcode_body(const shell::App& app, const ToolContext& ctx,
                                            const std::string& video_path, std::optional<std::string> forced) {
  if (auto ok = check_file_accessible(video_path); !ok) return runtime::Err("Video file check failed: " + ok.error());
  std::string encoder = forced ? *forced : ffmpeg::select_h264_encoder(ctx);
  logging::info(kTarget, "Selected video encoder for transcoding: {}", encoder);
  auto root = file_ops::get_cache_dir(app);
  std::error_code ec;
  fs::path cache_root = root ? *root : fs::temp_directory_path(ec);
  const std::string key = playback_cache_key(video_path);
  // The user's own "transcode" folder, never one another user made first.
  auto transcode_folder = file_ops::open_cache_subfolder(cache_root, "transcode");
  if (!transcode_folder) return runtime::Err("Failed to create output directory: " + transcode_folder.error());
  fs::path cache_file = transcode_folder->path() / (key + ".mp4");
  logging::info(kTarget, "Input transcode_video: {}", logging::quoted(video_path));
  logging::info(kTarget, "Output transcode_video: {}", logging::quoted(cache_file.string()));
  // The copy is the program's own: private, whatever the umask.
  if (auto made = make_output_folder(cache_file, ResultOwner::Program); !made)
    return runtime::Err("Failed to create output directory: " + made.error());

  std::lock_guard lock(playback_lock(key));
  if (platform::is_own_file(cache_file) && has_video_stream(ctx, cache_file.string())) {
    logging::info(kTarget, "Playable transcoded video already exists at: {}, skipping", logging::quoted(cache_file.string()));
    return cache_file.string();
  }
  if (detail::entry_exists(cache_file)) {
    logging::info(kTarget, "Removing leftover unplayable transcode cache: {}", logging::quoted(cache_file.string()));
    fs::remove(cache_file, ec);
  }
  const std::string input = ffmpeg::format_path_for_ffmpeg(video_path);
  // Either copy must hold a picture and last as long as its source.
  const auto length = playback_length(ctx, video_path).with_picture();

  // Remux: the video stream copied, the sound made AAC.
  {
    auto partial = PartialOutput::beside(cache_file, "", ResultOwner::Program);
    if (!partial) return runtime::Err("Failed to create output directory: " + partial.error());
    auto args = playback_input_args(input);
    args.insert(args.end(), {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-avoid_negative_ts", "make_zero",
                             "-progress", "pipe:1", ffmpeg::output_arg_for_ffmpeg(partial->path())});
    logging::info(kTarget, "Full FFmpeg remux command: ffmpeg {}", ffmpeg::join_args(args));
    auto run = ffmpeg::run_ffmpeg_command(ctx, std::move(args), "transcoding");
    if (!run) {
      logging::info(kTarget, "Playback remux failed: {}", debug_error(run.error()));
      // A re-encode onto the same full disk fails the same way.
      if (ffmpeg::is_write_failure_text(run.error())) return runtime::Err(run.error());
    } else if (partial->commit_media(ctx, length)) {
      logging::info(kTarget, "Playback remux successful, output: {}", logging::quoted(cache_file.string()));
      return cache_file.string();
    }
  }

  auto partial = PartialOutput::beside(cache_file, "", ResultOwner::Program);
  if (!partial) return runtime::Err("Failed to create output directory: " + partial.error());
  auto args = playback_input_args(input);
  if (encoder == "h264_nvenc") {
    args.insert(args.end(), {"-c:v", "h264_nvenc", "-tag:v", "avc1", "-cq", "28", "-profile:v", "high"});
  } else if (encoder == "h264_qsv") {
    args.insert(args.end(), {"-c:v", "h264_qsv", "-tag:v", "avc1", "-preset", "veryfast", "-profile:v", "high"});
  } else if (encoder == "h264_amf") {
    args.insert(args.end(), {"-c:v", "h264_amf", "-tag:v", "avc1", "-quality", "speed", "-profile:v", "high"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-profile:v", "high"});
  }
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-avoid_negative_ts", "make_zero",
                           "-progress", "pipe:1", ffmpeg::output_arg_for_ffmpeg(partial->path())});
  logging::info(kTarget, "Full FFmpeg transcode command: ffmpeg {}", ffmpeg::join_args(args));
  auto run = ffmpeg::run_ffmpeg_command(ctx, std::move(args), "transcoding");
  if (!run) return runtime::Err(run.error());
  if (auto done = partial->commit_media(ctx, length); !done) {
    if (done.error() == "the written file has no picture")
      return runtime::Err("transcode finished without a playable video stream");
    return runtime::Err("transcode failed: " + done.error());
  }
  logging::info(kTarget, "Playback transcode successful, output: {}", logging::quoted(cache_file.string()));
  return cache_file.string();
}

}  // namespace

std::string normalised_srt_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
  }
  auto blank = [](std::string_view line) { return text::utf8::trim(line).empty(); };
  auto timing = [](std::string_view line) { return line.find("-->") != std::string_view::npos; };
  auto digits = [](std::string_view line) {
    line = text::utf8::trim(line);
    return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string out;
  int number = 0;
  for (std::size_t i = 0; i < lines.size();) {
    if (blank(lines[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lines.size() && !blank(lines[end])) ++end;
    // A cue: its timing line first, or after its number; anything else
    // stays as it is.
    std::size_t from = i;
    if (timing(lines[i])) {
      out += std::to_string(++number) + "\n";
    } else if (end - i >= 2 && digits(lines[i]) && timing(lines[i + 1])) {
      out += std::to_string(++number) + "\n";
      from = i + 1;
    }
    for (std::size_t k = from; k < end; ++k) out.append(lines[k]).append("\n");
    out += "\n";
    i = end;
  }
  return out;
}

bool is_encoder_failure(std::string_view error) {
  // What FFmpeg writes when an encoder cannot be found or opened, what the
  // hardware encoders' drivers answer, and our own empty-output text. Whole
  // lines are tested, so the banner ("--enable-libcodec2"), a file's
  // metadata ("encoder : Lavf") or the stream mapping that names the encoder
  // never count.
  static constexpr std::string_view kFailures[] = {
      "Error while opening encoder", "Could not open encoder", "Unknown encoder", "Encoder not found",
      "Cannot load nvcuda.dll", "Cannot load libcuda", "Cannot load libnvidia-encode",
      "No NVENC capable devices found", "OpenEncodeSessionEx failed", "Error creating a MFX session",
      "Error initializing an internal MFX session", "Failed to initialise VAAPI", "No VA display found",
      "Compressed output is empty (encoder "};
  // A line the hardware encoder itself wrote ("[h264_nvenc @ 0x...] ...").
  static constexpr std::string_view kHardware[] = {"nvenc", "qsv", "amf", "vaapi"};
  while (!error.empty()) {
    auto end = error.find('\n');
    std::string_view line = error.substr(0, end);
    error = end == std::string_view::npos ? std::string_view() : error.substr(end + 1);
    if (ffmpeg::is_banner_line(line)) continue;
    for (auto f : kFailures) {
      if (line.find(f) != std::string_view::npos) return true;
    }
    auto at = line.find(" @ ");
    if (auto open = line.find('['); open != std::string_view::npos && at != std::string_view::npos && open < at) {
      std::string_view component = line.substr(open + 1, at - open - 1);
      for (auto h : kHardware) {
        if (component.find(h) != std::string_view::npos) return true;
      }
    }
  }
  return false;
}

std::pair<std::string, std::string> speed_filters(double speed) {
  std::string audio;
  if (speed <= 2.0) {
    audio = "atempo=" + shortest_text(speed);
  } else {
    double m = speed;
    while (m > 2.0) {
      audio += (audio.empty() ? "" : ",") + std::string("atempo=2.0");
      m /= 2.0;
    }
    if (m > 1.0) audio += ",atempo=" + shortest_text(m);
  }
  return {"setpts=PTS/" + shortest_text(speed), audio};
}

std::string playback_cache_key(const std::string& video_path) {
  std::string bytes = "playback-v2";
  bytes += '\xff';
  bytes += video_path;
  struct stat st {};
  if (::stat(video_path.c_str(), &st) == 0) {
    auto put = [&](uint64_t v) {
      for (int i = 0; i < 8; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(static_cast<uint64_t>(st.st_size));
    if (st.st_mtim.tv_sec >= 0) put(static_cast<uint64_t>(st.st_mtim.tv_sec));
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx",
                static_cast<unsigned long long>(app_context::siphash13_64(0, 0, bytes)));
  return out;
}

ffmpeg::ExpectedMedia playback_length(const runtime::Result<ffmpeg::MediaStreams>& source) {
  // The first picture and the first sound, each whole; a picture whatever
  // the source (a copy the player cannot show is no copy).
  auto expected = detail::expected_from(source, [](const auto& streams) {
    return ffmpeg::expect_whole(streams, {}, {0.5, 0.02});
  });
  expected.picture = true;
  return expected;
}

ffmpeg::ExpectedMedia playback_length(const ToolContext& ctx, const std::string& video_path) {
  return playback_length(detail::source_streams(ctx, video_path));
}

bool has_video_stream(const ToolContext& ctx, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 1024) return false;
  if (!text::utf8::is_valid(path)) return false;
  auto out = ffmpeg::run_ffprobe_sync(ctx, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=codec_type", "-of", "csv=p=0",
                                            ffmpeg::format_path_for_ffmpeg(path)});
  if (!out) {
    logging::info(kTarget, "ffprobe could not inspect {}: {} \u2014 treating as not playable", path, out.error());
    return false;
  }
  std::string lower = *out;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("video") != std::string::npos;
}

runtime::Result<std::string> burn_subtitles(const shell::App& app, const ToolContext& ctx,
                                            const std::string& video_path, const std::string& subtitle_path,
                                            const std::string& output_path, const BurnSubtitlesOptions& options) {
  if (auto ok = command_utils::require_regular_files({video_path, subtitle_path}); !ok) return runtime::Err(ok.error());
  return run_with_encoder_fallback("字幕烧录", [&](std::optional<std::string> forced) {
    return burn_body(app, ctx, video_path, subtitle_path, output_path, options, std::move(forced));
  });
}

runtime::Result<std::string> compress_video(const ToolContext& ctx, const std::string& video_path,
                                            const std::string& output_path, bool only_compress,
                                            std::optional<double> speed) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  return run_with_encoder_fallback("compression", [&](std::optional<std::string> forced) {
    return compress_body(ctx, video_path, output_path, only_compress, speed.value_or(1.0), std::move(forced));
  });
}

runtime::Result<std::string> transcode_video(const shell::App& app, const ToolContext& ctx,
                                             const std::string& video_path) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  return run_with_encoder_fallback("transcoding", [&](std::optional<std::string> forced) {
    return transcode_body(app, ctx, video_path, std::move(forced));
  });
}

namespace {

// The frames the interface was given last, newest last. Each stays, held
// and locked, until later previews push it out (the page may still be
// loading the one before) or the program ends; before, every preview left
// its folder in the temporary folder for good.
constexpr std::size_t kPreviewFramesKept = 4;

void keep_preview_frame(PrivateTempDir frame) {
  static std::mutex mutex;
  static std::deque<PrivateTempDir> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(frame));
  while (kept.size() > kPreviewFramesKept) kept.pop_front();
}

}  // namespace

runtime::Result<std::string> generate_subtitle_preview_frame(const shell::App& app, const ToolContext& ctx,
                                                             const std::string& video_path,
                                                             const std::string& ass_content, double timestamp_sec,
                                                             const BurnSubtitlesOptions& options) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  // The raw and the rewritten ASS files are ours and go on every way out.
  auto work = PrivateTempDir::create("velmora_preview_");
  if (!work) return runtime::Err("write ASS failed: " + work.error());
  if (!text::utf8::is_valid(work->name().string())) return runtime::Err("bad raw ASS path");
  fs::path raw = work->path() / "preview-raw.ass";
  if (auto w = write_whole_file(raw, ass_content); !w) return runtime::Err("write ASS failed: " + w.error());
  SubtitleFont font = resolve_subtitle_font(options);
  auto location = resolve_fonts_dir(app, font);
  if (!location) return runtime::Err(location.error());
  // The rewritten copy FFmpeg reads lies in the same private folder.
  auto processed = preprocess_ass_file(raw.string(), location->family, work->path());
  if (!processed) return runtime::Err(processed.error());

  // The picture is the caller's: "preview.png" in a private folder of its
  // own ("velmora-preview-frame-XXXXXX"), which FFmpeg reaches through our
  // descriptor: no name FFmpeg writes can be planted, nor the folder
  // renamed away under it. Folders no live program holds (a killed one's)
  // go first.
  auto frame = PrivateTempDir::create("velmora-preview-frame-");
  if (!frame) return runtime::Err("bad preview PNG path");
  const fs::path shown = frame->name() / "preview.png";
  if (!text::utf8::is_valid(shown.string())) return runtime::Err("bad preview PNG path");
  const std::string png = (frame->path() / "preview.png").string();

  std::string filter = build_preview_subtitle_filter(*processed, location->file.parent_path().string(),
                                                     options.preview_offset_sec);
  std::vector<std::string> args = {"-ss", fixed_text(std::max(timestamp_sec, 0.0), 3),
                                   "-i", ffmpeg::format_path_for_ffmpeg(video_path),
                                   "-vframes", "1", "-vf", filter, "-update", "1", "-y", png};
  auto run = ffmpeg::run_ffmpeg_sidecar(ctx, std::move(args), 30);
  struct stat st {};
  const bool drawn = run && run->success && ::lstat(png.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (drawn) keep_preview_frame(std::move(*frame));
  if (!run) return runtime::Err(run.error());
  // FFmpeg's last lines, where it says what failed (its banner and the
  // subtitle renderer's font report left out).
  std::string report = ffmpeg::ffmpeg_error_lines(run->stderr);
  while (!report.empty() && report.back() == '\n') report.pop_back();
  if (!run->success) return runtime::Err("ffmpeg preview failed: " + platform::with_child_end(run->status, report));
  if (!drawn) {
    // FFmpeg ends well when the time lies past the end: there is no frame.
    auto length = ffprobe_ops::get_media_duration(ctx, video_path);
    const std::string asked = shortest_text(std::max(timestamp_sec, 0.0));
    std::string why = length && std::isfinite(*length)
                          ? "no frame at " + asked + "s, the video is " + shortest_text(std::round(*length * 100) / 100) +
                                "s long"
                          : "no frame at " + asked + "s";
    return runtime::Err("ffmpeg preview failed: " + why + (report.empty() ? "" : ": " + report));
  }
  return shown.string();
}

}  // namespace app_core::ffmpeg_ops

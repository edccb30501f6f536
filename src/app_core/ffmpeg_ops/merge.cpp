// merge_videos: stream copy when every input has the same streams, one
// re-encode through a scale/pad/concat filter graph otherwise, and a branch
// of its own for audio-only inputs.
#include <algorithm>
#include "app_core/command_utils_paths.h"
#include <cmath>
#include <limits>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/encoder.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg_ops/clip_helpers.h"
#include "app_core/ffmpeg_ops/editing.h"
#include "app_core/ffmpeg_ops/editing_common.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "app_core/ffprobe_ops/commands.h"
#include "app_core/ffprobe_ops/video_spec.h"
#include "runtime/log.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;
using ffprobe_ops::VideoSpec;
using namespace detail;

namespace {

// Turns several inputs into one file in the first input's folder and returns its path.
// `merge_videos` checks the arguments, gathers a spec and a stream reading for the inputs in a
// `MergeJob`, and hands that to one of the merging functions, each of which passes its FFmpeg
// arguments to `run_into` with the streams it expects. A stream copy is the cheap first try: its
// `RunResult` lets the caller go on to a re-encode, unless `ends_the_job` says to stop. The video
// re-encode has a second try of its own, with the software encoder.
constexpr std::string_view kTarget = "app_core::ffmpeg_ops::merge";

// Everything the three ways of merging share.
struct MergeJob {
  // The first three members refer to `merge_videos`' parameters, so a job must not outlive that
  // call.
  const shell::Window& window;
  const ToolContext& ctx;
  const std::vector<std::string>& inputs;
  fs::path output;
  // Otherwise one entry per input, in input order: `merge_reencode` indexes it with the input's
  // number.
  std::vector<VideoSpec> specs;  // empty after a failed probe
  // Each input read into its streams once, before the work.
  std::vector<runtime::Result<ffmpeg::MediaStreams>> sources;
  // For the stream copies and the audio re-encode. `merge_reencode` works out its own, as it adds
  // silence.
  ffmpeg::ExpectedMedia expected;  // the inputs end to end
};

// The frame rates may differ by 0.1, so 29.97 and 30 match (0.03 apart) while 24 and 25 do not. A
// NaN rate matches nothing, since the comparison is then false, and so leads to a re-encode.
bool specs_match(const VideoSpec& a, const VideoSpec& b) {
  return a.width == b.width && a.height == b.height && std::fabs(a.fps - b.fps) <= 0.1 &&
         a.video_codec == b.video_codec && a.audio_sample_rate == b.audio_sample_rate;
}

// Each spec is compared with the first, not with its neighbours: after a first input at 30 fps,
// 29.92 and 30.08 both pass though they are 0.16 apart. The empty check must come first, because
// `begin() + 1` is not valid on an empty vector.
bool all_specs_match(const std::vector<VideoSpec>& specs) {
  if (specs.empty()) return false;
  return std::all_of(specs.begin() + 1, specs.end(), [&](const auto& s) { return specs_match(specs[0], s); });
}

// Nearest whole rate, halves away from zero: 23.976 gives 24, 29.97 gives 30, 12.5 gives 13. NaN
// and values beyond `int32_t` are dealt with before the cast, which would be undefined for them.
int32_t rounded_fps(double fps) {
  double r = std::round(fps);
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

// The order matters: the j-th "-i" is FFmpeg's input number j, which the filter graphs address as
// `[j:v]` and `[j:a]`.
std::vector<std::string> input_args(const std::vector<std::string>& inputs) {
  std::vector<std::string> args;
  for (const auto& in : inputs) {
    args.push_back("-i");
    args.push_back(ffmpeg::format_path_for_ffmpeg(in));
  }
  return args;
}

// What a merge holds: the inputs end to end, each starting where the one
// before ended (its longest stream), each stream from the first input that
// has it to the end of the last one's; within half a second, a tenth more
// for each join (a stream copy starts each part at a keyframe, an encoder
// pads its last audio frame) and 2 %. `silence_for_all`: the re-encode
// gives an input without sound silence as long as its picture. Nothing
// known when one input could not be read.
ffmpeg::ExpectedMedia merged_streams(const std::vector<runtime::Result<ffmpeg::MediaStreams>>& sources,
                                     bool silence_for_all) {
  std::vector<ffmpeg::ExpectedStreams> parts;
  for (const auto& source : sources) {
    // One unread input leaves the whole result unknown, because every later part starts where the
    // earlier ones end.
    if (!source) return ffmpeg::ExpectedMedia::per_stream(ffmpeg::expect_unknown());
    auto part = ffmpeg::expect_whole(*source, {}, {0.1, 0.01});
    // Matches the `anullsrc` branch of `merge_reencode`. Without it a soundless input would be
    // expected to leave a gap in the sound.
    if (silence_for_all && !part.sound) part.sound = ffmpeg::StreamAsk{0, part.end(), 0.1, 0.1};
    parts.push_back(part);
  }
  return ffmpeg::ExpectedMedia::per_stream(ffmpeg::expect_joined(parts, {0.5, 0.02}));
}

// The concat demuxer over `inputs` with stream copy, into `job.output`.
// Error text when the list cannot be written; otherwise the run's outcome.
runtime::Result<RunResult> concat_copy(const MergeJob& job, const std::string& stage, const char* log_prefix) {
  // `dir` has to live until `run_into` returns, since FFmpeg reads the list during the run and the
  // folder is removed with the object.
  auto dir = PrivateTempDir::create("velmora_concat_");
  if (!dir) return runtime::Err("无法写入 concat 文件: " + dir.error());
  fs::path list = dir->path() / "list.txt";
  if (auto w = write_whole_file(list, concat_list_text(job.inputs)); !w) {
    return runtime::Err("无法写入 concat 文件: " + w.error());
  }
  // "-safe 0" is needed because `concat_list_text` writes absolute paths, which the demuxer
  // refuses by default. "-progress pipe:1" sends the progress to standard output in a form a
  // program can read.
  std::vector<std::string> args = {"-y", "-f", "concat", "-safe", "0", "-i",
                                   ffmpeg::format_path_for_ffmpeg(list.string()),
                                   "-c", "copy", "-progress", "pipe:1",
                                   ffmpeg::format_path_for_ffmpeg(job.output.string())};
  logging::info(kTarget, "{}{}", log_prefix, ffmpeg::list_form(args));
  return run_into(job.ctx, std::move(args), stage, job.output, job.expected);
}

// ---- video re-encode ----

runtime::Result<std::string> merge_reencode(const MergeJob& job) {
  logging::info(kTarget, "视频规格不一致或快速合并失败，使用重编码方式，以第一个视频为准");
  emit_status(job.window, "merging_videos_reencode");
  // The first input sets the picture size, frame rate and sample rate for all. After a failed
  // probe the result is 1920x1080 at 30 fps with 48 kHz sound. The codec names in `target` reach
  // only the log; they do not choose an encoder.
  VideoSpec target = job.specs.empty()
                         ? VideoSpec{1920, 1080, 30.0, "h264", 48000, "aac"}
                         : job.specs.front();
  logging::info(kTarget, "目标规格: {}", ffprobe_ops::debug_form(target));
  std::string encoder = ffmpeg::select_h264_encoder(job.ctx);
  logging::info(kTarget, "使用编码器进行视频合并: {}", encoder);

  const std::string w = std::to_string(target.width), h = std::to_string(target.height);
  const std::string f = std::to_string(rounded_fps(target.fps));
  // An input without sound gets silence as long as its picture (FFprobe's
  // duration; the concat filter would pad a short one, but not the last).
  const int32_t rate = target.audio_sample_rate > 0 ? target.audio_sample_rate : 48000;
  std::string graph, labels;
  for (std::size_t j = 0; j < job.inputs.size(); ++j) {
    const std::string n = std::to_string(j);
    // Without specs nothing is known about the sound, so each input is then read through `[j:a]`.
    bool silent = !job.specs.empty() && !job.specs[j].has_audio();
    // The picture is fitted inside the target and centred on black. For a 1280x720 target, a
    // 1920x1440 input is scaled to 960x720 and padded by (1280 - 960) / 2 = 160 pixels on each
    // side. `fps` and `setsar=1` give all parts the same rate and pixel shape, as the concat
    // filter wants equal picture parameters from its segments.
    graph += "[" + n + ":v]scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
             ":(ow-iw)/2:(oh-ih)/2:black,fps=" + f + ",setsar=1[v" + n + "];";
    if (silent) {
      const auto& source = job.sources[j];
      // `anullsrc` has no end of its own, so `atrim` must cut it. An input that could not be read,
      // or has no length, gets 0.01 s, which keeps its audio segment from being empty.
      double d = source && source->span() > 0 ? source->span() : 0.01;
      graph += "anullsrc=r=" + std::to_string(rate) + ":cl=stereo,atrim=duration=" + fixed_text(d, 6) + "[a" + n + "];";
    } else {
      graph += "[" + n + ":a]aresample=" + std::to_string(rate) + "[a" + n + "];";
    }
    labels += "[v" + n + "][a" + n + "]";
  }
  // The concat filter takes its inputs segment by segment, picture before sound. Two inputs give
  // `[v0][a0][v1][a1]concat=n=2:v=1:a=1[outv][outa]`.
  graph += labels + "concat=n=" + std::to_string(job.inputs.size()) + ":v=1:a=1[outv][outa]";

  // Builds a fresh list for each try, as `run_into` takes the list by move. Both tries share the
  // graph, the mapping and the AAC sound; they differ in the video encoder's arguments.
  auto build = [&](bool software) {
    std::vector<std::string> args = {"-y"};
    auto ins = input_args(job.inputs);
    args.insert(args.end(), ins.begin(), ins.end());
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[outv]", "-map", "[outa]"});
    if (software) {
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23"});
    } else {
      video_encoder_args(encoder, args);
    }
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
    args.insert(args.end(), {"-progress", "pipe:1", ffmpeg::format_path_for_ffmpeg(job.output.string())});
    return args;
  };

  // Not `job.expected`: this graph gives soundless inputs silence, so the sound has to run through
  // those parts too.
  const auto expected = merged_streams(job.sources, /*silence_for_all=*/true);
  auto first = build(false);
  logging::info(kTarget, "执行FFmpeg合并命令（filter_complex with scale），参数: {}", ffmpeg::list_form(first));
  auto r1 = run_into(job.ctx, std::move(first), "merging_videos", job.output, expected);
  if (r1.outcome == RunOutcome::Done) {
    logging::info(kTarget, "视频合并成功: {}", job.output.string());
    return job.output.string();
  }
  // Ends the merge without the software encoder, which is tried only after a run that reports an
  // error. After a stream copy the same outcome does lead on to a re-encode.
  if (r1.outcome == RunOutcome::NoOutput) {
    logging::error(kTarget, "合并结果异常：命令返回成功但文件未找到");
    return runtime::Err("视频合并失败：无法找到输出文件");
  }
  logging::error(kTarget, "视频合并失败: {}", r1.error);
  // Such a failure is returned as it is, so that a second long encode is not started.
  if (ends_the_job(r1)) return runtime::Err("视频合并失败: " + r1.error);
  logging::info(kTarget, "尝试使用软件编码器合并...");
  auto second = build(true);
  logging::info(kTarget, "执行FFmpeg软件编码合并命令，参数: {}", ffmpeg::list_form(second));
  auto r2 = run_into(job.ctx, std::move(second), "merging_videos_fallback", job.output, expected);
  if (r2.outcome == RunOutcome::Done) {
    logging::info(kTarget, "视频软件编码合并成功: {}", job.output.string());
    return job.output.string();
  }
  if (r2.outcome == RunOutcome::NoOutput) return runtime::Err("视频合并失败：无法找到输出文件");
  logging::error(kTarget, "视频软件编码合并也失败: {}", r2.error);
  // Both texts are kept, since the two encoders may have failed for different reasons.
  return runtime::Err("视频合并失败: " + r1.error + " (软件编码也失败: " + r2.error + ")");
}

// ---- audio-only inputs ----

struct AudioCodecChoice {
  // FFmpeg's encoder name as "-c:a" takes it, which may differ from FFprobe's codec name:
  // "libmp3lame" writes "mp3".
  std::string codec;
  // Empty for the lossless encoders; "-b:a" is then left out.
  std::optional<std::string> bitrate;
};

// The encoder that the inputs' shared codec suggests.
AudioCodecChoice codec_for_inputs(const std::vector<VideoSpec>& specs) {
  bool same = std::all_of(specs.begin(), specs.end(),
                          [&](const auto& s) { return s.audio_codec == specs.front().audio_codec; });
  // `all_of` is true for an empty list, so `same` alone would not guard `front()`. Mixed codecs
  // give an empty text, which ends at AAC like any codec not listed below: two mp3 inputs give
  // libmp3lame, one mp3 and one flac give aac.
  std::string shared = same && !specs.empty() ? specs.front().audio_codec : "";
  if (shared == "mp3") return {"libmp3lame", "192k"};
  if (shared == "vorbis") return {"libvorbis", "160k"};
  if (shared == "opus") return {"libopus", "128k"};
  if (shared == "flac") return {"flac", std::nullopt};
  return {"aac", "192k"};
}

// Without the dot: "Song.MP3" gives "mp3", and a name without an extension gives "". The cast to
// `unsigned char` is needed because `std::tolower` is undefined for negative values, which UTF-8
// bytes can be as plain `char`.
std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Which codecs (by FFprobe name) a container, named by the output's
// extension, can hold, and the encoder it takes otherwise. An extension we
// do not know leaves the choice to the inputs.
struct ContainerRule {
  // Lower case and without the dot, as `lower_extension` returns it.
  std::string_view ext;
  // Does not own its elements; they last because `kRules` is static. An empty list holds no codec,
  // so a "wav" output skips the stream copy and takes the fallback.
  std::initializer_list<std::string_view> holds;
  AudioCodecChoice fallback;
};
const ContainerRule* container_rule(const std::string& ext) {
  // Static also because the function returns pointers into the table.
  static const ContainerRule kRules[] = {
      {"mp3", {"mp3"}, {"libmp3lame", "192k"}},
      // FFmpeg writes .m4a and .m4b with its iPod muxer, which takes AAC and
      // ALAC only; the MP4 muxer also holds MP3.
      {"m4a", {"aac", "alac"}, {"aac", "192k"}},
      {"mp4", {"aac", "mp3", "alac"}, {"aac", "192k"}},
      {"m4b", {"aac", "alac"}, {"aac", "192k"}},
      {"mov", {"aac", "mp3", "alac"}, {"aac", "192k"}},
      {"aac", {"aac"}, {"aac", "192k"}},
      {"ogg", {"vorbis", "opus", "flac"}, {"libvorbis", "160k"}},
      {"oga", {"vorbis", "opus", "flac"}, {"libvorbis", "160k"}},
      {"opus", {"opus"}, {"libopus", "128k"}},
      {"webm", {"opus", "vorbis"}, {"libopus", "128k"}},
      {"flac", {"flac"}, {"flac", std::nullopt}},
      {"wav", {}, {"pcm_s16le", std::nullopt}},
  };
  for (const auto& r : kRules) {
    if (r.ext == ext) return &r;
  }
  // Null stands for an unknown extension, which `container_holds` takes as fit for any codec.
  return nullptr;
}

// FFprobe's codec name of an encoder's output.
std::string_view codec_of_encoder(std::string_view encoder) {
  // Only names that differ need a line; "aac" and "flac" name both the encoder and the codec. What
  // passes through still points into the caller's text.
  if (encoder == "libmp3lame") return "mp3";
  if (encoder == "libvorbis") return "vorbis";
  if (encoder == "libopus") return "opus";
  return encoder;
}

// False implies that a rule exists, and `merge_audio_files` relies on this when it reads
// `fallback` without a null check.
bool container_holds(const fs::path& output, std::string_view codec) {
  const ContainerRule* rule = container_rule(lower_extension(output));
  if (rule == nullptr) return true;
  return std::find(rule->holds.begin(), rule->holds.end(), codec) != rule->holds.end();
}

// Needs at least one spec, because `specs.front()` is read without a check; `merge_videos` sends a
// job with empty specs to the video re-encode before it gets here. Stream copy is tried when the
// inputs agree and the container fits, then one re-encode.
runtime::Result<std::string> merge_audio_files(const MergeJob& job) {
  logging::info(kTarget, "开始合并纯音频文件: {}", ffmpeg::list_form(job.inputs));
  emit_status(job.window, "merging_audio");
  const auto& specs = job.specs;
  bool agree = std::all_of(specs.begin(), specs.end(), [&](const auto& s) {
    return s.audio_sample_rate == specs.front().audio_sample_rate && s.audio_codec == specs.front().audio_codec;
  });
  // A stream copy into a container that cannot hold the codec would only fail.
  if (agree && container_holds(job.output, specs.front().audio_codec)) {
    logging::info(kTarget, "音频规格一致，尝试使用快速 copy 模式合并");
    emit_status(job.window, "merging_audio_copy");
    auto copy = concat_copy(job, "merging_audio_copy", "执行FFmpeg快速音频合并命令（copy），参数: ");
    // An error here means the list file could not be made, and ends the merge. A failed FFmpeg run
    // arrives as an outcome instead.
    if (!copy) return runtime::Err(copy.error());
    if (copy->outcome == RunOutcome::Done) {
      logging::info(kTarget, "音频快速合并成功: {}", job.output.string());
      return job.output.string();
    }
    // A run that left no output is not caught here and goes on to the re-encode as well.
    if (copy->outcome == RunOutcome::Failed) {
      logging::warn(kTarget, "音频快速合并失败，将使用重编码方式: {}", copy->error);
      if (ends_the_job(*copy)) return runtime::Err("音频合并失败: " + copy->error);
    }
  }

  logging::info(kTarget, "音频规格不一致或快速合并失败，使用重编码方式");
  emit_status(job.window, "merging_audio_reencode");
  // The highest input rate wins, so no input is sampled down: 44100 and 48000 give 48000. If no
  // input reports a rate, 44100 is used.
  int32_t rate = 0;
  for (const auto& s : specs) rate = std::max(rate, s.audio_sample_rate);
  if (rate <= 0) rate = 44100;
  AudioCodecChoice choice = codec_for_inputs(specs);
  // The inputs' codec may not fit the container. Two mp3 inputs into an .ogg first give
  // libmp3lame; "mp3" is not among the codecs "ogg" holds, so the choice becomes libvorbis at
  // 160k.
  if (!container_holds(job.output, codec_of_encoder(choice.codec))) {
    choice = container_rule(lower_extension(job.output))->fallback;
  }
  logging::info(kTarget, "目标采样率: {}, 输出编码器: {}", rate, choice.codec);

  std::string graph, labels;
  for (std::size_t j = 0; j < job.inputs.size(); ++j) {
    const std::string n = std::to_string(j);
    graph += "[" + n + ":a]aresample=" + std::to_string(rate) + "[a" + n + "];";
    labels += "[a" + n + "]";
  }
  // For two inputs at 48000 the whole graph is
  // `[0:a]aresample=48000[a0];[1:a]aresample=48000[a1];[a0][a1]concat=n=2:v=0:a=1[outa]`.
  graph += labels + "concat=n=" + std::to_string(job.inputs.size()) + ":v=0:a=1[outa]";
  std::vector<std::string> args = {"-y"};
  auto ins = input_args(job.inputs);
  args.insert(args.end(), ins.begin(), ins.end());
  // Mapping only `[outa]` keeps other streams, such as a cover picture, out of the result.
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[outa]", "-c:a", choice.codec});
  if (choice.bitrate) args.insert(args.end(), {"-b:a", *choice.bitrate});
  args.insert(args.end(), {"-progress", "pipe:1", ffmpeg::format_path_for_ffmpeg(job.output.string())});
  logging::info(kTarget, "执行FFmpeg音频重编码合并命令，参数: {}", ffmpeg::list_form(args));
  auto run = run_into(job.ctx, std::move(args), "merging_audio_reencode", job.output, job.expected);
  if (run.outcome == RunOutcome::Done) {
    logging::info(kTarget, "音频重编码合并成功: {}", job.output.string());
    return job.output.string();
  }
  if (run.outcome == RunOutcome::NoOutput) {
    logging::error(kTarget, "音频合并结果异常：命令返回成功但文件未找到");
    return runtime::Err("音频合并失败：无法找到输出文件");
  }
  logging::error(kTarget, "音频重编码合并失败: {}", run.error);
  return runtime::Err("音频合并失败: " + run.error);
}

}  // namespace

// Returns the path of the merged file. The checks run before any probing, and the order of the
// branches after it matters, because some of them rely on non-empty specs.
runtime::Result<std::string> merge_videos(const shell::Window& window, const ToolContext& ctx,
                                          const std::vector<std::string>& video_paths,
                                          const std::string& output_file_name) {
  if (auto ok = command_utils::require_regular_files(video_paths); !ok) return runtime::Err(ok.error());
  logging::info(kTarget, "开始合并视频文件: {} -> {}", ffmpeg::list_form(video_paths), output_file_name);
  // A single input is its own result: its path is returned, nothing is written, and the output
  // name is not even checked.
  if (video_paths.size() == 1) return video_paths.front();
  if (video_paths.empty()) return runtime::Err("没有提供要合并的文件");
  // Each input is probed and then opened at once by one FFmpeg run.
  if (video_paths.size() > kMaxMergeInputs) {
    return runtime::Err("合并文件过多: " + std::to_string(video_paths.size()) + " 个，最多 " +
                        std::to_string(kMaxMergeInputs) + " 个");
  }
  for (const auto& in : video_paths) {
    if (!entry_exists(in)) return runtime::Err("输入文件不存在: " + in);
  }
  // Must come before the name is joined to the folder below: a name with "/" could lead out of it,
  // and an absolute one would replace the folder altogether.
  if (auto ok = check_output_file_name(output_file_name); !ok) return runtime::Err(ok.error());
  fs::path first(video_paths.front());
  // True for a path such as "/", which names no file.
  if (!first.has_relative_path()) return runtime::Err("无法获取输出目录");
  auto output = ffmpeg::resolve_output_path((first.parent_path() / output_file_name).string());
  if (!output) return runtime::Err(output.error());
  MergeJob job{window, ctx, video_paths, *output, {}, {}, {}};
  logging::info(kTarget, "输出文件路径: {}", job.output.string());
  // A file already at the output path counts as the result and is returned without probing or
  // comparing the inputs.
  if (entry_exists(job.output)) {
    logging::info(kTarget, "输出文件已存在，直接返回: {}", job.output.string());
    return job.output.string();
  }

  emit_status(window, "analyzing_videos");
  logging::info(kTarget, "开始分析视频规格...");
  const std::size_t n = video_paths.size();
  for (std::size_t i = 0; i < n; ++i) {
    logging::info(kTarget, "分析视频 {}/{}: {}", i + 1, n, video_paths[i]);
    auto spec = ffprobe_ops::probe_video_spec(ctx, video_paths[i]);
    if (!spec) {
      logging::warn(kTarget, "获取视频规格失败: {} - {}", video_paths[i], spec.error());
      // All or nothing: a shorter list would no longer line up with the inputs. If the third of
      // five probes fails, the first two specs are dropped too and the re-encode uses its default
      // target.
      job.specs.clear();
      break;
    }
    logging::info(kTarget, "视频 {} 规格: {}x{}, {}fps", i + 1, spec->width, spec->height, shortest_text(spec->fps));
    job.specs.push_back(std::move(*spec));
  }
  logging::info(kTarget, "视频规格分析完成，共 {} 个", job.specs.size());
  // Done for every input even after a failed probe. A failed reading is kept in its place and
  // makes the expected streams unknown rather than ending the merge.
  for (const auto& in : video_paths) job.sources.push_back(source_streams(ctx, in));
  job.expected = merged_streams(job.sources, /*silence_for_all=*/false);

  // Has to precede the audio test: `all_of` is true for an empty list, and `merge_audio_files`
  // would then read `front()` of nothing.
  if (job.specs.empty()) return merge_reencode(job);
  // One input with a picture is enough to take the video route for all of them.
  if (std::all_of(job.specs.begin(), job.specs.end(), [](const auto& s) { return s.audio_only(); })) {
    logging::info(kTarget, "检测到所有文件都是纯音频文件，使用音频合并模式");
    return merge_audio_files(job);
  }
  if (!all_specs_match(job.specs)) return merge_reencode(job);

  logging::info(kTarget, "视频规格一致，使用快速 copy 模式合并");
  emit_status(window, "merging_videos_copy");
  auto copy = concat_copy(job, "merging_videos_copy", "执行FFmpeg快速合并命令（copy），参数: ");
  if (!copy) return runtime::Err(copy.error());
  if (copy->outcome == RunOutcome::Done) {
    logging::info(kTarget, "视频快速合并成功: {}", job.output.string());
    return job.output.string();
  }
  // Both a failed copy and one that left no output go on to the re-encode, except when
  // `ends_the_job` holds for the failure.
  if (copy->outcome == RunOutcome::Failed) {
    logging::warn(kTarget, "快速合并失败，将使用重编码方式: {}", copy->error);
    if (ends_the_job(*copy)) return runtime::Err("视频合并失败: " + copy->error);
  }
  return merge_reencode(job);
}

}  // namespace app_core::ffmpeg_ops

// The two audio commands: the speech-input transcode into the export folder
// and the extraction of a file's first audio stream beside it.
#include <sys/stat.h>
#include "app_core/command_utils_paths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app_core/content_windows.h"
#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/media_streams.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg_ops/editing.h"
#include "app_core/ffmpeg_ops/editing_common.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/file_ops/folders.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;
using namespace detail;

namespace {
constexpr std::string_view kTarget = "app_core::ffmpeg_ops";

}  // namespace

std::vector<std::string> build_audio_transcode_args(const std::string& input, const std::string& output,
                                                    std::optional<float> tempo) {
  std::vector<std::string> args = {"-y", "-i", input, "-ac", "1"};
  if (tempo) args.insert(args.end(), {"-af", "atempo=" + shortest_text(*tempo)});
  args.insert(args.end(), {"-ar", "16000", "-ab", "64k", "-vn", output});
  return args;
}

runtime::Result<std::string> transcode_audio(const shell::App& app, const shell::Window& window,
                                             const ToolContext& ctx, const std::string& audio_path,
                                             const std::string& output_file_name, float tempo_rate) {
  if (auto ok = command_utils::require_regular_file(audio_path); !ok) return runtime::Err(ok.error());
  logging::info(kTarget, "开始优化版音频转换: {} -> {}, 速率: {}", audio_path, output_file_name,
                shortest_text(tempo_rate));
  if (!entry_exists(audio_path)) return runtime::Err("输入文件不存在: " + audio_path);
  if (auto ok = check_output_file_name(output_file_name); !ok) return runtime::Err(ok.error());
  auto dir = file_ops::get_export_dir(app);
  if (!dir) return runtime::Err(dir.error());
  auto resolved = ffmpeg::resolve_output_path((*dir / output_file_name).string());
  if (!resolved) return runtime::Err(resolved.error());
  const fs::path output = *resolved;
  logging::info(kTarget, "输出文件路径: {}", logging::quoted(output.string()));
  if (entry_exists(output)) {
    logging::info(kTarget, "输出文件已存在，直接返回: {}", logging::quoted(output.string()));
    return output.string();
  }
  emit_status(window, "audio_transcoding");
  auto args = build_audio_transcode_args(ffmpeg::format_path_for_ffmpeg(audio_path),
                                         ffmpeg::format_path_for_ffmpeg(output.string()), tempo_rate);
  logging::info(kTarget, "执行FFmpeg转码命令，参数: {}", ffmpeg::list_form(args));
  // The source's sound, whole, at the asked speed (its picture, which may
  // last longer or shorter, is left out).
  const double tempo = tempo_rate > 0 ? tempo_rate : 1.0;
  auto expected = expected_from(source_streams(ctx, audio_path), [&](const ffmpeg::MediaStreams& source) {
    return ffmpeg::expect_whole(source, {.picture = false, .sound = true}, {0.5, 0.05}, tempo);
  });
  auto run = run_into(ctx, std::move(args), "audio_transcoding", output, expected);
  if (run.outcome == RunOutcome::Done) {
    logging::info(kTarget, "音频转码成功: {}", logging::quoted(output.string()));
    return output.string();
  }
  if (run.outcome == RunOutcome::NoOutput) {
    logging::error(kTarget, "转码结果异常：命令返回成功但文件未找到");
    return runtime::Err("音频转码失败：无法找到输出文件");
  }
  std::string text = "音频转码失败: " + run.error;
  logging::error(kTarget, "{}", text);
  return runtime::Err(text);
}

namespace {

// The container for a stream of `codec`, and the encoder that fills it
// when the stream cannot simply be copied.
struct AudioContainer {
  std::string_view ext;
  std::string_view encoder;
  bool holds_codec;  // the probed codec goes into this container as it is
};
AudioContainer container_for(const std::string& codec) {
  if (codec == "aac") return {"m4a", "aac", true};
  if (codec == "mp3") return {"mp3", "libmp3lame", true};
  if (codec == "opus") return {"opus", "libopus", true};
  if (codec == "vorbis") return {"ogg", "libvorbis", true};
  return {"aac", "aac", false};
}

// `path` less the separators and "." components that end it, so its last
// name is the one the path means: "dir/clip.mp4/" names "clip.mp4" in "dir".
fs::path without_trailing_separators(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.ends_with("/."))) path.pop_back();
  return fs::path(path);
}

// Anything at `path`, a link that leads nowhere too.
bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The time an extraction may take: two minutes, and a second more for every
// second of sound, so a long recording is not cut halfway.
std::uint64_t extraction_limit_secs(const runtime::Result<ffmpeg::MediaStreams>& source) {
  constexpr std::uint64_t kBase = 120;
  if (!source || !(source->span() > 0)) return kBase;
  return kBase + static_cast<std::uint64_t>(std::min(source->span(), 1e7));
}

}  // namespace

runtime::Result<AudioPathResult> extract_audio(const shell::App& app, const ToolContext& ctx,
                                               const std::string& video_path) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  auto window = require_content_window(app);
  if (!window) return runtime::Err(window.error());
  std::string input = ffmpeg::format_path_for_ffmpeg(video_path);
  const fs::path path = without_trailing_separators(video_path);
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return runtime::Err("Invalid file name");
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);

  // The source read once: its sound's codec and rate choose the container
  // and whether a copy does, and its length is what the result is held to.
  const auto source = source_streams(ctx, video_path);
  if (!source) {
    if (source.error() == ffmpeg::kNoMediaStreams)
      return runtime::Err("Input file does not contain any audio stream");
    return runtime::Err(source.error());
  }
  if (!source->sound) return runtime::Err("Input file does not contain any audio stream");
  const std::string codec = source->sound->codec;
  const int rate = source->sound->sample_rate;

  AudioContainer box = container_for(codec);
  auto resolved = ffmpeg::resolve_output_path((path.parent_path() / (stem + "_audio." + std::string(box.ext))).string());
  if (!resolved) return runtime::Err(resolved.error());
  const fs::path output = *resolved;
  if (anything_at(output)) return AudioPathResult{output.string()};

  // Copy when the stream fits the container as it is and already has the
  // 16 kHz asked for; otherwise encode at 16 kHz with the container's codec.
  bool copy = box.holds_codec && rate == 16000;
  std::vector<std::string> args = {"-y", "-i", input, "-vn", "-acodec",
                                   copy ? std::string("copy") : std::string(box.encoder)};
  if (!copy) args.insert(args.end(), {"-ar", "16000"});
  auto partial = PartialOutput::beside(output);
  if (!partial) return runtime::Err("无法创建输出文件: " + partial.error());
  args.push_back(ffmpeg::output_arg_for_ffmpeg(partial->path()));
  auto run = ffmpeg::run_ffmpeg_sidecar(ctx, std::move(args), extraction_limit_secs(source));
  if (!run) return runtime::Err(run.error());
  if (!run->success) {
    logging::error(kTarget, "FFmpeg extract audio error: {}", run->stderr);
    return runtime::Err("FFmpeg error: " + run->failure_words());
  }
  // The source's sound whole, and no shorter than FFmpeg says it wrote: its
  // report counts the packets it muxed, the file those that reached the disk.
  const auto reported = ffmpeg::reported_output_seconds(run->stderr);
  auto written = expected_from(source, [](const ffmpeg::MediaStreams& streams) {
    return ffmpeg::expect_whole(streams, {.picture = false, .sound = true}, {0.3, 0.02});
  });
  written.streams->reported = reported;
  if (auto done = partial->commit_media(ctx, written); !done) return runtime::Err("FFmpeg error: " + done.error());
  return AudioPathResult{output.string()};
}

}  // namespace app_core::ffmpeg_ops

#include "app_core/cli_mode/local_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <system_error>

#include "app_core/app_version.h"
#include "app_core/cli_mode/cloud_flows.h"
#include "app_core/cli_mode/input_words.h"
#include "app_core/cli_mode/paths.h"
#include "app_core/cli_mode/printers.h"
#include "app_core/cli_mode/private_folders.h"
#include "app_core/cli_sign_in/sign_in.h"
#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg/watched_run.h"
#include "app_core/ffmpeg_ops/editing.h"
#include "platform/folders.h"
#include "platform/run_folders.h"
#include "text/utf8.h"

namespace app_core::cli_mode {
namespace {

namespace fs = std::filesystem;

ffmpeg::ToolContext cli_tool_context() {
  ffmpeg::ToolContext ctx;
  ctx.settings = ffmpeg::FfmpegSettings::from_environment();
  if (auto dir = platform::app_data_dir(app_identifier())) ctx.app_data_dir = *dir;
  return ctx;
}

// The folder goes with its contents through the descriptor held.
void remove_quietly(TranscodedAudio& audio) {
  release_private_folder(audio.work);
  audio.work.reset();
}

}  // namespace

std::optional<std::string> local_input_fault(const fs::path& input) {
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "Local file does not exist: " + input.string();
    return "Cannot read " + input.string() + ": " + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "Local path is a folder, not a media file: " + input.string();
  if (!S_ISREG(st.st_mode)) return "Not a regular file: " + input.string();
  return std::nullopt;
}

runtime::Result<TranscodedAudio> transcode_to_mp3(const fs::path& input) {
  if (!text::utf8::is_valid(input.string())) return runtime::Err("Invalid input file path: " + input.string());
  if (auto fault = local_input_fault(input)) return runtime::Err(*fault);

  const ffmpeg::ToolContext ctx = cli_tool_context();
  auto program = ffmpeg::resolve_ffmpeg_binary(ctx);
  if (!program) return runtime::Err(program.error());

  const std::string name = "velmora-cli-" + cli_sign_in::new_state() + ".mp3";
  if (!text::utf8::is_valid(cli_temp_dir().string()))  // a TMPDIR that is no UTF-8
    return runtime::Err("Invalid output file path: " + (cli_temp_dir() / "velmora-cli-XXXXXX" / name).string());
  platform::clear_left_run_folders(cli_temp_dir(), "velmora-cli-");
  watch_for_interruptions();
  auto work = platform::WorkFolder::in_temporary_folder("velmora-cli-");
  if (!work)
    return runtime::Err("Could not create a temporary folder: " + work.error() + " (" + cli_temp_dir().string() + ")");
  TranscodedAudio audio{work->file(name), std::make_shared<platform::WorkFolder>(std::move(*work))};
  // Ctrl+C, SIGTERM or SIGHUP from here until the folder is removed takes
  // it along (FFmpeg is killed first).
  hold_private_folder(audio.work);

  ffmpeg::detail::WatchSpec spec;
  spec.argv.push_back(program->string());
  for (auto& arg : ffmpeg_ops::build_audio_transcode_args(ffmpeg::local_input_arg(input.string()),
                                                          audio.file.string(), std::nullopt))
    spec.argv.push_back(std::move(arg));
  // The total limit holds until FFmpeg first reports progress; then only a
  // stall ends the run, so long media is never cut halfway.
  spec.total_limit = ctx.settings.total_limit;
  spec.stall_limit = ctx.settings.stall_limit;
  spec.progress_lifts_total = true;
  spec.capture = true;
  spec.on_stderr = [](std::string_view line, ffmpeg::detail::Activity& activity) {
    if (line.find("time=") != std::string_view::npos) activity.progress.store(true);
  };
  spec.total_label = "ffmpeg total timeout";
  spec.stall_label = "ffmpeg progress stall";
  auto outcome = ffmpeg::detail::watched_run(std::move(spec));
  if (!outcome) {
    remove_quietly(audio);
    return runtime::Err("Failed to execute FFmpeg: " + outcome.error());
  }
  if (outcome->end != ffmpeg::detail::WatchEnd::Exited) {
    remove_quietly(audio);
    return runtime::Err(outcome->end == ffmpeg::detail::WatchEnd::Stalled
                            ? "FFmpeg transcode failed: no progress for " +
                                  std::to_string(ctx.settings.stall_limit.count() / 1000) + " s"
                            : "FFmpeg transcode failed: no progress within " +
                                  std::to_string(ctx.settings.total_limit.count() / 1000) + " s");
  }
  const std::string report = text::utf8::lossy(outcome->stderr_bytes);
  // A write that failed (a full temporary folder) is named first: FFmpeg
  // may still have exited 0.
  if (auto failed = ffmpeg::find_write_failure(report)) {
    remove_quietly(audio);
    return runtime::Err("FFmpeg transcode failed: " + ffmpeg::write_failure_text(*failed));
  }
  if (!outcome->status.success()) {
    remove_quietly(audio);
    // A picture, or a video without sound: FFmpeg's own words ("Output file
    // #0 does not contain any stream") would not tell the user why.
    if (ffmpeg::is_no_stream_error(report))
      return runtime::Err("The file has no sound to summarize: " + input.string());
    // FFmpeg's last words without its banner; a signal (a file-size limit,
    // the kernel's out-of-memory killer) named first, as FFmpeg never said.
    return runtime::Err("FFmpeg transcode failed: " +
                        platform::describe_child_end(outcome->status, ffmpeg::ffmpeg_error_lines(report)));
  }
  struct stat out {};
  if (::stat(audio.file.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) {
    remove_quietly(audio);
    return runtime::Err("FFmpeg transcode finished but output file was not created");
  }
  // The MP3 is uploaded only when it reads back as long as FFmpeg says it
  // wrote (a third of a second more or less, and 2 %).
  if (auto readable = ffmpeg::check_written_media(
          ctx, audio.file, ffmpeg::ExpectedMedia::lasting_if_known(ffmpeg::reported_output_seconds(report), 0.3, 0.02));
      !readable) {
    remove_quietly(audio);
    return runtime::Err("FFmpeg transcode failed: " + readable.error());
  }
  return audio;
}

void remove_transcode_folder(TranscodedAudio& audio, std::ostream& err) {
  std::error_code ec;
  if (!fs::remove(audio.file, ec) && ec)
    err << "\nWarning: failed to remove temp file " << audio.file.filename().string() << ": " << ec.message() << "\n";
  remove_quietly(audio);
}

int summarize_local_media(const CliConfig& config, const SummarizeCommand& command, Console& console) {
  const fs::path path = expand_input_path(command.input);
  if (auto fault = local_input_fault(path)) {
    console.err << *fault << "\n";
    return 1;
  }
  print_progress("Transcoding to mp3...", console.err);
  auto audio = transcode_to_mp3(path);
  if (!audio) {
    if (interrupted()) return 1;  // FFmpeg was killed by the interruption
    console.err << "\n" << audio.error() << "\n";
    return 1;
  }
  const int code = summarize_audio_file_in_cloud(config, audio->file, command, kUploadingFile, console);
  remove_transcode_folder(*audio, console.err);
  return code;
}

}  // namespace app_core::cli_mode

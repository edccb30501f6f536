// Internal to the editing commands: status events, existence tests and one
// FFmpeg run into a temporary output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::ffmpeg_ops::detail {

inline constexpr const char* kStatusEvent = "transcode-status";

// Emits "transcode-status" with `stage`; a failed emit is ignored.
void emit_status(const shell::Window& window, const std::string& stage);

// `output_dir` when given (used as it is, not created), else the export
// folder (its error text as it is).
runtime::Result<std::filesystem::path> output_folder(const shell::App& app,
                                                     const std::optional<std::string>& output_dir);

// Anything at `path` whose metadata can be read (links followed).
bool entry_exists(const std::filesystem::path& path);

// The outcome of one FFmpeg run into a temporary output.
enum class RunOutcome { Done, Failed, NoOutput };
struct RunResult {
  RunOutcome outcome = RunOutcome::Failed;
  std::string error;  // the runner's text when Failed
};

// Runs `args` (whose last element is the output argument, replaced here by
// the temporary file beside `final_path` in FFmpeg's "file:" form) with `run_ffmpeg_command` under
// `stage`, and moves the finished file into place once it reads back as
// `expected`. A run that fails, leaves nothing or leaves a file that does
// not read back (Failed, with the check's text) leaves nothing behind
// either, and what was at `final_path` stays.
RunResult run_into(const ffmpeg::ToolContext& ctx, std::vector<std::string> args, const std::string& stage,
                   const std::filesystem::path& final_path, const ffmpeg::ExpectedMedia& expected);

// The length of a source, known before the work: an MP4's from its header
// when its boxes show it whole (no program runs; the header's length is the
// one FFprobe gives), anything else's from FFprobe
// (`ffprobe_ops::get_media_duration`, whose errors it gives).
runtime::Result<double> source_length(const ffmpeg::ToolContext& ctx, const std::string& path);

// A failed write of the output (a full disk, a file-size limit): no other
// encoder or argument form is tried after it.
bool ends_the_job(const RunResult& run);

}  // namespace app_core::ffmpeg_ops::detail

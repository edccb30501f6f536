// Internal to the editing commands: status events, existence tests and one
// FFmpeg run into a temporary output.
#pragma once

#include <filesystem>
#include <functional>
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

// A source read once into its streams, before the work: the road takes
// what it needs of it (a length for "-t", whether there is a picture) and
// states from it what it asks of its result (`ffmpeg::expect_whole`,
// `expect_range`, `expect_joined`). An MP4 is read from its boxes (no
// program runs), anything else by FFprobe over its packets, so a source
// whose container states no length (a streamed WebM, a live MKV) is
// measured all the same.
runtime::Result<ffmpeg::MediaStreams> source_streams(const ffmpeg::ToolContext& ctx, const std::string& path);

// What a road asks of its result from its source's streams, or, when the
// source could not be read, nothing known (`expect_unknown`).
ffmpeg::ExpectedMedia expected_from(const runtime::Result<ffmpeg::MediaStreams>& source,
                                    const std::function<ffmpeg::ExpectedStreams(const ffmpeg::MediaStreams&)>& road);

// The length of a source, known before the work: its streams' span, from
// the first packet of any to the last one's end (a leading empty edit and
// a start offset are no length). Errors: those of `source_streams`.
runtime::Result<double> source_length(const ffmpeg::ToolContext& ctx, const std::string& path);

// A failed write of the output (a full disk, a file-size limit): no other
// encoder or argument form is tried after it.
bool ends_the_job(const RunResult& run);

}  // namespace app_core::ffmpeg_ops::detail

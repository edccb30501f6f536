/*
 * Carries the steps the editing commands share: choosing the output folder, measuring a source and
 * running FFmpeg so that only a checked file takes the final name. A command typically reads its
 * source first, derives from it what the result must hold, and hands that to the run. The outcome
 * then tells it whether another attempt makes sense.
 */
#include "app_core/ffmpeg_ops/editing_common.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/media_streams.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "runtime/log.h"
#include "app_core/file_ops/folders.h"

namespace app_core::ffmpeg_ops::detail {

namespace {
constexpr std::string_view kTarget = "app_core::ffmpeg_ops";
}  // namespace

void emit_status(const shell::Window& window, const std::string& stage) {
  (void)window.emit(kStatusEvent, nlohmann::ordered_json(stage));
}

runtime::Result<std::filesystem::path> output_folder(const shell::App& app,
                                                     const std::optional<std::string>& output_dir) {
  if (output_dir) return ffmpeg::resolve_output_folder(*output_dir);
  return file_ops::get_export_dir(app);
}

// A link whose target is gone counts as absent, as does a path that may not be looked up.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

RunResult run_into(const ffmpeg::ToolContext& ctx, std::vector<std::string> args, const std::string& stage,
                   const std::filesystem::path& final_path, const ffmpeg::ExpectedMedia& expected) {
  auto partial = PartialOutput::beside(final_path);
  if (!partial) return {RunOutcome::Failed, "无法创建输出文件: " + partial.error()};
  // Needs a non-empty `args`: the last element is overwritten, so callers must put a placeholder
  // there.
  args.back() = ffmpeg::output_arg_for_ffmpeg(partial->path());
  auto run = ffmpeg::run_ffmpeg_command(ctx, std::move(args), stage);
  if (!run) return {RunOutcome::Failed, run.error()};
  if (auto done = partial->commit_media(ctx, expected); !done) {
    // Kept apart from Failed, with no error text, so a caller can tell an empty run from a broken
    // one.
    if (done.error() == PartialOutput::kNoOutput) return {RunOutcome::NoOutput, {}};
    return {RunOutcome::Failed, done.error()};
  }
  return {RunOutcome::Done, {}};
}

runtime::Result<ffmpeg::MediaStreams> source_streams(const ffmpeg::ToolContext& ctx, const std::string& path) {
  auto read = ffmpeg::read_media_streams(ctx, path);
  // Logged here because `expected_from` drops the error and goes on with unknown expectations.
  if (!read) logging::warn(kTarget, "source {} could not be read into its streams: {}", path, read.error());
  return read;
}

ffmpeg::ExpectedMedia expected_from(const runtime::Result<ffmpeg::MediaStreams>& source,
                                    const std::function<ffmpeg::ExpectedStreams(const ffmpeg::MediaStreams&)>& road) {
  // `road` is called only with streams that were read, so it needs no check of its own.
  return ffmpeg::ExpectedMedia::per_stream(source ? road(*source) : ffmpeg::expect_unknown());
}

runtime::Result<double> source_length(const ffmpeg::ToolContext& ctx, const std::string& path) {
  auto read = source_streams(ctx, path);
  if (!read) return runtime::Err(read.error());
  // A zero or negative span becomes an error, so callers get only lengths above zero.
  if (read->span() <= 0) return runtime::Err(std::string("the file has no length"));
  return read->span();
}

bool ends_the_job(const RunResult& run) {
  // The error text is matched only for Failed; a NoOutput run leaves the way open for another try.
  return run.outcome == RunOutcome::Failed && ffmpeg::is_write_failure_text(run.error);
}

}  // namespace app_core::ffmpeg_ops::detail

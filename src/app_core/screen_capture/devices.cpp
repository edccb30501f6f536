#include "app_core/screen_capture/devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <filesystem>
#include <system_error>

#include "app_core/command_utils_paths.h"
#include "app_core/ffmpeg/mp4_file.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "app_core/screen_capture/screen_capture.h"
#include "runtime/log.h"

namespace app_core::screen_capture {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::screen_capture";
constexpr std::uint64_t kListTimeoutSecs = 10;
constexpr std::uint64_t kMergeTimeoutSecs = 60;

// The concat list of one merge: "list.txt" in a private folder of the
// merge's own in the temporary folder, held open while the merge runs and
// handed to FFmpeg through that descriptor ("/proc/<pid>/fd/<n>/list.txt",
// an absolute path that no rename of the folder's name changes); the names
// in it are the chunks' own absolute paths. Removed when the merge ends.
struct ConcatList {
  static runtime::Result<ConcatList> write(std::string_view text) {
    auto dir = ffmpeg_ops::PrivateTempDir::create("velmora_concat_");
    if (!dir) return runtime::Err("Failed to write concat list: " + dir.error());
    fs::path file = dir->path() / "list.txt";
    if (auto w = ffmpeg_ops::write_whole_file(file, text); !w)
      return runtime::Err("Failed to write concat list: " + w.error());
    return ConcatList{std::move(*dir), std::move(file)};
  }
  const fs::path& path() const { return file; }

  ffmpeg_ops::PrivateTempDir dir;
  fs::path file;
};

// A chunk the list may name: an absolute path without control characters
// (no line feed can start a directive of its own) of an existing regular
// file (no FIFO or device that would hold FFmpeg, no folder).
runtime::Result<void> check_chunk(const std::string& chunk) {
  if (has_control_character(chunk))
    return runtime::Err("Chunk path holds a control character: " + logging::quoted(chunk));
  if (chunk.empty() || chunk.front() != '/') return runtime::Err("Chunk path is not absolute: " + logging::quoted(chunk));
  if (auto ok = command_utils::require_regular_file(chunk); !ok) return ok;
  struct stat st {};
  if (::stat(chunk.c_str(), &st) != 0) return runtime::Err("Chunk not found: " + logging::quoted(chunk));
  if (!S_ISREG(st.st_mode)) return runtime::Err("Not a regular file: " + chunk);
  return {};
}

}  // namespace

std::vector<std::string> capture_source_lines(std::string_view listing) {
  std::vector<std::string> out;
  bool in_listing = false;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.starts_with("Auto-detected sources for")) {
      in_listing = true;
      continue;
    }
    if (!in_listing) continue;
    if (line.size() > 1 && (line.front() == '*' || line.front() == ' ') && line[1] == ' ' &&
        line.find_first_not_of(" *") != std::string_view::npos) {
      out.emplace_back(line);
    } else {
      in_listing = false;  // the listing ended ("Cannot list sources." and the like)
    }
  }
  return out;
}

runtime::Result<std::vector<std::string>> list_capture_devices(ffmpeg::ToolContext ctx) {
  auto run = ffmpeg::run_ffmpeg_sidecar(ctx, {"-hide_banner", "-sources", "pulse"}, kListTimeoutSecs);
  if (!run) return runtime::Err(run.error());
  // FFmpeg ends with 0 also when it cannot reach the sound server (an empty
  // listing); one a signal ended may have stopped mid-listing.
  if (run->status.signalled()) return runtime::Err("FFmpeg could not list the sources: " + run->failure_words());
  return capture_source_lines(run->stdout);
}

runtime::Result<std::string> merge_recording_chunks(ffmpeg::ToolContext ctx, std::vector<std::string> chunk_paths,
                                                    std::string output_path) {
  if (chunk_paths.empty()) return runtime::Err(std::string("No chunks to merge"));
  // One chunk is the recording itself: nothing to write.
  if (chunk_paths.size() == 1) return chunk_paths.front();

  for (const auto& chunk : chunk_paths)
    if (auto ok = check_chunk(chunk); !ok) return runtime::Err(ok.error());
  auto output = ffmpeg::resolve_output_path(output_path);
  if (!output) return runtime::Err(output.error());
  std::error_code ec;
  if (fs::is_directory(*output, ec)) return runtime::Err("Output path is a folder: " + logging::quoted(output_path));
  if (!fs::is_directory(output->parent_path(), ec))
    return runtime::Err("Output folder does not exist: " + logging::quoted(output->parent_path().string()));
  const bool output_exists = fs::exists(*output, ec);
  for (const auto& chunk : chunk_paths) {
    std::error_code eq;
    const bool same = output_exists ? fs::equivalent(*output, chunk, eq) : fs::path(chunk).lexically_normal() == *output;
    if (same) return runtime::Err("Output path is one of the chunks: " + logging::quoted(output_path));
  }

  // What the join holds of each stream, from the chunks' boxes (read
  // before the merge): the chunks end to end, each starting where the one
  // before ended (its longest stream), each stream as its chunk's edits
  // present it; a twentieth of a second for each join (a chunk's sound
  // runs a frame past its picture) and 2 %. A chunk cut with a stream copy
  // holds its packets from the key frame before the cut, and the concat
  // demuxer keeps them in a later chunk: the join may be up to that much
  // longer. None when a chunk gives no length.
  const std::optional<ffmpeg::ExpectedStreams> chunks_asked = [&]() -> std::optional<ffmpeg::ExpectedStreams> {
    std::vector<ffmpeg::ExpectedStreams> parts;
    for (const auto& chunk : chunk_paths) {
      const ffmpeg::Mp4File found = ffmpeg::read_mp4_file(chunk);
      if (!found.picture_end && !found.sound_end) return std::nullopt;
      auto ask = [&](const std::optional<double>& start,
                     const std::optional<double>& end) -> std::optional<ffmpeg::StreamAsk> {
        if (!end) return std::nullopt;
        const double slack = 0.05 + 0.02 * (*end - start.value_or(0.0));
        return ffmpeg::StreamAsk{start.value_or(0.0), *end, slack, slack + found.skipped};
      };
      ffmpeg::ExpectedStreams part;
      part.picture = ask(found.picture_start, found.picture_end);
      part.sound = ask(found.sound_start, found.sound_end);
      parts.push_back(part);
    }
    return ffmpeg::expect_joined(parts, {0.3, 0.02});
  }();
  logging::info(kTarget, "Merging {} chunks into {}", chunk_paths.size(), output_path);
  auto list = ConcatList::write(ffmpeg_ops::concat_list_text(chunk_paths) + "\n");
  if (!list) return runtime::Err(list.error());
  auto partial = ffmpeg_ops::PartialOutput::beside(*output, ".mp4");
  if (!partial) return runtime::Err("Failed to prepare the merged file: " + partial.error());

  // "-nostdin": with its standard input on /dev/null FFmpeg would read it
  // once per packet looking for keys (about 5 % of a stream-copy merge).
  // The list is named by its absolute path, not "file:..." (it is ours, in
  // the folder we hold, and an absolute path is always a file to FFmpeg;
  // "-safe 0" lets the list name the chunks by their absolute paths):
  // a "file:" list together with the protocol whitelist made FFmpeg spend
  // about 1.4 ms more on every chunk, a third more than the copy itself.
  const std::string list_arg = list->path().string();
  std::vector<std::string> args{"-y", "-nostdin", "-protocol_whitelist", "file", "-f", "concat", "-safe", "0",
                                "-i", list_arg, "-c", "copy", ffmpeg::output_arg_for_ffmpeg(partial->path())};
  auto run = ffmpeg::run_ffmpeg_sidecar(ctx, std::move(args), kMergeTimeoutSecs);
  if (!run) return runtime::Err(run.error());
  // A chunk the concat demuxer cannot open or read ends the input there, and
  // FFmpeg still exits 0 with the chunks before it: a recording with its end
  // missing is a failed merge.
  const bool input_failed = run->stderr.find("Impossible to open '") != std::string::npos ||
                            run->stderr.find(list_arg + ": ") != std::string::npos;
  if (!run->success || input_failed) {
    logging::error(kTarget, "FFmpeg merge failed: {}", run->stderr);
    return runtime::Err("FFmpeg merge failed: " + run->failure_words());
  }
  // The merged file must read back as the chunks end to end, stream by
  // stream (a twentieth of a second for each join, where a chunk's sound
  // runs a frame past its picture, and 2 %), or, when a chunk gives no
  // length, as long as FFmpeg says it wrote; until then the older file of
  // the same name stays.
  const ffmpeg::ExpectedStreams asked =
      chunks_asked ? *chunks_asked : ffmpeg::expect_unknown(ffmpeg::reported_output_seconds(run->stderr));
  const auto written = ffmpeg::ExpectedMedia::per_stream(asked);
  if (auto committed = partial->commit_media(ctx, written, /*replace=*/true); !committed)
    return runtime::Err("FFmpeg merge failed: " + committed.error());
  logging::info(kTarget, "Merge completed: {}", output_path);
  return output->string();  // where the file is, by the one output rule
}

}  // namespace app_core::screen_capture

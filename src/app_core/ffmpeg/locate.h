// Where FFmpeg and FFprobe are, and whether they run.
//
// One search order for every caller, decided afresh on each call (nothing is
// cached, so a tool installed or removed while we run is seen at once):
//   1. `VELM_FFMPEG_PATH` (FFmpeg: the only place looked at when set;
//      FFprobe: beside that FFmpeg first),
//   2. beside the running executable,
//   3. the `ffmpeg` folder of the application-data folder (the installer's),
//   4. PATH, absolute entries only (never the current folder),
//   5. the fixed Unix folders of the settings.
// Only executable regular files count. A tool "runs" when "-version" exits 0
// within the probe limit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "runtime/result.h"

struct stat;

namespace app_core::ffmpeg {

enum class ToolSource { EnvOverride, BesideExe, AppData, Path, FixedDir };

struct ToolCandidate {
  std::filesystem::path path;
  ToolSource source = ToolSource::Path;
};

// Existing executable files, in search order, without duplicates.
std::vector<ToolCandidate> tool_candidates(const ToolContext& ctx, std::string_view tool);

// The tool-program facility: the first candidate, or an error text naming
// where it was looked for. Runs nothing.
runtime::Result<std::filesystem::path> create_tool_command(const ToolContext& ctx,
                                                           std::string_view tool);

struct VersionProbe {
  bool started = false;
  bool timed_out = false;
  std::optional<int> exit_code;  // none when a signal ended it
  std::string stdout_text;       // lossy UTF-8
  std::string stderr_text;
  std::string error;             // why it did not start
  bool ok() const { return started && !timed_out && exit_code == 0; }
};
// Runs `program -version` with captured output and the probe limit.
VersionProbe probe_version(const ToolContext& ctx, const std::filesystem::path& program);

// The same program file: device, inode, size and change time (what is
// remembered of a program is kept while this holds).
bool same_program_file(const struct stat& a, const struct stat& b);

// "-version" exits 0.
bool ffmpeg_binary_works(const ToolContext& ctx, const std::filesystem::path& path);
// A working FFmpeg is found by the search.
bool system_ffmpeg_available(const ToolContext& ctx);

// The first candidate whose version probe exits 0 (FFprobe: that starts and
// ends in time); else the application-data path, whether or not it exists.
std::filesystem::path resolve_ffmpeg_path(const ToolContext& ctx);
std::filesystem::path resolve_ffprobe_path(const ToolContext& ctx);
// The tool-program facility can form "ffprobe"; starts nothing.
bool ffprobe_sidecar_available(const ToolContext& ctx);
// The command-line face: `VELM_FFMPEG_PATH` decides alone when set (error
// "FFmpeg not executable at VELM_FFMPEG_PATH: <value>"); else the search;
// else "FFmpeg not found. Please install FFmpeg or set VELM_FFMPEG_PATH.";
// an FFmpeg there that could not be started at all (no pipe or process to
// be had) gives "Could not start FFmpeg (<path>): <the system's words>".
runtime::Result<std::filesystem::path> resolve_ffmpeg_binary(const ToolContext& ctx);

// Availability as the interface and the installer ask it: some candidate runs.
bool is_ffmpeg_available(const ToolContext& ctx);
bool is_ffprobe_available(const ToolContext& ctx);
// The search with its log lines over the candidates of `tool`.
bool locate_media_tool(const ToolContext& ctx, std::string_view tool);

// Command "check_ffmpeg_installed": no arguments; replies a boolean.
bool check_ffmpeg_installed(const ToolContext& ctx);
// Command "check_ffprobe_installed": no arguments; replies a boolean.
bool check_ffprobe_installed(const ToolContext& ctx);

}  // namespace app_core::ffmpeg

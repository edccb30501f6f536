#include "app_core/ffmpeg/locate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <map>
#include <mutex>

#include "app_core/command_utils.h"
#include "app_core/ffmpeg/text.h"
#include "platform/created_files.h"
#include "platform/path_judge.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";

std::string display_name(std::string_view tool) {
  return tool == "ffprobe" ? "FFprobe" : tool == "ffmpeg" ? "FFmpeg" : std::string(tool);
}

std::optional<fs::path> exe_dir(const ToolContext& ctx) {
  if (!ctx.settings.exe_dir.empty()) return fs::absolute(ctx.settings.exe_dir);
  auto exe = platform::current_exe();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

// The override's program: a bare name is looked up on PATH, a path made absolute.
std::optional<fs::path> override_program(std::string_view value) {
  if (value.find('/') == std::string_view::npos) return platform::find_program_on_path(value);
  return fs::absolute(fs::path(std::string(value)));
}

// A value that is not UTF-8 counts as unset, like one of blanks only.
std::string trimmed_override(const ToolContext& ctx) {
  if (!text::utf8::is_valid(ctx.settings.ffmpeg_path_override)) return {};
  return std::string(text::utf8::trim(ctx.settings.ffmpeg_path_override));
}

}  // namespace

std::vector<ToolCandidate> tool_candidates(const ToolContext& ctx, std::string_view tool) {
  std::vector<ToolCandidate> out;
  // A program another user could have swapped for theirs is passed over
  // wherever it was found: yt-dlp is handed FFmpeg's folder and runs what
  // it finds there without the check our own start makes.
  auto add = [&](const fs::path& p, ToolSource source) {
    if (!platform::is_executable_file(p)) return;
    const platform::JudgedPath judged = platform::judge_path(p);
    // A walk the system cut short for want of descriptors or memory is no
    // evidence against the program: it stays a candidate, and its start
    // (which judges it again) names the system's error.
    std::optional<std::string> why = judged.refusal;
    if (!why && judged.error != 0 && judged.error != EMFILE && judged.error != ENFILE && judged.error != ENOMEM)
      why = p.string() + " cannot be examined: " + std::strerror(judged.error);
    if (why) {
      logging::warn(kTarget, "Not using {}: another user could change it: {}", logging::quoted(p.string()), *why);
      return;
    }
    auto norm = p.lexically_normal();
    for (const auto& c : out)
      if (c.path == norm) return;
    out.push_back({norm, source});
  };
  const std::string name = platform::exe_name(tool);
  const std::string over = trimmed_override(ctx);
  if (!over.empty()) {
    auto ffmpeg = override_program(over);
    if (tool == "ffmpeg") {
      if (ffmpeg) add(*ffmpeg, ToolSource::EnvOverride);
      return out;  // the user's explicit choice is the only FFmpeg
    }
    if (ffmpeg) add(ffmpeg->parent_path() / name, ToolSource::EnvOverride);
  }
  if (auto dir = exe_dir(ctx)) {
    if (auto beside = command_utils::sidecar_exe_beside(*dir / "velmora", tool))
      add(*beside, ToolSource::BesideExe);
  }
  // The tools the program installed (a folder an earlier version left open
  // is passed over by the check above).
  if (auto dir = ctx.tool_dir()) add(*dir / name, ToolSource::AppData);
  if (ctx.settings.search_path) {
    if (auto hit = platform::find_program_on_path(name)) add(*hit, ToolSource::Path);
  }
  for (const auto& dir : ctx.settings.fixed_dirs) add(dir / name, ToolSource::FixedDir);
  return out;
}

runtime::Result<fs::path> create_tool_command(const ToolContext& ctx, std::string_view tool) {
  auto candidates = tool_candidates(ctx, tool);
  if (!candidates.empty()) return candidates.front().path;
  if (tool == "ffmpeg" && !trimmed_override(ctx).empty())
    return runtime::Err(fmt::format("{} is not an executable file (VELM_FFMPEG_PATH)",
                                    trimmed_override(ctx)));
  return runtime::Err(fmt::format(
      "{} not found beside the executable, in the application-data folder or on PATH", tool));
}

namespace {

VersionProbe run_version_probe(const ToolContext& ctx, const fs::path& program) {
  VersionProbe probe;
  platform::SpawnOptions opts;
  opts.capture_limit = 1 << 20;
  auto run = platform::run_captured({program.string(), "-version"}, opts,
                                    ctx.settings.version_probe_limit);
  if (!run) {
    probe.error = run.error();
    return probe;
  }
  probe.started = true;
  probe.timed_out = run->timed_out;
  if (!run->status.signalled()) probe.exit_code = run->status.code;
  probe.stdout_text = text::utf8::lossy(run->stdout_text);
  probe.stderr_text = text::utf8::lossy(run->stderr_text);
  return probe;
}

}  // namespace

bool same_program_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Every use of a tool resolves it, and FFmpeg's programs take a few hundred
// milliseconds to start: a probe that passed is remembered for as long as
// the program's file stays the same. A failed one is asked again next time.
VersionProbe probe_version(const ToolContext& ctx, const fs::path& program) {
  struct Passed {
    struct stat identity {};
    VersionProbe probe;
  };
  static std::mutex mutex;
  static std::map<std::string, Passed> passed;
  struct stat now {};
  const bool identified = ::stat(program.c_str(), &now) == 0;
  if (identified) {
    std::lock_guard lock(mutex);
    auto it = passed.find(program.string());
    if (it != passed.end() && same_program_file(it->second.identity, now)) return it->second.probe;
  }
  VersionProbe probe = run_version_probe(ctx, program);
  if (identified && probe.ok()) {
    std::lock_guard lock(mutex);
    passed[program.string()] = Passed{now, probe};
  }
  return probe;
}

namespace {

// A program that is there but could not be started (no pipe or process to
// be had: too many open files, no memory): "Could not start FFmpeg
// (<path>): <the system's words>".
std::string start_failure_text(std::string_view tool, const fs::path& program, const VersionProbe& probe) {
  return fmt::format("Could not start {} ({}): {}", display_name(tool), program.string(), probe.error);
}

// The first candidate that passes its version probe. `strict`: exit code 0;
// otherwise it only has to start and end within the limit. When none does,
// `start_failure` (if given) receives the text of the first one that could
// not even be started.
std::optional<fs::path> first_working(const ToolContext& ctx, std::string_view tool, bool strict,
                                      std::optional<std::string>* start_failure = nullptr) {
  for (const auto& c : tool_candidates(ctx, tool)) {
    auto probe = probe_version(ctx, c.path);
    if (strict ? probe.ok() : (probe.started && !probe.timed_out)) return c.path;
    if (!probe.started && start_failure && !*start_failure) *start_failure = start_failure_text(tool, c.path, probe);
  }
  return std::nullopt;
}

fs::path app_data_fallback(const ToolContext& ctx, std::string_view tool) {
  if (auto dir = ctx.tool_dir()) return *dir / platform::exe_name(tool);
  logging::error(kTarget, "failed to get app data dir");
  return fs::path(platform::exe_name(tool));
}

}  // namespace

bool ffmpeg_binary_works(const ToolContext& ctx, const fs::path& path) {
  return probe_version(ctx, path).ok();
}

bool system_ffmpeg_available(const ToolContext& ctx) {
  return first_working(ctx, "ffmpeg", true).has_value();
}

fs::path resolve_ffmpeg_path(const ToolContext& ctx) {
  if (auto p = first_working(ctx, "ffmpeg", true)) return *p;
  return app_data_fallback(ctx, "ffmpeg");
}

fs::path resolve_ffprobe_path(const ToolContext& ctx) {
  if (auto p = first_working(ctx, "ffprobe", false)) return *p;
  return app_data_fallback(ctx, "ffprobe");
}

bool ffprobe_sidecar_available(const ToolContext& ctx) {
  return create_tool_command(ctx, "ffprobe").has_value();
}

runtime::Result<fs::path> resolve_ffmpeg_binary(const ToolContext& ctx) {
  const std::string over = trimmed_override(ctx);
  if (!over.empty()) {
    auto program = override_program(over);
    if (program) {
      auto probe = probe_version(ctx, *program);
      if (probe.ok()) return *program;
      if (!probe.started && platform::is_executable_file(*program))
        return runtime::Err(start_failure_text("ffmpeg", *program, probe));
    }
    return runtime::Err("FFmpeg not executable at VELM_FFMPEG_PATH: " + over);
  }
  std::optional<std::string> start_failure;
  if (auto p = first_working(ctx, "ffmpeg", true, &start_failure)) return *p;
  // An FFmpeg that is there but could not be started is no missing one.
  if (start_failure) return runtime::Err(*start_failure);
  return runtime::Err("FFmpeg not found. Please install FFmpeg or set VELM_FFMPEG_PATH.");
}

bool locate_media_tool(const ToolContext& ctx, std::string_view tool) {
  const std::string name = display_name(tool);
  for (const auto& c : tool_candidates(ctx, tool)) {
    // The installed copy in the application-data folder has lines of its own.
    const bool installed = c.source == ToolSource::AppData;
    if (installed) {
      logging::info(kTarget, "{} exists in app data directory: {}", tool, c.path.string());
      logging::info(kTarget, "Executing: {}", c.path.string());
    } else {
      logging::info(kTarget, "Checking for {} at: {}", tool, c.path.string());
    }
    auto probe = probe_version(ctx, c.path);
    if (probe.ok()) {
      if (c.source == ToolSource::BesideExe)
        logging::info(kTarget, "{} sidecar is functional", name);
      else if (installed)
        logging::info(kTarget, "{} command succeeded in app data directory", tool);
      else
        logging::info(kTarget, "{} found at: {}", tool, c.path.string());
      return true;
    }
    if (!probe.started) {
      if (installed) logging::info(kTarget, "Failed to execute {} command from app directory", tool);
    } else if (probe.timed_out) {
      logging::info(kTarget, "{} command timed out: {}", tool, c.path.string());
    } else {
      logging::info(kTarget, "{} command failed with error: {}", tool,
                    text::utf8::trim(probe.stderr_text));
    }
  }
  if (!ctx.tool_dir()) logging::info(kTarget, "Could not determine app data directory: {}",
                                     "failed to get app data dir");
  logging::info(kTarget, "{} not found in system PATH or app directory", tool);
  return false;
}

bool is_ffmpeg_available(const ToolContext& ctx) { return locate_media_tool(ctx, "ffmpeg"); }
bool is_ffprobe_available(const ToolContext& ctx) { return locate_media_tool(ctx, "ffprobe"); }

bool check_ffmpeg_installed(const ToolContext& ctx) { return is_ffmpeg_available(ctx); }
bool check_ffprobe_installed(const ToolContext& ctx) { return is_ffprobe_available(ctx); }

}  // namespace app_core::ffmpeg

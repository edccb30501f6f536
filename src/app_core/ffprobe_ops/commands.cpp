/*
 * Answers three questions about a media file with FFprobe: how long it is, whether it has sound,
 * and what a person needs to see when probing goes wrong. The first two refuse special files, run
 * the tool under a time limit and turn its output into a value or an error text. The diagnostics
 * never give an error: they try the FFprobe found on PATH and the sidecar one, and write each
 * outcome, good or bad, as a line of a report. The small helpers at the top build the arguments
 * and shape the texts for these three.
 */
#include "app_core/ffprobe_ops/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg/watched_run.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "text/utf8.h"

namespace app_core::ffprobe_ops {

namespace fs = std::filesystem;
using namespace app_core::ffmpeg;

namespace {

constexpr std::string_view kTarget = "app_core::ffprobe_ops";

// The "-of" options drop the section wrapper and the key, so standard output is a bare number such
// as "12.5" and its line end, with nothing to cut away but white space. "-v error" keeps the
// banner out of standard error, which is quoted in messages.
std::vector<std::string> duration_args(const std::string& path) {
  return {"-v", "error", "-show_entries", "format=duration", "-of",
          "default=noprint_wrappers=1:nokey=1", "-i", local_input_arg(path)};
}

// Expects text that is already trimmed. Empty text gets a message of its own, apart from text that
// is there but is no number.
runtime::Result<double> parse_duration(std::string_view text) {
  if (text.empty()) return runtime::Err("Failed to parse duration: cannot parse float from empty string");
  auto v = parse_float(text);
  if (!v) return runtime::Err("Failed to parse duration: invalid float literal");
  return *v;
}

// The error_code overload keeps a failed lookup, such as a folder that may not be searched, from
// throwing: it reads as "does not exist". A directory counts as existing.
bool path_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(fs::path(p), ec);
}

std::string status_word(const std::string& p) { return path_exists(p) ? "✅ 存在" : "❌ 不存在"; }

// Without a line feed the whole text is the line, as substr clamps the count. "abc\r\ndef" gives
// "abc".
std::string first_line(std::string_view out) {
  if (out.empty()) return "unknown";
  auto line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Outcome of one run. While `ran` is false only `error` means anything; once it is true, `code`,
// `out` and `err` hold what the program left, even if it failed.
struct SystemRun {
  bool ran = false;
  int code = -1;
  std::string out, err, error;
};

// The system "ffprobe" from PATH, bounded by the FFprobe limit.
SystemRun system_ffprobe(const ToolContext& ctx, std::vector<std::string> args) {
  SystemRun r;
  auto program = platform::find_program_on_path("ffprobe");
  if (!program) {
    r.error = "ffprobe not found on PATH";
    return r;
  }
  args.insert(args.begin(), program->string());
  auto run = platform::run_captured(args, platform::SpawnOptions{}, ctx.settings.ffprobe_limit);
  if (!run) {
    r.error = run.error();
    return r;
  }
  // A run cut off by the limit counts as not run, so whatever it printed before that is dropped.
  if (run->timed_out) {
    r.error = "timed out";
    return r;
  }
  r.ran = true;
  // A child ended by a signal has no exit code of its own; -1 keeps it from matching the 0 that
  // callers take for success.
  r.code = run->status.signalled() ? -1 : run->status.code;
  r.out = text::utf8::lossy(run->stdout_text);
  r.err = text::utf8::lossy(run->stderr_text);
  return r;
}

// FFprobe's standard error without its final line end, so that the report
// never ends with a line feed.
std::string error_text(std::string err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  return err;
}

// Works on its own copy, so the caller's path stays as it was.
std::string replace_all(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// FFprobe would wait on a FIFO or read a device without end: refused first.
tl::unexpected<std::string> not_regular_file(const std::string& path) {
  return runtime::Err(std::string(platform::kNotRegularFileText) + ": " + path);
}

}  // namespace

runtime::Result<double> get_media_duration(const ToolContext& ctx, const std::string& file_path) {
  logging::info(kTarget, "Getting media duration for file: {}", file_path);
  if (platform::is_special_file(file_path)) return not_regular_file(file_path);
  auto program = create_tool_command(ctx, "ffprobe");
  if (!program) return runtime::Err("Failed to create sidecar command: " + program.error());
  // FFprobe beside the executable is run as a hidden child of its own, under
  // the limit of the other duration queries; any other is the tool program.
  const auto candidates = tool_candidates(ctx, "ffprobe");
  // Only the first candidate counts. The flag picks the time limit and the wording of the
  // messages; the arguments are the same either way.
  const bool hidden = !candidates.empty() && candidates.front().source == ToolSource::BesideExe;
  detail::WatchSpec spec;
  spec.argv = duration_args(file_path);
  spec.argv.insert(spec.argv.begin(), program->string());
  spec.total_limit = hidden ? ctx.settings.ffprobe_limit : ctx.settings.ffprobe_async_deadline;
  spec.capture = true;
  spec.total_label = "ffprobe duration timeout";
  auto run = detail::watched_run(std::move(spec));
  if (!run) return runtime::Err((hidden ? "Failed to run hidden ffprobe: " : "Failed to spawn ffprobe: ") + run.error());
  // Only a child that exited has a status worth reading, so this comes before the status test.
  // Every other end gives the one timeout error.
  if (run->end != detail::WatchEnd::Exited) {
    logging::warn(kTarget, "get_media_duration: ffprobe timed out, killing process");
    return runtime::Err("FFprobe timed out");
  }
  if (!run->status.success()) {
    std::string err = platform::with_child_end(run->status, text::utf8::lossy(run->stderr_bytes));
    logging::error(kTarget, "{}{}", hidden ? "Hidden ffprobe error: " : "FFprobe error: ", err);
    return runtime::Err("FFprobe error: " + err);
  }
  // FFprobe ends the number with a line feed. Trimming removes it, and output of nothing but
  // blanks becomes empty and so gets the "empty string" message.
  std::string text(text::utf8::trim(text::utf8::lossy(run->stdout_bytes)));
  logging::info(kTarget, "{}{}", hidden ? "Got duration (hidden ffprobe): " : "Got duration: ", text);
  return parse_duration(text);
}

// False and an error are different answers: the timeline export puts silence in place of a source
// only on a plain false, and keeps the source's own sound on an error.
runtime::Result<bool> check_audio_stream(const ToolContext& ctx, const std::string& file_path) {
  logging::info(kTarget, "Checking if file has audio stream: {}", file_path);
  if (platform::is_special_file(file_path)) return not_regular_file(file_path);
  // Selecting "a" leaves only audio streams in the report, so a file without sound gives an empty
  // "streams" list, not a missing one.
  auto out = run_ffprobe_sync(ctx, {"-v", "error", "-select_streams", "a", "-show_entries",
                                    "stream=codec_type", "-of", "json", "-i", format_path_for_ffmpeg(file_path)});
  if (!out) return runtime::Err(out.error());
  logging::info(kTarget, "FFprobe output: {}", *out);
  // Only a whole report says there is no sound: an empty or cut one (an
  // FFprobe that ended well over less) is no answer.
  const auto report = nlohmann::json::parse(*out, nullptr, false);
  // Exceptions are off, so broken JSON parses to a discarded value, which is no object. The test
  // below asks is_object first and so never touches the iterator in that case.
  const auto streams = report.is_object() ? report.find("streams") : report.end();
  if (!report.is_object() || streams == report.end() || !streams->is_array())
    return runtime::Err("FFprobe gave no stream list: " + std::string(text::utf8::head_chars(*out, 200)));
  bool has_audio = false;
  // An empty list leaves the answer false. value() throws on anything but an object, hence the
  // test before it.
  for (const auto& stream : *streams)
    if (stream.is_object() && stream.value("codec_type", "") == "audio") has_audio = true;
  logging::info(kTarget, "File {} has audio: {}", file_path, has_audio);
  return has_audio;
}

// Goes from the path's spelling to the two programs and then to the file itself, so the first bad
// line shows how far things work.
std::string debug_ffprobe(const ToolContext& ctx, const std::string& file_path) {
  logging::info(kTarget, "Debugging ffprobe for file: {}", file_path);
  std::vector<std::string> lines;
  auto add = [&](std::string line) { lines.push_back(std::move(line)); };

  add("文件路径: " + file_path);
  add("路径格式检查:");
  if (file_path.find('/') != std::string::npos) add("  ⚠️ 路径包含正斜杠 (/)");
  if (file_path.find('\\') != std::string::npos) add("  ⚠️ 路径包含反斜杠 (\\)");
  // Both spellings are made whatever the path came with: "/a/b" is also tried as "\a\b". Where a
  // backslash is an ordinary character in names, that is a different file.
  const std::string forward = replace_all(file_path, '\\', '/');
  const std::string backward = replace_all(file_path, '/', '\\');
  add("文件存在检查: " + status_word(file_path));
  add("正斜杠路径存在: " + status_word(forward) + " (" + forward + ")");
  add("反斜杠路径存在: " + status_word(backward) + " (" + backward + ")");

  add("测试系统 ffprobe:");
  // "-version" needs no media file, so a failure here is about the program and not about the
  // target.
  auto version = system_ffprobe(ctx, {"-version"});
  if (!version.ran)
    add("系统 ffprobe 执行失败: " + version.error);
  else if (version.code == 0)
    add("系统 ffprobe 版本: " + first_line(version.out));
  else
    add("系统 ffprobe 错误: " + error_text(version.err));

  add("测试 sidecar ffprobe:");
  if (ffprobe_sidecar_available(ctx)) {
    add("✅ 检测到 sidecar ffprobe");
    auto sidecar = run_ffprobe_command(ctx, {"-version"});
    add(sidecar ? "Sidecar ffprobe 版本: " + first_line(*sidecar) : "Sidecar ffprobe 错误: " + sidecar.error());
    const std::string sanitized = format_path_for_ffmpeg(file_path);
    add("测试路径参数传递:");
    add("原始路径: " + file_path);
    add("sanitize 后路径: " + sanitized);
    add(path_exists(file_path) ? "✅ 原始路径可访问" : "❌ 原始路径不可访问");
    // Two characters are required because a lone quote would be both front and back.
    if (sanitized.size() >= 2 && sanitized.front() == '"' && sanitized.back() == '"') {
      const std::string unquoted = sanitized.substr(1, sanitized.size() - 2);
      add(path_exists(unquoted) ? "✅ 去除引号后路径可访问" : "❌ 去除引号后路径不可访问");
    }
  } else {
    add("❌ 未检测到 sidecar ffprobe");
  }

  add("测试目标文件: " + file_path);
  if (!path_exists(file_path)) {
    add("❌ 目标文件不存在");
  } else {
    add("✅ 目标文件存在");
    // A FIFO or device is refused before anything opens it for real: the
    // open or the read would wait for a writer that never comes.
    platform::RegularFile file = platform::open_regular_file(file_path);
    // A failed open has two causes to tell apart: the path is no regular file, or the system gave
    // an errno value.
    if (!file) {
      add("❌ 文件打开失败: " + (file.not_regular ? std::string(platform::kNotRegularFileText)
                                                 : std::string(std::strerror(file.error))));
    } else {
      char buf[16];
      ssize_t n;
      // A signal can interrupt the read before any byte arrives; that is no failure, so it is
      // tried again. Zero bytes, from an empty file, count as readable.
      while ((n = ::read(file.fd, buf, sizeof buf)) < 0 && errno == EINTR) {
      }
      if (n < 0)
        add(std::string("❌ 文件内容读取失败: ") + std::strerror(errno));
      else
        add("✅ 文件内容可读取");
    }
    // Each spelling is checked for a special file on its own, as the two may name different files.
    auto row = [&](const std::string& path, const std::string& label) {
      if (platform::is_special_file(path)) {
        add("❌ 系统命令" + label + "执行失败: " + std::string(platform::kNotRegularFileText));
        return;
      }
      auto r = system_ffprobe(ctx, duration_args(path));
      if (!r.ran)
        add("❌ 系统命令" + label + "执行失败: " + r.error);
      else if (r.code == 0)
        add("✅ 系统命令" + label + "获取时长: " + std::string(text::utf8::trim(r.out)));
      else
        add("❌ 系统命令" + label + "获取时长失败: " + error_text(r.err));
    };
    row(file_path, "");
    row(backward, "(反斜杠)");
  }

  // The line feed goes before every line but the first, so the report has none added at its end.
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) report += '\n';
    report += lines[i];
  }
  return report;
}

}  // namespace app_core::ffprobe_ops

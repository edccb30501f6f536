/*
 * Installs yt-dlp and Deno into the application's libs folder and makes sure they are there before
 * a download starts. An installation takes the expected SHA-256 from the settings or a checksum
 * list, then tries the sources in turn until one delivers a matching file. Downloads get temporary
 * names in the libs folder, and a program is renamed to its final name only after it has answered
 * "--version". A mutex for each tool keeps two installations from writing the same temporary
 * files. Progress goes out as status events, while errors travel back as text that callers prefix
 * and pass on.
 */
#include "app_core/yt_dlp/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "app_core/ffmpeg/install.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/net/file_writer.h"
#include "app_core/yt_dlp/fetch.h"
#include "app_core/yt_dlp/zip_names.h"
#include "platform/regular_file.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/ascii.h"
#include "platform/created_files.h"

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kTarget = "app_core::yt_dlp::install";
constexpr std::string_view kFailedMessage = "下载失败，请检查网络连接";

// What differs between the two installations.
struct Tool {
  const char* name;          // "yt-dlp", "Deno"
  const char* prefix;        // log prefix
  const char* event;
  const char* start_message;
  const char* source_message;  // "{n}/{total}" filled in
  // Put directly before the system's error text, so it carries its own ": ".
  const char* write_failure;
  // The download's file name; the checksum list is searched for this same name.
  const char* asset;
  // Holds for each request, not for the installation: with 60 seconds, a checksum list and three
  // sources may take up to 240.
  std::chrono::seconds timeout;
  // Empty means that the checksum list decides.
  std::string sha256;
  std::string checksum_url;
  std::vector<std::string> sources;
};

// One lock for each tool, shared by the whole process, so yt-dlp and Deno can install side by
// side. Neither is recursive: a caller that holds one must release it before calling that tool's
// install function.
std::mutex& install_mutex(const char* name) {
  static std::mutex ytdlp, deno;
  return std::string_view(name) == "yt-dlp" ? ytdlp : deno;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The digest the download must have: the setting, else the checksum list.
runtime::Result<std::string> expected_digest(const Tool& tool) {
  if (!tool.sha256.empty()) {
    if (!is_sha256_hex(tool.sha256)) return runtime::Err("the configured SHA-256 is not 64 hex digits");
    // The downloaded file's digest is lower-case and the two are compared as plain strings, so a
    // setting in capitals would never match.
    return text::ascii_lower(tool.sha256);
  }
  auto list = fetch_text(tool.checksum_url, FetchOptions{tool.timeout, 10});
  if (!list) return runtime::Err("checksum list unavailable: " + list.error());
  auto digest = ffmpeg::checksum_from_list(*list, tool.asset);
  if (!digest) return runtime::Err(std::string("checksum list names no ") + tool.asset);
  return *digest;
}

// For clean-up after another error: a missing file or a failed removal is ignored, so the first
// error stays the one reported.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// Proves that the program really starts on this system, which a matching digest cannot show. A
// start that fails, an answer later than the probe limit and an unsuccessful exit each give their
// own error; the printed version itself is not looked at.
runtime::Result<void> answers_version(const YtdlpContext& ctx, const std::filesystem::path& program) {
  platform::SpawnOptions options;
  options.search_path = false;
  auto run = platform::run_captured({program.string(), "--version"}, options, ctx.settings.version_probe_limit);
  if (!run) return runtime::Err(run.error());
  if (run->timed_out) return runtime::Err("\"--version\" did not answer in time");
  if (!run->status.success()) return runtime::Err("\"--version\" ended with " + run->status.describe());
  return {};
}

namespace {

// Made runnable by all, changeable by the user alone, on the opened file:
// never through a link put at its name.
runtime::Result<void> make_executable(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging if a FIFO
  // stands at the name. Reading rights are enough, since fchmod asks for ownership of the file and
  // not for a writable descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return runtime::Err(std::strerror(errno));
  // errno is kept before close, which may overwrite it.
  const int error = ::fchmod(fd, platform::kProgramFileMode) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) return runtime::Err(std::strerror(error));
  return {};
}

// Tries the sources in order. A verified download is handed to `accept`
// (which moves it into place); when that fails too, the next source follows.
// Returns the all-sources error when no source was accepted.
runtime::Result<void> download_run(const YtdlpContext& ctx, const Tool& tool, const std::filesystem::path& download,
                                   const std::function<runtime::Result<void>()>& accept) {
  // Asked for once, before the loop, because all sources must deliver the same file. An error is
  // not returned here: the loop then reports it for each source without downloading, and the run
  // ends through the usual all-sources failure.
  auto digest = expected_digest(tool);
  std::string last_error;
  const std::size_t total = tool.sources.size();
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t n = i + 1;
    const std::string& url = tool.sources[i];
    logging::info(kTarget, "{} Trying source {}: {}", tool.prefix, n, url);
    // The pattern is a field of the tool and not a compile-time constant, hence fmt::runtime. It
    // takes the source number, then the total: the second of three sources shows "2/3".
    ctx.emit_status(tool.event, "downloading", fmt::format(fmt::runtime(tool.source_message), n, total));
    if (!digest) {
      last_error = "No expected SHA-256 for " + std::string(tool.asset) + ": " + digest.error();
      logging::warn(kTarget, "{} {}", tool.prefix, last_error);
      continue;
    }
    auto fetched = fetch_to_file(url, download, FetchOptions{tool.timeout, 10});
    if (!fetched) {
      const auto& f = fetched.error();
      switch (f.kind) {
        case FetchFailure::Kind::Connect:
          last_error = "Connection failed: " + f.text;
          logging::warn(kTarget, "{} Source {} failed: {}", tool.prefix, n, last_error);
          break;
        case FetchFailure::Kind::Status:
          last_error = "HTTP " + f.text;
          logging::warn(kTarget, "{} Source {} returned {}", tool.prefix, n, last_error);
          break;
        case FetchFailure::Kind::Read:
          last_error = "Failed to read response: " + f.text;
          logging::warn(kTarget, "{} {}", tool.prefix, last_error);
          break;
        case FetchFailure::Kind::Write:
          last_error = std::string(tool.write_failure) + f.text;
          logging::warn(kTarget, "{} {}", tool.prefix, last_error);
          break;
      }
      // fetch_to_file leaves a partial body behind, and its removal is up to this caller.
      remove_quietly(download);
      continue;
    }
    // Checked before accept, so a file with the wrong digest is neither run nor unpacked.
    if (fetched->sha256 != *digest) {
      last_error = fmt::format("SHA-256 mismatch for {}: expected {}, got {}", tool.asset, *digest, fetched->sha256);
      logging::warn(kTarget, "{} {}", tool.prefix, last_error);
      remove_quietly(download);
      continue;
    }
    // For yt-dlp this includes the trial run, so a program that matches its digest but does not
    // start here still leads to the next source. For Deno it only renames the archive; a later
    // unpacking error does not come back to this loop.
    if (auto accepted = accept(); !accepted) {
      last_error = accepted.error();
      logging::warn(kTarget, "{} {}", tool.prefix, last_error);
      remove_quietly(download);
      continue;
    }
    logging::info(kTarget, "{} Downloaded from source {}", tool.prefix, n);
    return {};
  }
  ctx.emit_status(tool.event, "failed", kFailedMessage);
  // Carries only the last source's error; the earlier ones are in the log.
  return runtime::Err(fmt::format("Failed to download {} from all sources. Last error: {}", tool.name, last_error));
}

runtime::Result<std::filesystem::path> create_libs_dir(const YtdlpContext& ctx) {
  auto dir = ctx.libs_dir();
  if (!dir) return runtime::Err(dir.error());
  std::error_code ec = platform::make_folders(*dir);
  if (ec) return runtime::Err("Failed to create libs directory: " + ec.message());
  return *dir;
}

Tool ytdlp_tool(const YtdlpSettings& s) {
  // The values are matched to the fields of Tool by position, so a field added or moved there must
  // be added or moved here and in deno_tool.
  return Tool{"yt-dlp", "[install_ytdlp_internal]", kYtdlpInstallEvent, "正在自动下载视频缓存组件...",
              "正在下载... (源 {}/{})", "Failed to write file: ", kYtdlpAsset, s.ytdlp_download_timeout,
              s.ytdlp_sha256, s.ytdlp_checksum_url, ytdlp_sources(s)};
}

Tool deno_tool(const YtdlpSettings& s) {
  return Tool{"Deno", "[install_deno]", kDenoInstallEvent, "正在下载 Deno JS 运行时...",
              "正在下载 Deno... (源 {}/{})", "Failed to write zip file: ", kDenoAsset, s.deno_download_timeout,
              s.deno_sha256, s.deno_checksum_url, deno_sources(s)};
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool is_deno_entry(std::string_view name) {
  // The slash is part of the match, so "bin/deno" is taken and "mydeno" is not. A bare "/deno" has
  // just 5 characters and is refused, as it names no folder.
  return name == "deno" || (name.size() > 5 && name.substr(name.size() - 5) == "/deno");
}

// The archive reader shows every "\" of an entry's name as "/". Whether the
// entry read under `shown` (the `seen`-th entry shown so) is the program is
// asked of its name as stored, so "bin\deno" is not taken. An entry whose
// stored name cannot be told (no central directory read) is judged as shown.
bool is_stored_deno_entry(const std::vector<std::string>& stored, const std::string& shown, int seen) {
  for (const std::string& name : stored) {
    std::string as_shown = name;
    std::replace(as_shown.begin(), as_shown.end(), '\\', '/');
    // The count goes down only on a name that is shown alike, because && stops before it
    // otherwise. Take stored names "bin\deno" and "bin/deno", both shown as "bin/deno". With seen
    // 0 the first is judged and refused; with seen 1 the first match lowers it to 0, and the
    // second is judged and taken.
    if (as_shown == shown && seen-- == 0) return is_deno_entry(name);
  }
  return is_deno_entry(shown);
}

// Writes the bytes of the archive's current entry into `fd`. Errors: the
// archive's own text for a damaged entry, the system's text with its number
// for a failed write ("No space left on device (os error 28)").
runtime::Result<void> copy_entry(archive* a, int fd) {
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    // A warning still delivers usable data, so only results worse than that end the copy.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a);
      return runtime::Err(why ? why : "the archive entry cannot be read");
    }
    // Each block is written at the offset the archive gives for it, so blocks that do not adjoin
    // still land in the right place.
    if (!net::pwrite_all(fd, static_cast<const char*>(block), size, static_cast<std::uint64_t>(offset)))
      return runtime::Err(file_ops::os_error_text(errno));
  }
}

// Copies the first entry named "deno" (or ".../deno") of the archive into
// `out`. Error texts as the interface shows them.
runtime::Result<void> extract_deno(const std::filesystem::path& zip, const std::filesystem::path& out) {
  {
    // Opened once just to tell a file that cannot be opened, with the system's reason, from one
    // that is no readable archive. The descriptor is not used further.
    const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runtime::Err(std::string("Failed to open zip file: ") + std::strerror(errno));
    ::close(fd);
  }
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
    return runtime::Err(std::string("Failed to read zip archive: ") + archive_error_string(a.get()));
  const std::vector<std::string> stored = stored_zip_names(zip);
  std::map<std::string, int> seen;  // entries read so far under each name
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return runtime::Err("Failed to find deno binary in zip archive");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return runtime::Err(std::string("Failed to read zip entry: ") + archive_error_string(a.get()));
    const char* utf8_name = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the name's raw bytes are then used
    // instead.
    const char* raw_name = utf8_name ? utf8_name : archive_entry_pathname(entry);
    if (!raw_name) return runtime::Err("Failed to read zip entry name: no name");
    const std::string name(raw_name);
    // The counter must go up for each entry shown under this name, taken or not, since it picks
    // the matching stored name. The first test depends on the shown name alone, so entries of one
    // name are either all counted or all passed over.
    if (!is_deno_entry(name) || !is_stored_deno_entry(stored, name, seen[name]++)) continue;
    logging::info(kTarget, "[install_deno] Found {} in zip, extracting...", name);
    // Created for the user alone and not yet executable; put_in_place sets the final mode.
    // release() gives up the owner, so the close below is the only one.
    const int fd = platform::open_regular_file_for_write(out, O_CREAT | O_TRUNC, 0600).release();
    if (fd < 0) return runtime::Err("Failed to create output file: " + file_ops::os_error_text(errno));
    auto copied = copy_entry(a.get(), fd);
    // A delayed write error may show up only at close, so its result counts as well. An error from
    // the copy is reported first.
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (!copied) return runtime::Err("Failed to extract file: " + copied.error());
    if (close_error != 0) return runtime::Err("Failed to extract file: " + file_ops::os_error_text(close_error));
    return {};
  }
}

// Checks the new program and moves it into place.
runtime::Result<void> put_in_place(const YtdlpContext& ctx, const std::filesystem::path& fresh,
                                   const std::filesystem::path& target, const char* write_failure) {
  // The order matters: the program must be executable before it can be tried, and tried before the
  // rename, so an installed program is replaced only by one that runs. Both names lie in the same
  // folder, where the rename swaps the file in one step and nobody sees half a program.
  if (auto ok = make_executable(fresh); !ok) return runtime::Err(write_failure + ok.error());
  if (auto ok = answers_version(ctx, fresh); !ok) return runtime::Err("Downloaded program does not run: " + ok.error());
  std::error_code ec;
  std::filesystem::rename(fresh, target, ec);
  if (ec) return runtime::Err(write_failure + ec.message());
  return {};
}

}  // namespace

std::vector<std::string> ytdlp_sources(const YtdlpSettings& s) {
  // Tried in this order: CDN, mirror, then the latest GitHub release. Each path begins with a
  // slash, so the bases are expected without one at the end.
  return {s.cdn_base + "/libs/" + kYtdlpAsset, s.mirror_base + "/libs/" + kYtdlpAsset,
          s.github_base + "/yt-dlp/yt-dlp/releases/latest/download/" + kYtdlpAsset};
}

std::vector<std::string> deno_sources(const YtdlpSettings& s) {
  return {s.cdn_base + "/libs/" + kDenoAsset, s.mirror_base + "/libs/" + kDenoAsset,
          s.github_base + "/denoland/deno/releases/latest/download/" + kDenoAsset};
}

// One another user could have swapped counts as missing and is installed
// again.
bool tool_present(const std::filesystem::path& path) {
  // For "a/libs/yt-dlp" the second argument is "a", the folder that holds the libs folder.
  return platform::is_executable_file(path) && platform::only_user_can_change(path, path.parent_path().parent_path());
}

// Downloads even when a yt-dlp is already present; whether one is needed is for the caller to
// decide. The old program stays in place until the new one has passed its checks, so a failed
// installation leaves it as it was.
runtime::Result<std::string> install_ytdlp_internal(const YtdlpContext& ctx) {
  auto dir = create_libs_dir(ctx);
  if (!dir) return runtime::Err(dir.error());
  std::lock_guard serial(install_mutex("yt-dlp"));
  const Tool tool = ytdlp_tool(ctx.settings);
  const auto target = *dir / "yt-dlp";
  const auto download = *dir / ".yt-dlp.download";
  logging::info(kTarget, "[install_ytdlp_internal] Installing yt-dlp to {}", dir->string());
  ctx.emit_status(tool.event, "downloading", tool.start_message);
  // A program that downloads but does not run counts as a failed source.
  auto fetched = download_run(ctx, tool, download,
                              [&] { return put_in_place(ctx, download, target, tool.write_failure); });
  if (!fetched) return runtime::Err(fetched.error());
  logging::info(kTarget, "[install_ytdlp_internal] yt-dlp installed successfully at {}", target.string());
  ctx.emit_status(tool.event, "completed", "视频缓存组件安装完成");
  return target.string();
}

// Works in two stages: a verified archive is fetched and renamed, then the program is unpacked
// beside it, tried and moved into place. As with yt-dlp, an existing Deno is not looked for and is
// replaced only at the last step.
runtime::Result<std::string> install_deno(const YtdlpContext& ctx) {
  auto dir = create_libs_dir(ctx);
  if (!dir) return runtime::Err(dir.error());
  std::lock_guard serial(install_mutex("Deno"));
  const Tool tool = deno_tool(ctx.settings);
  const auto archive_path = *dir / kDenoAsset;
  const auto download = *dir / ".deno-archive.download";
  const auto extracted = *dir / ".deno.download";
  const auto target = *dir / "deno";
  logging::info(kTarget, "Installing Deno to {}", dir->string());
  ctx.emit_status(tool.event, "downloading", tool.start_message);
  auto fetched = download_run(ctx, tool, download, [&]() -> runtime::Result<void> {
    std::error_code ec;
    std::filesystem::rename(download, archive_path, ec);
    if (ec) return runtime::Err("Failed to write zip file: " + ec.message());
    return {};
  });
  if (!fetched) return runtime::Err(fetched.error());
  ctx.emit_status(tool.event, "extracting", "正在解压 Deno...");
  logging::info(kTarget, "[install_deno] Extracting zip file {}", archive_path.string());
  auto extracted_ok = extract_deno(archive_path, extracted);
  if (!extracted_ok) {
    remove_quietly(extracted);
    // Compares with the exact text extract_deno returns, so the two must be changed together. An
    // archive without the program is of no use and goes; after other unpacking errors it stays.
    if (extracted_ok.error() == "Failed to find deno binary in zip archive") remove_quietly(archive_path);
    return runtime::Err(extracted_ok.error());
  }
  if (auto placed = put_in_place(ctx, extracted, target, "Failed to create output file: "); !placed) {
    remove_quietly(extracted);
    return runtime::Err(placed.error());
  }
  // Reached only once the program is in place, which makes the archive superfluous.
  remove_quietly(archive_path);
  logging::info(kTarget, "Deno installed successfully at {}", target.string());
  ctx.emit_status(tool.event, "completed", "Deno JS 运行时安装完成");
  return target.string();
}

// Returns the path of a usable yt-dlp, installing it first if needed. yt-dlp is required, so its
// failure is returned; Deno is optional, so a failure there is only logged and the path is
// returned all the same.
runtime::Result<std::filesystem::path> ensure_ytdlp_ready(const YtdlpContext& ctx) {
  auto path = ctx.ytdlp_path();
  if (!path) return runtime::Err(path.error());
  if (tool_present(*path)) {
    logging::info(kTarget, "[yt-dlp] ✅ Found yt-dlp at {}", logging::quoted(path->string()));
  } else {
    // Decided before any status is sent, so offline use shows no installation starting. The error
    // tells the user where to put the program by hand.
    if (ctx.settings.offline) {
      logging::warn(kTarget, "[yt-dlp] yt-dlp not found at {} and VELMORA_OFFLINE=1: not downloading",
                    logging::quoted(path->string()));
      return runtime::Err("Failed to install video downloader: " + std::string(kOfflineNoDownload) + "; put yt-dlp at " +
                          path->string());
    }
    logging::info(kTarget, "[yt-dlp] ⚠️ yt-dlp not found at {}, downloading automatically...",
                  logging::quoted(path->string()));
    ctx.emit_status(kAutoInstallEvent, "installing", "正在自动安装视频缓存组件...");
    // Taking the lock waits for an installation that is already running; the second look then
    // finds its result and spares a repeated download.
    std::unique_lock serial(install_mutex("yt-dlp"));
    const bool installed_meanwhile = tool_present(*path);
    // install_ytdlp_internal takes the same mutex, so holding it across that call would block this
    // thread on itself.
    serial.unlock();
    if (installed_meanwhile) {
      logging::info(kTarget, "[yt-dlp] ✅ yt-dlp auto-installed at: {}", path->string());
    } else {
      auto installed = install_ytdlp_internal(ctx);
      if (!installed) {
        logging::warn(kTarget, "[yt-dlp] ❌ Failed to auto-install yt-dlp: {}", installed.error());
        // Sent in addition to the installer's own status, under the event for automatic
        // installation, and with the detailed reason.
        ctx.emit_status(kAutoInstallEvent, "failed", "安装失败: " + installed.error());
        return runtime::Err("Failed to install video downloader: " + installed.error());
      }
      logging::info(kTarget, "[yt-dlp] ✅ yt-dlp auto-installed at: {}", *installed);
    }
    ctx.emit_status(kAutoInstallEvent, "completed", "视频缓存组件安装完成");
  }
  auto deno = ctx.deno_path();
  // When not even Deno's path can be told, both branches are skipped and yt-dlp is used without
  // it.
  if (deno && !tool_present(*deno) && ctx.settings.offline) {
    logging::info(kTarget, "[yt-dlp] Deno not found; VELMORA_OFFLINE=1, running yt-dlp without it");
  } else if (deno && !tool_present(*deno)) {
    logging::info(kTarget, "[yt-dlp] Deno not found, downloading automatically...");
    std::unique_lock serial(install_mutex("Deno"));
    const bool installed_meanwhile = tool_present(*deno);
    // Released for the same reason as above: install_deno locks it again.
    serial.unlock();
    if (!installed_meanwhile) {
      auto installed = install_deno(ctx);
      if (installed) {
        logging::info(kTarget, "[yt-dlp] Deno auto-installed at: {}", *installed);
      } else {
        logging::warn(kTarget, "[yt-dlp] Failed to auto-install Deno: {}", installed.error());
      }
    }
  }
  return *path;
}

}  // namespace app_core::yt_dlp

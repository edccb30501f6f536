/*
 * Fetches one archive holding both FFmpeg programs, proves it by digest and puts the two programs
 * into the tool folder. ffmpeg_launch_task starts the work when either program fails its search;
 * auto_install_ffmpeg_tools owns the staging folder and its clean-up, and install_into does the
 * steps between. A Sink carries each response body from http_get to memory (the checksum list) or
 * to disk (the archive), hashing the latter as it passes. The order matters: nothing is unpacked
 * before the digests agree, and nothing leaves staging before both programs have run. Errors
 * travel upwards as text, and the launch task logs and emits them.
 */
#include "app_core/ffmpeg/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/net/client.h"
#include "runtime/log.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "platform/created_files.h"

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg";
constexpr std::string_view kRootTarget = "app_core";
// 1,048,576 bytes. on_body refuses the piece that would pass this size, so a list of exactly this
// length is still taken.
constexpr std::size_t kChecksumListLimit = 1 << 20;

// Lets a unique_ptr own the digest context, so the early returns of install_into free it too.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Frees the libarchive reader on each way out of extract_tools, including errors in the middle of
// an entry.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Two lower-case digits per byte, high half first: 0xAF gives "af", and the 32 bytes of a SHA-256
// give 64 digits. The lower case matters, since install_into compares the result as plain text.
std::string hex(const unsigned char* data, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Upper-case digits pass as well, so callers lower the text before comparing it. The cast is
// needed because isxdigit is undefined for a negative char, which a non-ASCII byte can be.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The last path segment of a URL, without query or fragment.
std::string url_file_name(std::string_view url) {
  // The query goes first, as it may hold a slash of its own: "a/b/tool.zip?from=x/y" must give
  // "tool.zip", not "y". Without either mark the position is npos and substr keeps the whole text.
  auto end = url.find_first_of("?#");
  url = url.substr(0, end);
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The system's HTTP client with the installer's bounds (redirects, time-outs).
net::ClientOptions client_options(const FfmpegSettings& s) {
  net::ClientOptions o;
  o.name = "FFmpeg download client";
  o.max_redirects = static_cast<int>(s.max_redirects);
  o.total_timeout = std::chrono::duration_cast<net::Millis>(s.http_total_timeout);
  o.connect_timeout = std::chrono::duration_cast<net::Millis>(s.http_connect_timeout);
  return o;
}

// Where a response body goes. Either `memory` or `file` must be set before the request, and
// `memory` wins if both are. `digest` is fed in file mode only; `write_failed` lets callers tell a
// disk error from a network one.
struct Sink {
  std::FILE* file = nullptr;      // download to a file...
  std::string* memory = nullptr;  // ...or into memory, up to `limit`
  std::size_t limit = 0;
  EVP_MD_CTX* digest = nullptr;
  bool write_failed = false;
  std::string write_error;
};

bool on_body(Sink& sink, std::string_view data) {
  if (sink.memory) {
    // Tested before appending, so the text in memory never grows past the limit, whatever length
    // the server announces.
    if (sink.memory->size() + data.size() > sink.limit) return false;
    sink.memory->append(data);
    return true;
  }
  if (std::fwrite(data.data(), 1, data.size(), sink.file) != data.size()) {
    // errno is turned into text at once, before later calls during the request's end can overwrite
    // it.
    sink.write_failed = true;
    sink.write_error = std::strerror(errno);
    return false;
  }
  // Reached only when the file took the whole piece, so the digest covers the same bytes, in the
  // same order, as the file was given.
  if (sink.digest) EVP_DigestUpdate(sink.digest, data.data(), data.size());
  return true;
}

// One GET; the error text of the failure, or the HTTP status when it is not
// 2xx (whose body is not read). `body_failed` tells a failure after a 2xx
// head (the body broke off or ran past the time-out) from one before it.
std::optional<std::string> http_get(const net::Client& client, const std::string& url, Sink& sink,
                                    bool* body_failed = nullptr) {
  net::Request req;
  req.url = url;
  // Stays 0 when no response head arrives, which is how a failed connection is told from a body
  // that broke off.
  int status = 0;
  req.on_head = [&](const net::ResponseHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;
  };
  req.on_body = [&](std::string_view data) { return on_body(sink, data); };
  auto res = client.fetch(req);
  if (!res) {
    if (body_failed) *body_failed = status >= 200 && status <= 299;
    // A write error makes on_body stop the transfer, so the disk's own words are preferred to the
    // client's message about the stop.
    if (sink.write_failed) return "write: " + sink.write_error;
    return res.error().message;
  }
  if (status < 200 || status > 299) return fmt::format("HTTP status {}", status);
  return std::nullopt;
}

// Gets the digest the archive must have, in lower case. A configured digest wins and needs no
// request; a malformed one is an error and does not fall back to the list. With neither a digest
// nor a list address the installation ends here, so an archive is never accepted unchecked.
runtime::Result<std::string> expected_checksum(const net::Client& client, const FfmpegSettings& s) {
  if (!s.download_sha256.empty()) {
    if (!is_sha256_hex(s.download_sha256))
      return runtime::Err("The configured FFmpeg SHA-256 is not 64 hexadecimal digits");
    return text::ascii_lower(s.download_sha256);
  }
  if (s.checksum_url.empty()) return runtime::Err("No SHA-256 configured for the FFmpeg archive");
  std::string list;
  Sink sink;
  sink.memory = &list;
  sink.limit = kChecksumListLimit;
  if (auto err = http_get(client, s.checksum_url, sink))
    return runtime::Err("Failed to get FFmpeg checksum: " + *err);
  // The list is searched for the archive's own file name as it stands in the download address, so
  // the two settings have to name the same file.
  auto sum = checksum_from_list(list, url_file_name(s.download_url));
  if (!sum) return runtime::Err("No SHA-256 for " + url_file_name(s.download_url) + " in the checksum list");
  return *sum;
}

// Extracts the first regular file named `ffmpeg` and the first named
// `ffprobe` into `dest`, mode 0755. Answers the entry count.
runtime::Result<std::size_t> extract_tools(const fs::path& archive_path, const fs::path& dest,
                                           std::map<std::string, fs::path>& found) {
  const int archive_fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) return runtime::Err(fmt::format("Failed to open zip file: {}", std::strerror(errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } archive_file{archive_fd};
  // Declared after the file, so the reader is freed before the file closes.
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  // All filters and formats that libarchive supports are enabled, so the archive may also be a
  // compressed tar, although the messages speak of a zip.
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, 1 << 16) != ARCHIVE_OK)
    return runtime::Err(fmt::format("Failed to read zip archive: {}", archive_error_string(a.get())));
  std::size_t count = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse: a warning still leaves a usable entry and is let
    // through, while a failed or fatal result ends the extraction.
    if (r < ARCHIVE_WARN)
      return runtime::Err(fmt::format("Failed to read zip entry: {}", archive_error_string(a.get())));
    // Counted before the filters below, so folders and files that are passed over are included.
    ++count;
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return runtime::Err("Failed to read zip entry name: the name could not be decoded");
    const std::string name = raw_name;
    if (!text::utf8::is_valid(name))
      return runtime::Err("Failed to read zip entry name: not UTF-8: " + text::utf8::lossy(name));
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // Only the last part of the entry's name is used, so folders in the archive have no say in
    // where a file is written: "build/bin/ffprobe.exe" and "../ffprobe" both become
    // `dest`/ffprobe.
    const std::string base = fs::path(name).filename().string();
    std::string tool;
    if (base == "ffmpeg" || base == "ffmpeg.exe") tool = "ffmpeg";
    if (base == "ffprobe" || base == "ffprobe.exe") tool = "ffprobe";
    // The first match wins. Opening the file again for a later one would truncate the program
    // already extracted.
    if (tool.empty() || found.count(tool)) continue;
    logging::info(kTarget, "Found {} at: {}", tool, name);
    const fs::path out = dest / tool;
    // Private while it is written, made runnable on the descriptor (never
    // through the path) once whole.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, platform::kPrivateFileMode);
    if (fd < 0) return runtime::Err(fmt::format("Failed to create {} binary: {}", tool, std::strerror(errno)));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::string error;
    while (true) {
      int rr = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr < ARCHIVE_WARN) {
        error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error";
        break;
      }
      // A write may take less than it was given (a disk that fills): the
      // rest is written again, so the error met is the one named.
      const char* at = static_cast<const char*>(buf);
      // `at`, `left` and `offset` move together. If 65536 bytes are due and the system takes 4096,
      // the next call writes the remaining 61440 from 4096 further on. pwrite places each block at
      // the offset libarchive names, so a gap between blocks of a sparse entry reads as zeros.
      for (size_t left = size; left > 0 && error.empty();) {
        const ssize_t n = ::pwrite(fd, at, left, offset);
        // Interrupted by a signal before anything was written: the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = n < 0 ? std::strerror(errno) : "nothing written";
        } else {
          at += n;
          left -= static_cast<size_t>(n);
          offset += n;
        }
      }
      if (!error.empty()) break;
    }
    if (error.empty() && ::fchmod(fd, platform::kProgramFileMode) != 0) error = std::strerror(errno);
    // Forces the contents to disk before the later rename gives the program its final name, and
    // brings out write errors the system had put off.
    if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
    ::close(fd);
    // The descriptor is closed by now on both paths. That matters for success too, as Linux
    // refuses to start a program file still open for writing, and install_into runs it next.
    if (!error.empty()) return runtime::Err(fmt::format("Failed to extract {} binary: {}", tool, error));
    // Recorded only once the file is whole, so a name in `found` stands for a complete program.
    found[tool] = out;
  }
  return count;
}

runtime::Result<void> install_into(const ToolContext& ctx, const fs::path& tool_dir,
                                   const fs::path& archive_path, const fs::path& staging) {
  const auto& s = ctx.settings;
  ctx.emit_event(kFfmpegStatusEvent, "Downloading FFmpeg tools...");
  logging::info(kTarget, "Starting FFmpeg tools download...");
  logging::info(kTarget, "Download URLs - FFmpeg: {}, FFprobe: {}", s.download_url, s.download_url);

  const net::Client client(client_options(s));
  ctx.emit_event(kFfmpegStatusEvent, "Downloading FFmpeg...");
  // Settled before the archive is requested, so a missing or malformed checksum costs no large
  // download.
  auto expected = expected_checksum(client, s);
  if (!expected) return runtime::Err(expected.error());

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::FILE* file = platform::open_new_stream(archive_path);
  if (!file) return runtime::Err(fmt::format("Failed to write FFmpeg file: {}", std::strerror(errno)));
  Sink sink;
  sink.file = file;
  sink.digest = digest.get();
  bool body_failed = false;
  auto err = http_get(client, s.download_url, sink, &body_failed);
  // fclose writes out what stdio still buffers, so it can fail after every fwrite succeeded. It
  // runs before `err` is looked at, so the stream is closed on failure as well.
  const bool closed = std::fclose(file) == 0;
  if (err) {
    // Must come before the `body_failed` test: a disk error during a 2xx body sets both flags, and
    // would otherwise be reported as a network failure.
    if (sink.write_failed) return runtime::Err("Failed to write FFmpeg file: " + sink.write_error);
    if (body_failed) return runtime::Err("Failed to get FFmpeg response bytes: " + *err);
    return runtime::Err("Failed to download FFmpeg: " + *err);
  }
  if (!closed) return runtime::Err(fmt::format("Failed to write FFmpeg file: {}", std::strerror(errno)));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  const std::string actual = hex(md, md_len);
  if (actual != *expected)
    return runtime::Err(fmt::format("ChecksumMismatch: FFmpeg archive SHA-256 {} does not match the expected {}",
                                    actual, *expected));

  ctx.emit_event(kFfmpegStatusEvent, "Extracting FFmpeg...");
  logging::info(kTarget, "Starting extraction...");
  std::map<std::string, fs::path> found;
  auto count = extract_tools(archive_path, staging, found);
  if (!count) return runtime::Err(count.error());
  logging::info(kTarget, "Zip archive contains {} files", *count);
  // Both programs are looked for and run before either is moved, so an archive lacking ffprobe, or
  // holding a build for another machine, leaves the installed copies as they were.
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (!found.count(tool)) return runtime::Err(fmt::format("{} was not found in the downloaded archive", tool));
    auto probe = probe_version(ctx, found[tool]);
    if (!probe.ok())
      return runtime::Err(fmt::format("The downloaded {} does not run: {}", tool,
                                      probe.started ? std::string(text::utf8::trim(probe.stderr_text)) : probe.error));
  }
  // Staging lies inside the tool folder, so each rename normally stays on one file system and
  // replaces an older copy in a single step.
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::error_code ec;
    fs::rename(found[tool], tool_dir / tool, ec);
    if (ec) return runtime::Err(fmt::format("Failed to create {} binary: {}", tool, ec.message()));
    logging::info(kTarget, "Successfully extracted {} to {}", tool, logging::quoted((tool_dir / tool).string()));
  }
  return {};
}

}  // namespace

std::optional<std::string> checksum_from_list(std::string_view list, std::string_view file_name) {
  auto trimmed = text::utf8::trim(list);
  // A file holding just one digest names no archive, so it is taken to belong to whichever one was
  // asked for.
  if (is_sha256_hex(trimmed)) return text::ascii_lower(std::string(trimmed));
  std::size_t pos = 0;
  while (pos < list.size()) {
    auto nl = list.find('\n', pos);
    auto line = text::utf8::trim(list.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // Moved on before any `continue`, so a skipped line cannot be read twice. A last line without
    // a newline sets `pos` to the end and finishes the loop.
    pos = nl == std::string_view::npos ? list.size() : nl + 1;
    auto sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    auto digest = line.substr(0, sp);
    auto name = text::utf8::trim(line.substr(sp));
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);  // binary-mode marker
    // The name must match exactly: "<digest> *tool.zip" matches "tool.zip", while "./tool.zip"
    // does not. A matching line with a malformed digest is passed over and the search goes on.
    if (name == file_name && is_sha256_hex(digest)) return text::ascii_lower(std::string(digest));
  }
  return std::nullopt;
}

runtime::Result<void> auto_install_ffmpeg_tools(const ToolContext& ctx) {
  auto tool_dir = ctx.tool_dir();
  if (!tool_dir) return runtime::Err("failed to get app data dir");
  logging::info(kTarget, "Creating FFmpeg directory at: {}", logging::quoted(tool_dir->string()));
  std::error_code ec = platform::make_folders(*tool_dir);
  if (ec) return runtime::Err("Failed to create ffmpeg directory: " + ec.message());

  // mkdtemp overwrites the six X's in this very string, hence the writable copy, and creates the
  // folder for its owner alone.
  std::string tmpl = (*tool_dir / ".install-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return runtime::Err(fmt::format("Failed to create ffmpeg directory: {}", std::strerror(errno)));
  const fs::path staging = tmpl;
  // The download lies in the private staging folder too: no fixed name that
  // a second install, or anything planted in the tool folder, could share.
  const fs::path archive_path = staging / "download.archive";

  // The result is held, not returned, so the clean-up below runs after failures too.
  auto result = install_into(ctx, *tool_dir, archive_path, staging);

  logging::info(kTarget, "Cleaning up downloaded archive");
  if (fs::exists(archive_path, ec) && !fs::remove(archive_path, ec))
    logging::error(kTarget, "Failed to remove archive file: {}", ec.message());
  // Also takes whatever a failed run left half extracted; after a success both programs have
  // already been moved out.
  fs::remove_all(staging, ec);
  if (!result) return result;
  logging::info(kTarget, "FFmpeg installation completed successfully");
  ctx.emit_event(kFfmpegStatusEvent, "FFmpeg installation completed");
  return {};
}

// Both searches run before the test, so the log tells about each program even when the first is
// missing. One missing program is enough to install the pair.
void ffmpeg_launch_task(const ToolContext& ctx) {
  const bool ffmpeg = is_ffmpeg_available(ctx);
  const bool ffprobe = is_ffprobe_available(ctx);
  if (ffmpeg && ffprobe) return;
  logging::info(kRootTarget, "FFmpeg/FFprobe not found, attempting to install...");
  auto r = auto_install_ffmpeg_tools(ctx);
  if (r) {
    logging::info(kRootTarget, "FFmpeg tools installed successfully");
    return;
  }
  logging::error(kRootTarget, "Failed to install FFmpeg tools: {}", r.error());
  // Only failure is announced here; auto_install_ffmpeg_tools emits the message for success
  // itself.
  ctx.emit_event(kFfmpegStatusEvent, "Failed to install FFmpeg tools: " + r.error());
}

}  // namespace app_core::ffmpeg

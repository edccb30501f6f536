/*
 * Unpacks a model archive into its folder, dropping the archive's top-level folder from the stored
 * paths. Two layers are tried in turn: libarchive inside this process, which checks each entry
 * before writing it, then the system's tar command. A layer counts as successful only if it
 * reports no error and the folder holds something afterwards. After a failed layer the folder is
 * emptied except for ".complete", and a refusal for safety in the first layer keeps the second
 * from running. If neither succeeds, the error lists what happened to both.
 */
#include "app_core/stt/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "app_core/archive_error.h"
#include "text/utf8.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "platform/created_files.h"
#include "platform/system.h"

namespace app_core::stt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "app_core::stt::extract";

// libarchive frees readers and writers through different functions, hence two deleters. Held in a
// `unique_ptr`, they cover the many early returns of `extract_in_process`.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string text(const fs::path& p) { return text::utf8::lossy(p.native()); }
std::string archive_error(archive* a) {
  // libarchive gives null when no error text is set, and a `std::string` must not be built from
  // null.
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

// `safety` marks an entry refused for what it is, as opposed to a read or write that failed;
// `extract_model_archive` doesn't try the second layer after such a refusal.
tl::unexpected<LayerError> fail(std::string message, bool safety = false) {
  return tl::unexpected<LayerError>(LayerError{std::move(message), safety});
}

// Components of an entry path; "." and empty components dropped.
std::vector<std::string> components(const std::string& path) {
  // "./model//a.onnx" gives "model" and "a.onnx". A ".." is kept on purpose, so that the caller
  // can see and refuse it.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

}  // namespace

tl::expected<void, LayerError> extract_in_process(const fs::path& archive_path, const fs::path& folder) {
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  // Any compression libarchive knows is accepted, but the content must be a tar.
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 8192) != ARCHIVE_OK) {
    std::string why = archive_error(reader.get());
    std::error_code ec;
    if (!fs::exists(archive_path, ec)) return fail("open archive: No such file or directory (os error 2)");
    return fail("read entries: " + why);
  }
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  // Targets are absolute paths we built inside the folder; libarchive still
  // refuses ".." and writing through a link on its own.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_TIME);
  std::error_code ec;
  // Made absolute and normal once, because the containment check below compares it with normalised
  // targets component by component.
  const fs::path root = fs::absolute(folder, ec).lexically_normal();
  // Entries written, folders included. It picks the wording of a read error (before or after the
  // first entry) and exposes an archive that yields nothing.
  std::size_t count = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes are negative and fall with severity, so this lets warnings pass and stops
    // on failed or fatal reads.
    if (r < ARCHIVE_WARN) return fail(count ? "iter entry: " + archive_error(reader.get())
                                            : "read entries: " + archive_error(reader.get()));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return fail("entry path: missing path");
    // A copy, since the entry's path is replaced further down.
    const std::string stored = raw;
    auto parts = components(stored);
    const bool absolute = !stored.empty() && stored.front() == '/';
    if (absolute) return fail("refusing out-of-tree path: " + stored, true);
    // "model/" has one component and is skipped, while "model/tokens.txt" has two and goes on. The
    // next header read passes over the skipped entry's data.
    if (parts.size() <= 1) continue;  // the top-level folder, or an entry at the root
    // Looks at the first component too, although it is dropped from the target.
    for (const auto& part : parts)
      if (part == "..") return fail("refusing path traversal in archive: " + stored, true);
    fs::path rest;
    // Starts at 1 to drop the top-level folder: "model/sub/a.onnx" becomes "sub/a.onnx".
    for (std::size_t i = 1; i < parts.size(); ++i) rest /= parts[i];
    const fs::path target = (root / rest).lexically_normal();
    // The target is inside only if all components of the root match its beginning. Comparing
    // components and not text keeps "/m/ab/x" from passing as a child of "/m/a".
    auto [mismatch, unused] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (mismatch != root.end()) return fail("refusing out-of-tree path: " + text(target), true);

    const auto type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so it needs its own test besides the
    // symbolic link type.
    if (archive_entry_hardlink(entry) || type == AE_IFLNK)
      return fail("refusing link entry in archive: " + stored, true);
    if (type != AE_IFREG && type != AE_IFDIR)
      return fail("refusing special file in archive: " + stored, true);

    // An archive may list a file without an entry for its folder, so the parents are made here.
    ec = platform::make_folders(target.parent_path());
    if (ec) return fail("mkdir " + text(target.parent_path()) + ": " + ec.message());
    // From here the entry carries the absolute target, which is where the writer puts it.
    archive_entry_set_pathname(entry, target.c_str());
    // No set-id bits, nothing but the owner's and readers' usual rights.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    // Every write step must answer ARCHIVE_OK: libarchive reports a write
    // the disk refused (a full disk) as a mere warning.
    const auto unpack_failed = [&] { return fail("unpack " + text(target) + ": " + archive_failure_text(writer.get())); };
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return unpack_failed();
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // Blocks come with their offset, and passing it on keeps data in place when a sparse file
        // has gaps. The end reported here is that of this entry, not of the archive.
        const int rr = archive_read_data_block(reader.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) return fail("iter entry: " + archive_error(reader.get()));
        if (archive_write_data_block(writer.get(), buf, size, offset) != ARCHIVE_OK) return unpack_failed();
      }
    }
    // Completes this entry, so the size check below sees the final file.
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return unpack_failed();
    // The file on disk has the length the archive gave it before the work.
    if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0) return fail("unpack " + text(target) + ": " + platform::os_error_text(errno));
      if (st.st_size != archive_entry_size(entry))
        return fail("unpack " + text(target) + ": " + std::to_string(st.st_size) + " bytes written of " +
                    std::to_string(archive_entry_size(entry)));
    }
    ++count;
  }
  // Closing finishes work libarchive puts off, such as folder times, so it can still fail after
  // the last entry. It is called explicitly because the deleter would discard the result.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return fail("unpack " + text(folder) + ": " + archive_failure_text(writer.get()));
  // An archive whose entries all sit at the root ends here, since each was skipped above.
  if (count == 0) return fail("archive contained no extractable entries");
  return {};
}

// Matches the first layer in dropping one leading component, but "-j" limits it to bzip2. The two
// "--no-same" options matter for root, for whom tar would otherwise restore the stored owners and
// modes.
runtime::Result<void> extract_with_system_tar(const fs::path& archive_path, const fs::path& folder) {
  platform::SpawnOptions opts;
  opts.capture_limit = 1 << 20;
  auto run = platform::run_captured({"tar", "-x", "-j", "-f", archive_path.string(), "-C", folder.string(),
                                     "--strip-components=1", "--no-same-owner", "--no-same-permissions"},
                                    opts, std::chrono::hours(2));
  // No result at all means the command couldn't be run, as distinct from a tar that ran and
  // failed, handled next.
  if (!run) return runtime::Err("spawn system tar: " + run.error() + " (is tar in PATH?)");
  if (!run->status.success()) {
    std::string status = run->timed_out ? std::string("timed out") : run->status.describe();
    if (run->status.code >= 0 && !run->status.signalled()) status = "exit code: " + std::to_string(run->status.code);
    return runtime::Err("system tar exited with " + status + ": stderr=" +
                        std::string(text::utf8::trim(text::utf8::lossy(run->stderr_text))) +
                        " stdout=" + std::string(text::utf8::trim(text::utf8::lossy(run->stdout_text))));
  }
  return {};
}

void clear_model_dir(const fs::path& folder) {
  std::error_code ec;
  // `symlink_status` doesn't follow links, so a folder that is itself a link is left alone, as is
  // a missing one.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  // Paths are gathered first and removed afterwards, so the directory doesn't change while it is
  // being read.
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == ".complete") continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    // Removal is best effort: an entry that can't be deleted doesn't stop the others, and the
    // caller isn't told.
    std::error_code rm;
    // remove_all never follows a link: a link to a folder goes, its target stays.
    fs::remove_all(p, rm);
  }
}

runtime::Result<void> extract_model_archive(const fs::path& archive_path, const fs::path& folder) {
  std::error_code ec = platform::make_folders(folder);
  if (ec) return runtime::Err("Failed to create model dir: " + ec.message());

  // True at the first entry of any kind; a folder that can't be read counts as empty.
  auto has_files = [&] {
    std::error_code lec;
    fs::directory_iterator it(folder, lec), end;
    if (lec) return false;
    for (; it != end; it.increment(lec)) {
      if (lec) return false;
      return true;
    }
    return false;
  };

  std::vector<std::string> failures;
  bool refused = false;
  const char* labels[] = {kInProcessLayer, kSystemTarLayer};
  for (int layer = 1; layer <= 2; ++layer) {
    const char* label = labels[layer - 1];
    std::string message;
    // The tar layer has none of the entry checks above, so an archive refused there must not reach
    // it. The skipped layer still gets its line in the final error.
    if (layer == 2 && refused) {
      message = "not tried after a refusal for safety";
    } else {
      bool ok = false;
      if (layer == 1) {
        auto r = extract_in_process(archive_path, folder);
        ok = r.has_value();
        if (!ok) {
          message = r.error().message;
          refused = r.error().refused_for_safety;
        }
      } else {
        auto r = extract_with_system_tar(archive_path, folder);
        ok = r.has_value();
        if (!ok) message = r.error();
      }
      // Success of the call alone isn't enough: tar can exit with 0 and leave nothing behind,
      // which is then recorded as "produced no files".
      if (ok && has_files()) {
        logging::info(kLog, "[STT] Extraction OK ({}): {} → {}", label, text(archive_path), text(folder));
        return {};
      }
      if (ok) {
        message = std::string(label) + " produced no files";
        logging::warn(kLog, "[STT] Layer {} ({}): {}", layer, label, message);
      } else {
        logging::warn(kLog, "[STT] Layer {} ({}) failed: {}", layer, label, message);
      }
    }
    failures.push_back("Layer " + std::to_string(layer) + " (" + label + "): " + message);
    // Runs after either layer fails, so tar doesn't unpack over half-written files and a final
    // failure leaves no partial model.
    clear_model_dir(folder);
  }
  // With `ec` a vanished archive doesn't throw here; the message then shows 0 bytes.
  const auto size = fs::file_size(archive_path, ec);
  std::string lines;
  for (const auto& f : failures) lines += (lines.empty() ? "" : "\n") + f;
  return runtime::Err("Failed to extract " + text(archive_path) + " (" + std::to_string(ec ? 0 : size) +
                      " bytes) → " + text(folder) + "\n" + lines +
                      "\nHints: check antivirus, disk space, and file permissions.");
}

}  // namespace app_core::stt

/*
 * Downloads a URL into a part file in a private folder and moves it over the target once length
 * and digest have passed. The folder and the part are claimed first, then up to two requests run.
 * The head callback decides whether the body continues the part, replaces it or is refused; the
 * body callback writes, hashes and counts. The resume point, the byte count, the hash and the
 * part's contents describe the same bytes, so whatever empties the part must reset the others with
 * it.
 */
#include "app_core/net/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

#include "app_core/net/content_coding.h"
#include "app_core/net/content_range.h"
#include "app_core/net/download_folder.h"
#include "app_core/net/file_writer.h"
#include "app_core/net/resume.h"
#include "platform/atomic_file.h"
#include "runtime/log.h"
#include "text/ascii.h"
#include "platform/created_files.h"

namespace app_core::net {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "app_core::network";

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A running SHA-256. hex() finalizes the context, so reset() must come before any further update.
class Sha256 {
 public:
  Sha256() { reset(); }
  void reset() {
    ctx_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half first: the byte 0xAF becomes "af".
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

// Owns a descriptor and closes it once, hence no copies; a negative value stands for no open file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};


// Hashes the first `n` bytes of the open file.
bool hash_prefix(int fd, std::uint64_t n, Sha256& sha) {
  std::string buf(1 << 16, '\0');
  std::uint64_t off = 0;
  while (off < n) {
    // pread leaves the descriptor's own position alone, so hashing a part does not move the place
    // where writing goes on. A file that ends before n bytes gives false, not the hash of a
    // shorter prefix.
    ssize_t r = ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), n - off), static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sha.update(buf.data(), static_cast<std::size_t>(r));
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

runtime::Result<DownloadResult> fail(std::string reason) { return runtime::Err("Download failed: " + reason); }

}  // namespace

fs::path partial_path(const fs::path& target) { return platform::partial_path_beside(target); }

std::optional<std::string> file_sha256(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is hashed.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Sha256 sha;
  if (!hash_prefix(fd.get(), static_cast<std::uint64_t>(st.st_size), sha)) return std::nullopt;
  return sha.hex();
}

runtime::Result<DownloadResult> download_to_file(const Client& client, const std::string& url, const fs::path& target,
                                                 const DownloadOptions& options) {
  std::error_code ec;
  // A path that ends in a slash, such as "dir/", has an empty file name and stops here.
  if (target.empty() || target.filename().empty()) return fail("no file name in the target path");
  if (fs::is_directory(target, ec)) return fail("the target " + target.string() + " is a folder");
  if (target.has_parent_path()) {
    ec = platform::make_folders(target.parent_path());
    if (ec) return fail("cannot create the folder " + target.parent_path().string() + ": " + ec.message());
  }
  auto folder = download_folder_beside(target);
  if (!folder) {
    if (folder.error() == kDownloadInProgress)
      return fail("another download to " + target.string() + " is already in progress");
    return fail("cannot make a private folder beside " + target.string() + ": " + folder.error());
  }
  // Wanting to resume is not enough: the folder must allow it as well. From here on this flag, not
  // options.resume, decides whether a part is used or kept.
  const bool resume = options.resume && folder->resumable;
  if (!resume) folder->folder.discard();
  adopt_earlier_part(target, *folder);
  const fs::path part_path = folder->part();
  auto claimed = PartFile::claim(part_path, folder->validator());
  if (!claimed) {
    if (claimed.error() == kDownloadInProgress)
      return fail("another download to " + target.string() + " is already in progress");
    return fail("cannot open " + part_path.string() + ": " + claimed.error());
  }
  const PartFile& part = *claimed;

  // A cut transfer keeps its part for a later call (with `resume`); a part
  // that is wrong in itself (a digest or length it cannot have) never stays.
  auto drop_partial = [&](bool force) {
    if (resume && !force) return;
    part.discard();
    folder->folder.discard();
  };

  const bool hashing = options.expected_sha256.has_value() || options.compute_sha256;
  Sha256 sha;
  ResumePoint from = resume ? part.resume_point() : ResumePoint{};
  // The digest covers the whole file, so the bytes already on disk go through the hash before new
  // ones arrive. If they cannot all be read, the hash may hold some of them; it is reset and the
  // download begins at byte 0.
  if (from.offset > 0 && hashing && !hash_prefix(part.fd(), from.offset, sha)) {
    sha.reset();
    from = {};
  }
  // Puts the write position where the first new byte belongs: behind the kept bytes, or at the
  // start of an emptied part.
  if (auto placed = from.offset > 0 ? part.seek_end() : part.start_over(); !placed)
    return fail("cannot prepare " + part_path.string() + ": " + placed.error());

  // Two rounds at most: a resume the server cannot honour starts over once.
  for (int round = 0; round < 2; ++round) {
    // These locals belong to one round, and the callbacks below hold references to them; from and
    // sha outlive the round and carry its outcome into the next.
    std::uint64_t written = from.offset;
    std::optional<std::uint64_t> expected_total;
    std::string failure;
    bool restart = false;
    bool already_complete = false;

    Request req;
    req.url = url;
    req.headers = options.headers;  // the client asks for the identity coding
    add_resume_headers(req.headers, from);
    req.connect_timeout = options.connect_timeout;
    req.total_timeout = options.total_timeout;
    req.stall_timeout = options.stall_timeout;
    req.cancel = options.cancel;
    req.abort_reason = &failure;
    req.on_head = [&](const ResponseHead& head) {
      if (from.offset > 0 && head.status == 416) {
        auto cr = parse_content_range(find_header(head.headers, "content-range").value_or(""));
        if (cr && !cr->range && cr->complete_length == from.offset) already_complete = true;
        else restart = true;
        return false;
      }
      if (head.status < 200 || head.status > 299) {
        failure = "HTTP " + std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
        return false;
      }
      // The file is the resource as stored, and a part continues by the
      // stored bytes' offsets: an encoded body fits neither, and is refused
      // here, before the part is touched (the client would refuse it too,
      // but only after this answer had been judged).
      if (const std::string coding = content_coding(head.headers); !coding.empty()) {
        failure = unasked_coding_text(coding);
        return false;
      }
      const std::string validator = range_validator(head.headers);
      switch (judge_resume(from, head.status, find_header(head.headers, "content-range"), validator)) {
        case ResumeAnswer::Refused:
          restart = true;  // not the range, or not the version, we asked for
          return false;
        case ResumeAnswer::Append:
          // Relies on judge_resume answering Append only when a Content-Range is there and can be
          // parsed, since both results are used unchecked.
          expected_total = parse_content_range(*find_header(head.headers, "content-range"))->complete_length;
          if (!expected_total) {
            // For a range, Content-Length counts only the bytes sent now: a part of 400 and a
            // length of 600 make a file of 1000.
            if (auto len = declared_length(head.headers)) expected_total = from.offset + *len;
          }
          break;
        case ResumeAnswer::FromStart:
          // The whole resource again: what is on disk is of no use.
          if (from.offset > 0) {
            if (auto emptied = part.start_over(); !emptied) {
              failure = "cannot truncate " + part_path.string() + ": " + emptied.error();
              return false;
            }
            // Hash, resume point and count go back to zero together with the emptied part.
            // Clearing from also makes the result report resumed as false.
            sha.reset();
            from = {};
            written = 0;
          }
          expected_total = declared_length(head.headers);
          break;
      }
      // Refuses by the declared size before any body byte is written. A body of unknown length
      // passes here and is held to the cap piece by piece in on_body.
      if (options.max_bytes && expected_total && *expected_total > options.max_bytes) {
        failure = "the file is larger than " + std::to_string(options.max_bytes) + " bytes";
        return false;
      }
      // Saved once the answer is accepted and before its first byte is written, so a part cut off
      // later lies beside the validator of the version it came from.
      if (resume) part.keep_validator(validator);
      if (options.on_progress) options.on_progress(written, expected_total.value_or(0));
      return true;
    };
    req.on_body = [&](std::string_view chunk) {
      // Checked before the write, so the part does not grow past the cap even by one piece.
      if (options.max_bytes && written + chunk.size() > options.max_bytes) {
        failure = "the file is larger than " + std::to_string(options.max_bytes) + " bytes";
        return false;
      }
      // Written as it comes: an extra copy into larger batches costs more
      // than the system calls it saves.
      if (auto ok = part.write(chunk); !ok) {
        failure = "cannot write " + part_path.string() + ": " + ok.error();
        return false;
      }
      // Comes after the write has succeeded, so hash and count cover only bytes the part has
      // taken.
      if (hashing) sha.update(chunk.data(), chunk.size());
      written += chunk.size();
      if (options.on_progress) options.on_progress(written, expected_total.value_or(0));
      return true;
    };

    auto res = client.fetch(req);
    // A fetch error is judged first, even when a callback had asked for a restart; with resume the
    // part stays for a later call.
    if (!res) {
      bool cancelled = res.error().kind == ErrorKind::Cancelled;
      drop_partial(false);
      logging::info(kTarget, "[Download] {} stopped: {}", url_for_log(url), res.error().message);
      return fail(cancelled ? std::string("cancelled") : res.error().message);
    }
    // The next round sends no range, because from is cleared here.
    if (restart) {
      if (auto emptied = part.start_over(); !emptied) {
        drop_partial(true);
        return fail("cannot truncate " + part_path.string() + ": " + emptied.error());
      }
      sha.reset();
      from = {};
      continue;
    }
    if (!failure.empty()) {
      drop_partial(false);
      return fail(failure);
    }
    // Without a declared size there is nothing to compare, and the end of the transfer is taken as
    // the end of the file.
    if (!already_complete && expected_total && written != *expected_total) {
      // Short: a later call continues it. Longer than the resource: wrong.
      drop_partial(written > *expected_total);
      return fail("the body ended after " + std::to_string(written) + " of " + std::to_string(*expected_total) +
                  " bytes");
    }
    // Finalizes the hash, so it must wait until no more bytes can come.
    std::string digest = hashing ? sha.hex() : std::string();
    // hex() writes lower case, so the expected value is lowered to match.
    if (options.expected_sha256 && text::ascii_lower(*options.expected_sha256) != digest) {
      drop_partial(true);
      return fail("SHA-256 mismatch: expected " + text::ascii_lower(*options.expected_sha256) + ", got " + digest);
    }
    if (options.flush_to_disk) {
      // Must come before the move: otherwise a crash could leave the new name on disk without all
      // of its data.
      if (auto flushed = part.sync(); !flushed) {
        drop_partial(true);
        return fail("cannot flush " + part_path.string() + ": " + flushed.error());
      }
    }
    // The length was checked against the declared one: an empty resource
    // is a whole file too.
    if (auto moved = folder->folder.put_in_place(kPartName, target, {.mode = options.mode, .allow_empty = true});
        !moved) {
      drop_partial(true);
      return fail("cannot move the download to " + target.string() + ": " + moved.error());
    }
    // Runs with resume too, since after the move there is no part left to continue.
    folder->folder.discard();
    DownloadResult out;
    out.path = target;
    out.bytes = written;
    out.sha256 = std::move(digest);
    out.resumed = from.offset > 0;
    out.final_url = res->url;
    return out;
  }
  // Reached only when both rounds asked for a restart; every other outcome has returned from
  // inside the loop.
  drop_partial(true);
  return fail("the server did not answer the range it was asked for");
}

}  // namespace app_core::net

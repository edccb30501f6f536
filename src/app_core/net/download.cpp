#include "app_core/net/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

#include "app_core/net/content_range.h"
#include "app_core/net/file_writer.h"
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
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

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

std::string sys_error(int err) { return std::strerror(err); }

// Hashes the first `n` bytes of the open file.
bool hash_prefix(int fd, std::uint64_t n, Sha256& sha) {
  std::string buf(1 << 16, '\0');
  std::uint64_t off = 0;
  while (off < n) {
    ssize_t r = ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), n - off), static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sha.update(buf.data(), static_cast<std::size_t>(r));
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

std::string read_small_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return {};
  char buf[1024];
  ssize_t r = ::read(fd.get(), buf, sizeof buf);
  return r > 0 ? std::string(buf, static_cast<std::size_t>(r)) : std::string();
}

runtime::Result<DownloadResult> fail(std::string reason) { return runtime::Err("Download failed: " + reason); }

}  // namespace

fs::path partial_path(const fs::path& target) { return platform::partial_path_beside(target); }

std::optional<std::string> file_sha256(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Sha256 sha;
  if (!hash_prefix(fd.get(), static_cast<std::uint64_t>(st.st_size), sha)) return std::nullopt;
  return sha.hex();
}

runtime::Result<DownloadResult> download_to_file(const Client& client, const std::string& url, const fs::path& target,
                                                 const DownloadOptions& options) {
  std::error_code ec;
  if (target.empty() || target.filename().empty()) return fail("no file name in the target path");
  if (fs::is_directory(target, ec)) return fail("the target " + target.string() + " is a folder");
  if (target.has_parent_path()) {
    ec = platform::make_folders(target.parent_path());
    if (ec) return fail("cannot create the folder " + target.parent_path().string() + ": " + ec.message());
  }
  const fs::path part = partial_path(target);
  const fs::path validator_file = platform::partial_path_beside(target, ".part.validator");

  Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, platform::kPrivateFileMode));
  if (fd.get() < 0) return fail("cannot create " + part.string() + ": " + sys_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(part.string() + " is not a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return fail("another download to " + target.string() + " is running");

  bool keep_partial = options.resume;
  auto drop_partial = [&](bool force) {
    if (keep_partial && !force) return;
    fs::remove(part, ec);
    fs::remove(validator_file, ec);
  };

  const bool hashing = options.expected_sha256.has_value() || options.compute_sha256;
  Sha256 sha;
  std::uint64_t offset = 0;
  std::string validator;
  if (options.resume && st.st_size > 0) {
    validator = read_small_file(validator_file);
    if (!validator.empty() && (!hashing || hash_prefix(fd.get(), static_cast<std::uint64_t>(st.st_size), sha)))
      offset = static_cast<std::uint64_t>(st.st_size);
    else
      sha.reset();
  }
  // Truncating an empty file is not only useless: the file system then
  // treats the file as rewritten in place and flushes it when it is closed.
  if (offset == 0 && st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0)
    return fail("cannot truncate " + part.string() + ": " + sys_error(errno));
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail("cannot seek in " + part.string() + ": " + sys_error(errno));

  // Two rounds at most: a resume the server cannot honour starts over once.
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t start = offset;
    std::uint64_t written = start;
    std::optional<std::uint64_t> expected_total;
    std::string failure;
    bool restart = false;
    bool already_complete = false;

    Request req;
    req.url = url;
    req.headers = options.headers;
    if (start > 0) {
      req.headers.push_back({"Range", "bytes=" + std::to_string(start) + "-"});
      req.headers.push_back({"If-Range", validator});
    }
    req.connect_timeout = options.connect_timeout;
    req.total_timeout = options.total_timeout;
    req.stall_timeout = options.stall_timeout;
    req.cancel = options.cancel;
    req.abort_reason = &failure;
    req.on_head = [&](const ResponseHead& head) {
      if (start > 0 && head.status == 206) {
        auto cr = parse_content_range(find_header(head.headers, "content-range").value_or(""));
        if (!cr || !cr->range || cr->range->first != start) {
          restart = true;  // not the range we asked for
          return false;
        }
        expected_total = cr->complete_length;
        if (!expected_total) {
          if (auto len = declared_length(head.headers)) expected_total = start + *len;
        }
      } else if (start > 0 && head.status == 416) {
        auto cr = parse_content_range(find_header(head.headers, "content-range").value_or(""));
        if (cr && !cr->range && cr->complete_length == start) already_complete = true;
        else restart = true;
        return false;
      } else if (head.status >= 200 && head.status < 300) {
        if (start > 0) {
          restart = true;  // the whole resource again: start over
          return false;
        }
        expected_total = declared_length(head.headers);
      } else {
        failure = "HTTP " + std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
        return false;
      }
      if (options.max_bytes && expected_total && *expected_total > options.max_bytes) {
        failure = "the file is larger than " + std::to_string(options.max_bytes) + " bytes";
        return false;
      }
      if (options.resume) {
        std::string v = range_validator(head.headers);
        if (v.empty()) fs::remove(validator_file, ec);
        else if (platform::replace_file_atomically(validator_file, v)) fs::remove(validator_file, ec);
      }
      if (options.on_progress) options.on_progress(written, expected_total.value_or(0));
      return true;
    };
    req.on_body = [&](std::string_view chunk) {
      if (options.max_bytes && written + chunk.size() > options.max_bytes) {
        failure = "the file is larger than " + std::to_string(options.max_bytes) + " bytes";
        return false;
      }
      // Written as it comes: an extra copy into larger batches costs more
      // than the system calls it saves.
      if (!write_all(fd.get(), chunk.data(), chunk.size())) {
        failure = "cannot write " + part.string() + ": " + sys_error(errno);
        return false;
      }
      if (hashing) sha.update(chunk.data(), chunk.size());
      written += chunk.size();
      if (options.on_progress) options.on_progress(written, expected_total.value_or(0));
      return true;
    };

    auto res = client.fetch(req);
    if (!res) {
      bool cancelled = res.error().kind == ErrorKind::Cancelled;
      drop_partial(false);
      logging::info(kTarget, "[Download] {} stopped: {}", url_for_log(url), res.error().message);
      return fail(cancelled ? std::string("cancelled") : res.error().message);
    }
    if (restart) {
      if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        drop_partial(true);
        return fail("cannot truncate " + part.string() + ": " + sys_error(errno));
      }
      sha.reset();
      offset = 0;
      continue;
    }
    if (!failure.empty()) {
      drop_partial(false);
      return fail(failure);
    }
    if (!already_complete && expected_total && written != *expected_total) {
      drop_partial(false);
      return fail("the body ended after " + std::to_string(written) + " of " + std::to_string(*expected_total) +
                  " bytes");
    }
    std::string digest = hashing ? sha.hex() : std::string();
    if (options.expected_sha256 && text::ascii_lower(*options.expected_sha256) != digest) {
      drop_partial(true);
      return fail("SHA-256 mismatch: expected " + text::ascii_lower(*options.expected_sha256) + ", got " + digest);
    }
    if (options.flush_to_disk && ::fsync(fd.get()) != 0) {
      drop_partial(true);
      return fail("cannot flush " + part.string() + ": " + sys_error(errno));
    }
    if (::rename(part.c_str(), target.c_str()) != 0) {
      int err = errno;
      drop_partial(true);
      return fail("cannot move the download to " + target.string() + ": " + sys_error(err));
    }
    fs::remove(validator_file, ec);
    DownloadResult out;
    out.path = target;
    out.bytes = written;
    out.sha256 = std::move(digest);
    out.resumed = start > 0;
    out.final_url = res->url;
    return out;
  }
  drop_partial(true);
  return fail("the server did not answer the range it was asked for");
}

}  // namespace app_core::net

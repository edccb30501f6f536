/*
 * Hashes one regular file with OpenSSL and returns the hex text or a structured reason for
 * failure. The descriptor is opened and its type checked before the first read; the content then
 * goes through the digest piece by piece, and a second fstat at the end is compared with the
 * first. A file whose length or modification time moved meanwhile gives a failure, not a digest.
 * The other entry point wraps this one and turns the reason into a message.
 */
#include "app_core/stt/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/system.h"
#include "text/utf8.h"

using platform::os_error_text;

namespace app_core::stt {

std::string DigestFailure::text() const {
  // The flags are tested before the errno, because both of these failures carry error 0.
  if (changed) return "the file changed while it was read";
  return not_regular ? "not a regular file" : os_error_text(error);
}

runtime::Result<std::string> file_sha256(const std::filesystem::path& path) {
  auto digest = sha256_of_file(path);
  if (digest) return *digest;
  return runtime::Err((digest.error().reading ? "read " : "open ") + text::utf8::lossy(path.native()) + ": " +
                      digest.error().text());
}

tl::expected<std::string, DigestFailure> sha256_of_file(const std::filesystem::path& path) {
  auto fail = [](bool reading, int error) { return tl::unexpected<DigestFailure>(DigestFailure{reading, error}); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(false, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(false, errno);
  // A folder is reported through the system's own text for EISDIR, not through `not_regular`.
  if (S_ISDIR(st.st_mode)) return fail(false, EISDIR);
  if (!S_ISREG(st.st_mode)) return tl::unexpected<DigestFailure>(DigestFailure{false, 0, true});
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // The smart pointer frees the context on the early returns of the read loop too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(true, errno);
    }
    if (n == 0) break;
    total += n;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  // A read that ends short is the whole file only when the file says so.
  struct stat after {};
  if (::fstat(fd, &after) != 0) return fail(true, errno);
  // Example: 5000 bytes at opening and 6000 read, because the file grew, is a change. A rewrite of
  // the same length shows in the modification time, compared down to nanoseconds.
  if (total != st.st_size || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    DigestFailure changed{true, 0};
    changed.changed = true;
    return tl::unexpected<DigestFailure>(changed);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "a7", and the 32 bytes of SHA-256 become 64
    // characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace app_core::stt

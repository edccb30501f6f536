/*
 * Checks a path with `stat` before it is served and, when it is opened, checks the descriptor
 * again with `fstat`. The public overloads share two helpers: a registered file is passed as a pin
 * to compare with, a bare path as a null pin. A failure carries its step as well as its text, and
 * the video route picks its answer by that step.
 */
#include "app_core/media_server/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app_core/file_ops/local_fs.h"

namespace app_core::media_server {
namespace {

using file_ops::os_error_text;
constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kChanged = "The file changed since it was registered";

tl::unexpected<ServeFailure> fail(ServeFailure::Step step, std::string text) {
  return tl::unexpected<ServeFailure>(ServeFailure{step, std::move(text)});
}

// Inode numbers are unique only within one file system, hence the pair. A file edited in place
// keeps its identity; a new file renamed over it does not.
std::pair<std::uint64_t, std::uint64_t> identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// `st` of a regular file is the registered one (always, without a pin).
bool is_pinned_file(const struct stat& st, const RegisteredFile* pinned) {
  // A pin whose identity is empty equals no file, so it is refused.
  return !pinned || pinned->identity == identity_of(st);
}

tl::expected<std::uint64_t, ServeFailure> size_of(const std::string& path, const RegisteredFile* pinned) {
  if (!file_ops::usable_path_text(path)) return fail(ServeFailure::Step::Metadata, os_error_text(ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(ServeFailure::Step::Metadata, os_error_text(errno));
  // Tested before the general case, which would give a folder the less exact text.
  if (S_ISDIR(st.st_mode)) return fail(ServeFailure::Step::Metadata, os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(ServeFailure::Step::Metadata, kNotRegular);
  // Comes after the type checks: a registered path that is now a folder fails as Metadata, not as
  // Changed.
  if (!is_pinned_file(st, pinned)) return fail(ServeFailure::Step::Changed, kChanged);
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<ServedFile, ServeFailure> open_file(const std::string& path, const RegisteredFile* pinned) {
  if (auto size = size_of(path, pinned); !size) return tl::unexpected(size.error());
  // O_NONBLOCK keeps a pipe without a writer from holding up the open, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(ServeFailure::Step::Open, os_error_text(errno));
  // Wrapped at once, so the early returns below need no close.
  ServedFile file{UniqueFd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ServeFailure::Step::Open, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(ServeFailure::Step::Open, kNotRegular);
  if (!is_pinned_file(st, pinned)) return fail(ServeFailure::Step::Changed, kChanged);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

}  // namespace

RegisteredFile registered_file(std::string path) {
  RegisteredFile file{std::move(path), std::nullopt};
  struct stat st {};
  // A failed `stat` is not reported here: the identity just stays empty.
  if (file_ops::usable_path_text(file.path) && ::stat(file.path.c_str(), &st) == 0) file.identity = identity_of(st);
  return file;
}

tl::expected<std::uint64_t, ServeFailure> served_file_size(const std::string& path) { return size_of(path, nullptr); }

tl::expected<std::uint64_t, ServeFailure> served_file_size(const RegisteredFile& file) {
  return size_of(file.path, &file);
}

tl::expected<ServedFile, ServeFailure> open_served_file(const std::string& path) { return open_file(path, nullptr); }

tl::expected<ServedFile, ServeFailure> open_served_file(const RegisteredFile& file) {
  return open_file(file.path, &file);
}

}  // namespace app_core::media_server

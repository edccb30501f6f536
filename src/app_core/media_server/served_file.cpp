#include "app_core/media_server/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app_core/file_ops/local_fs.h"

namespace app_core::media_server {
namespace {

using file_ops::os_error_text;
constexpr const char* kNotRegular = "Not a regular file";

tl::unexpected<ServeFailure> fail(ServeFailure::Step step, std::string text) {
  return tl::unexpected<ServeFailure>(ServeFailure{step, std::move(text)});
}

}  // namespace

tl::expected<std::uint64_t, ServeFailure> served_file_size(const std::string& path) {
  if (!file_ops::usable_path_text(path)) return fail(ServeFailure::Step::Metadata, os_error_text(ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(ServeFailure::Step::Metadata, os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(ServeFailure::Step::Metadata, os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(ServeFailure::Step::Metadata, kNotRegular);
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<ServedFile, ServeFailure> open_served_file(const std::string& path) {
  if (auto size = served_file_size(path); !size) return tl::unexpected(size.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(ServeFailure::Step::Open, os_error_text(errno));
  ServedFile file{UniqueFd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ServeFailure::Step::Open, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(ServeFailure::Step::Open, kNotRegular);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

}  // namespace app_core::media_server

/*
 * Adapts the platform's file calls to this program's Results and answers questions about paths.
 * The stat and read helpers turn away empty or NUL-holding paths first, because c_str() would end
 * at the NUL and name a different file. No answer is remembered, so a caller must still expect the
 * later file operation to fail.
 */
#include "app_core/file_ops/local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "text/utf8.h"

namespace app_core::file_ops {

std::string os_error_text(int err) { return platform::os_error_text(err); }

std::string os_error_text(const std::error_code& ec) { return platform::os_error_text(ec); }

std::string path_text(const fs::path& path) { return text::utf8::lossy_per_byte(path.native()); }

bool usable_path_text(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos;
}

bool path_exists(const fs::path& path) {
  // Any stat failure counts as absent, so a dangling link gives false.
  struct stat st {};
  return usable_path_text(path.native()) && ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return usable_path_text(path.native()) && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

runtime::Result<std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes) {
  // An unusable path reports the same text as a missing file.
  if (!usable_path_text(path.native())) return runtime::Err(os_error_text(ENOENT));
  platform::WholeFile file = platform::read_regular_file(path, static_cast<std::size_t>(max_bytes));
  if (file.ok()) return std::move(file.bytes);
  if (file.not_regular) return runtime::Err(std::string(platform::kNotRegularFileText));
  if (file.too_large) return runtime::Err(fmt::format("File too large: more than {} bytes", max_bytes));
  return runtime::Err(os_error_text(file.error));
}

runtime::Result<void> replace_file_contents(const fs::path& path, std::string_view text) {
  if (auto failed = platform::replace_file_atomically(path, text)) return runtime::Err(os_error_text(failed->error));
  return {};
}

namespace {

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  // Made absolute first, since weakly_canonical can leave a relative path relative when nothing of
  // it exists.
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  out = out.lexically_normal();
  // "/a/b/" ends in an empty component that "/a/b" lacks; dropping it makes the two compare equal.
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

}  // namespace

bool same_or_inside(const fs::path& inner, const fs::path& outer) {
  if (!usable_path_text(inner.native()) || !usable_path_text(outer.native())) return false;
  const auto a = resolved(inner);
  const auto b = resolved(outer);
  if (!a || !b) return false;
  auto ai = a->begin();
  // Compares whole components, not characters: "/data/cache2" is not inside "/data/cache", while
  // "/data/cache/x" is.
  for (auto bi = b->begin(); bi != b->end(); ++bi, ++ai) {
    if (ai == a->end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace app_core::file_ops

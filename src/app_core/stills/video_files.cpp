/*
 * Lists a folder in two passes: the first reads the directory and keeps the names that pass the
 * extension and file checks, the second makes the thumbnails one after another. The names are
 * copied and the directory is closed in between, so its descriptor is not held while FFprobe and
 * FFmpeg run. The folder picker shares no state with the listing.
 */
#include "app_core/stills/video_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "app_core/file_ops/local_fs.h"
#include "app_core/stills/thumbnails.h"
#include "text/utf8.h"
#include "shell/app.h"

namespace app_core::stills {

bool has_video_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".mp4", is a hidden file without an extension.
  // "a.b.mp4" is judged by "mp4" alone.
  if (dot == std::string_view::npos || dot == 0) return false;
  static constexpr std::array<std::string_view, 6> kExtensions = {"mp4", "avi", "mov", "mkv", "flv", "wmv"};
  std::string_view ext = name.substr(dot + 1);
  for (auto e : kExtensions)
    if (ext == e) return true;
  return false;
}

runtime::Result<std::vector<file_ops::VideoFileInfo>> get_video_files(ffmpeg::ToolContext ctx,
                                                                      std::string folder_path) {
  if (!file_ops::usable_path_text(folder_path)) return runtime::Err(file_ops::os_error_text(ENOENT));
  // O_NONBLOCK: a FIFO under the folder's name cannot hang the listing.
  int fd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return runtime::Err(file_ops::os_error_text(errno));
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close, after errno is saved, since close may overwrite it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int error = errno;
    ::close(fd);
    return runtime::Err(file_ops::os_error_text(error));
  }
  // The path has a last character here, because open fails with ENOENT on an empty one.
  const bool ends_with_separator = folder_path.back() == '/' || folder_path.back() == '\\';
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !has_video_extension(name)) continue;
    struct stat st {};
    // Links are followed, as for any file the user sees.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!text::utf8::is_valid(name)) continue;
    names.emplace_back(name);
  }
  dir.reset();
  std::vector<file_ops::VideoFileInfo> out;
  for (const auto& name : names) {
    std::string path = folder_path + (ends_with_separator ? "" : "/") + name;
    // With no time given, the still is taken at 1.0 s.
    auto thumbnail = video_thumbnail_data_url(ctx, path, std::nullopt);
    if (!thumbnail) continue;
    out.push_back({std::move(path), name, std::move(*thumbnail)});
  }
  return out;
}

runtime::Result<std::string> select_folder(const shell::App& app) {
  shell::DialogRequest request;
  request.kind = shell::DialogRequest::Kind::OpenFolder;
  const shell::DialogResult answer = app.show_dialog(request);
  // A cancelled dialog, an empty list and an empty first path all give the same error.
  if (answer.cancelled || answer.paths.empty() || answer.paths.front().empty())
    return runtime::Err(std::string("未选择文件夹"));
  return text::utf8::lossy_per_byte(answer.paths.front());
}

}  // namespace app_core::stills

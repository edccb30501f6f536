// Where the editing commands write: an output name from the interface is a
// bare file name, and every output is written under a temporary name beside
// its final place and renamed there only once FFmpeg has finished, so a file
// at the final path is always complete.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/output_check.h"
#include "runtime/result.h"

namespace app_core::ffmpeg_ops {

// A file name the interface may give: not empty, not "." or "..", without
// "/" and without control characters. Error: "输出文件名不合法: <name>".
runtime::Result<void> check_output_file_name(std::string_view name);

// A temporary file beside `final_path` with the same extension (FFmpeg
// picks the format from it), created empty and private, named
// ".<stem>.partial-XXXXXX<ext>" (a long stem as its `platform::name_hint`).
// Removed on destruction unless `commit` moved it into place. While the object lives it holds a lock on the file;
// making one first removes the unlocked temporary files of earlier runs for
// the same output (left by a run that was killed), and nothing else.
class PartialOutput {
 public:
  // `default_ext` (".mp4") stands in when the final name has no extension.
  static runtime::Result<PartialOutput> beside(const std::filesystem::path& final_path,
                                               std::string_view default_ext = "");
  PartialOutput(PartialOutput&& other) noexcept;
  PartialOutput& operator=(PartialOutput&&) = delete;
  ~PartialOutput();

  const std::filesystem::path& path() const { return temp_; }
  // Renames the temporary file to the final path (replacing what is there,
  // or, with `replace` false, only when nothing is) with the usual
  // permissions. Fails when FFmpeg left no file or an empty one
  // (`kNoOutput`), or with the system's text when the rename fails.
  static constexpr std::string_view kNoOutput = ffmpeg::kNoMediaOutput;
  runtime::Result<void> commit(bool replace = true);
  // The same for a media file FFmpeg wrote: renamed only once it reads back
  // as `expected` (`ffmpeg::check_written_media`, whose texts it fails with);
  // a file that does not is removed with this object, and what was at the
  // final path stays as it was.
  runtime::Result<void> commit_media(const ffmpeg::ToolContext& ctx, const ffmpeg::ExpectedMedia& expected,
                                     bool replace = true);
  // The file stays where it is, whatever happens to this object.
  void keep() { done_ = true; }
  const std::filesystem::path& final_path() const { return final_; }

 private:
  PartialOutput(std::filesystem::path temp, std::filesystem::path final_path, int lock_fd)
      : temp_(std::move(temp)), final_(std::move(final_path)), lock_fd_(lock_fd) {}
  std::filesystem::path temp_;
  std::filesystem::path final_;
  bool done_ = false;
  int lock_fd_ = -1;  // open on the temporary file, flock held
};

// A folder of our own under the system's temporary folder ("<prefix>XXXXXX",
// mode 0700), removed with its contents on destruction. It is locked while
// the object lives; making one first removes the unlocked folders of the
// same prefix that a killed run of ours left there.
class PrivateTempDir {
 public:
  static runtime::Result<PrivateTempDir> create(std::string_view prefix);
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
    other.path_.clear();
    other.lock_fd_ = -1;
  }
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateTempDir(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// FFmpeg's concat-demuxer list: one "file '<path>'" line per path, each
// made absolute from our working folder (FFmpeg would look for a relative
// one beside the list), a single
// quote written as '\'' and nothing else escaped (backslashes are ordinary
// characters of a file name here), lines joined by "\n".
std::string concat_list_text(const std::vector<std::string>& paths);

// Writes `text` to `path` whole, replacing it. Error: the system's text with
// its number ("No space left on device (os error 28)").
runtime::Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text);

}  // namespace app_core::ffmpeg_ops

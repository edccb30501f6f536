// Where the editing commands write: an output name from the interface is a
// bare file name, and every output is written in a private folder beside
// its final place and renamed there only once FFmpeg has finished and the
// file reads back, so a file at the final path is always complete, and
// never one another user planted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/output_check.h"
#include "platform/work_folder.h"
#include "runtime/result.h"

namespace app_core::ffmpeg_ops {

// A file name the interface may give: not empty, not "." or "..", without
// "/" and without control characters. Error: "输出文件名不合法: <name>".
runtime::Result<void> check_output_file_name(std::string_view name);

// Whose a result is: the user's (a file they asked for) gets the mode any
// new file of theirs gets, 0666 without the umask's bits, in folders made
// with the user's folder mode; the program's own (a cache) is private,
// files 0600 and folders 0700, whatever the umask.
enum class ResultOwner { User, Program };

// Makes the folder that will hold `file`, with its parents, in the mode
// `owner` gives. The program's own folder is made private when it is
// already there and this user's (an older run made it with the umask).
runtime::Result<void> make_output_folder(const std::filesystem::path& file, ResultOwner owner);

// A file FFmpeg writes before it takes its final name: "partial<ext>" (the
// final name's extension: FFmpeg picks the format from it) inside a private
// folder beside `final_path` (`platform::WorkFolder`: 0700, so no other user
// can plant or swap a name in it, and the final rename stays on one file
// system), created empty. The folder goes with this object unless `commit`
// moved the file into place or `keep` was called; the folders a killed run
// left for the same output are cleared when the next one is made.
class PartialOutput {
 public:
  // `default_ext` (".mp4") stands in when the final name has no extension.
  static runtime::Result<PartialOutput> beside(const std::filesystem::path& final_path,
                                               std::string_view default_ext = "",
                                               ResultOwner owner = ResultOwner::User);
  PartialOutput(PartialOutput&& other) noexcept = default;
  PartialOutput& operator=(PartialOutput&&) = delete;
  ~PartialOutput() = default;

  const std::filesystem::path& path() const { return temp_; }
  // Renames the temporary file to the final path (replacing what is there
  // by the rename, never writing through it; with `replace` false, only when
  // nothing is) with the owner's mode. Fails when FFmpeg left no file or an
  // empty one (`kNoOutput`), or with the system's text when the rename fails.
  static constexpr std::string_view kNoOutput = ffmpeg::kNoMediaOutput;
  runtime::Result<void> commit(bool replace = true);
  // The same for a media file FFmpeg wrote: renamed only once it reads back
  // as `expected` (`ffmpeg::read_written_media`, whose texts it fails with,
  // and whose reading it gives); a file that does not is removed with this
  // object, and what was at the final path stays as it was.
  runtime::Result<ffmpeg::WrittenMedia> commit_media(const ffmpeg::ToolContext& ctx,
                                                     const ffmpeg::ExpectedMedia& expected, bool replace = true);
  // The file stays where it is, whatever happens to this object.
  void keep() { work_.keep(); }
  const std::filesystem::path& final_path() const { return final_; }

 private:
  PartialOutput(platform::WorkFolder work, std::string name, std::filesystem::path final_path, ResultOwner owner)
      : work_(std::move(work)), name_(std::move(name)), temp_(work_.file(name_)), final_(std::move(final_path)),
        owner_(owner) {}
  platform::WorkFolder work_;
  std::string name_;
  std::filesystem::path temp_;
  std::filesystem::path final_;
  ResultOwner owner_;
};

// A folder of our own under the system's temporary folder ("<prefix>XXXXXX",
// mode 0700), removed with its contents on destruction. It is locked and
// held open while the object lives, and `path()` reaches it through that
// descriptor (`platform::WorkFolder::held`): a folder another user renames
// away and replaces by theirs (a temporary folder every user may write,
// without the sticky bit) changes nothing for us or FFmpeg. Making one
// first removes the unlocked folders of the same prefix that a killed run
// of ours left there.
class PrivateTempDir {
 public:
  // `clear_left` false: the folders of the prefix are kept for their
  // readers (a preview frame the interface shows) and none is cleared.
  static runtime::Result<PrivateTempDir> create(std::string_view prefix, bool clear_left = true);
  PrivateTempDir(PrivateTempDir&& other) noexcept = default;
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() = default;
  // The folder through its descriptor; its name is `name()`.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& name() const { return name_; }
  // The folder stays, whatever happens to this object.
  void keep() { work_.keep(); }

 private:
  PrivateTempDir(platform::WorkFolder work, std::filesystem::path name)
      : work_(std::move(work)), path_(work_.held()), name_(std::move(name)) {}
  platform::WorkFolder work_;
  std::filesystem::path path_;
  std::filesystem::path name_;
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

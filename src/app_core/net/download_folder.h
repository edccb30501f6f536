// Where a download keeps its bytes until they take the target's name.
//
// The folder is ".<name>.velmora-part" beside the target
// (`platform::WorkFolder::for_resume`): the user's alone, so no name in it
// can be planted and a child pointed inside it writes nowhere else; on the
// target's file system, so the result takes its name by rename; the same
// name on every run, so a part kept there is continued by a later call; and
// held while the download runs, so a second download of the same target is
// refused (`kDownloadInProgress`). When something that is not ours alone
// stands at that name, the download works without a resume in a fresh
// private folder (`platform::WorkFolder::beside`) and says so in the log.
//
// Earlier versions kept "<name>.part" and "<name>.part.validator" beside
// the target itself. Such a part is ours from before the upgrade only when
// it is a regular file of this user's that nobody else may write, with one
// link, opened without following a link: it is then moved into the folder
// and continued. Anything else at those names is left alone.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/work_folder.h"
#include "runtime/result.h"

namespace app_core::net {

// The names inside the folder.
inline constexpr std::string_view kPartName = "download.part";
inline constexpr std::string_view kValidatorName = "download.part.validator";

struct DownloadFolder {
  platform::WorkFolder folder;
  bool resumable = false;  // the stable folder; false: a fresh one, gone with the object

  std::filesystem::path part() const { return folder.file(kPartName); }
  std::filesystem::path validator() const { return folder.file(kValidatorName); }
};

// The folder for a download of `target` (whose parent folder exists).
// Errors: `kDownloadInProgress` while another download of it runs, or the
// system's text when no private folder can be made there.
runtime::Result<DownloadFolder> download_folder_beside(const std::filesystem::path& target);

// Moves a part an earlier version left beside `target` (see above) into a
// resumable `folder` that holds none yet; nothing otherwise.
void adopt_earlier_part(const std::filesystem::path& target, const DownloadFolder& folder);

}  // namespace app_core::net

// The recorder's work folder as another local user would treat it: real
// FFmpeg recording an Xvfb display in chunks into a shared folder, while
// "nobody" renames the work folder away and puts one of theirs at its name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture_app.h"
#include "platform/system.h"
#include "support/folder_renamer.h"
#include "support/other_user.h"
#include "support/shared_folder.h"

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

class HeldRecording : public DisplayRecorder {};

// The names of the folder `fd` (opened by the test) that are chunks of `stem`.
std::vector<std::string> chunks_in(int fd, const std::string& stem) {
  std::vector<std::string> out;
  const int list = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list >= 0 ? ::fdopendir(list) : nullptr;
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir))
    if (app_core::screen_capture::chunk_number(e->d_name, stem)) out.emplace_back(e->d_name);
  ::closedir(dir);
  return out;
}

// While a chunked recording runs in a shared folder, the other user renames
// its work folder away and puts theirs at its name, holding a link to a
// private file of the user's at the name of every chunk to come (FFmpeg's
// segment muxer opens each new chunk anew). Every chunk still lands in the
// folder the recording holds; the user's file is untouched, nothing lands
// in their folder, and the stopped recording's chunks are whole, each at
// its name in the shared folder, one after another from the first. In a
// folder every user may write (not sticky), a sticky one (where the rename
// is refused) and one the other user's group may write.
TEST_F(HeldRecording, AWorkFolderRenamedAwayMidRecordingNeverTakesAChunk) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path precious = dir_ / "precious.txt";
  const std::string words = "the user's own words";
  for (const auto& c : test_support::kSharedCases) {
    SCOPED_TRACE(c.name());
    test_support::SharedFolder shared(c);
    test_support::write_file(precious, words);
    ::chmod(precious.c_str(), 0600);
    Json started = capture_->start(Json{{"output_dir", shared.path().string()}, {"record_microphone", false},
                                        {"chunk_duration_seconds", 1}, {"fps", 10}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string pattern = started["ok"];
    const std::string file_pattern = fs::path(pattern).filename().string();
    const std::string stem = file_pattern.substr(0, file_pattern.size() - std::string("_%03d.mp4").size());
    // The recording's own folder, held by the test to count its chunks
    // whatever its name becomes.
    fs::path work;
    for (const auto& entry : fs::directory_iterator(shared.path()))
      if (entry.path().filename().string().starts_with("." + stem)) work = entry.path();
    ASSERT_FALSE(work.empty());
    const int work_fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(work_fd, 0) << work;
    ASSERT_TRUE(test_support::eventually([&] { return !chunks_in(work_fd, stem).empty(); }, 30s));

    std::vector<std::string> names;
    for (int n = 0; n < 120; ++n) names.push_back(fmt::format("'{}_{:03d}.mp4'", stem, n));
    const std::string rename = test_support::rename_work_folders_away(shared.path(), precious, names);
    auto renamed_run = platform::run_captured({"sh", "-c", rename}, {}, 60s);
    ASSERT_TRUE(renamed_run) << renamed_run.error();
    const std::size_t at_rename = chunks_in(work_fd, stem).size();
    // Three chunks begun after the rename, or the user's file taken.
    ASSERT_TRUE(test_support::eventually(
        [&] { return chunks_in(work_fd, stem).size() >= at_rename + 3 || test_support::read_file(precious) != words; },
        60s));
    const Json stopped = capture_->stop();
    ::close(work_fd);
    EXPECT_TRUE(test_support::read_file(precious) == words) << "the user's file was written";
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    const auto& files = stopped["ok"];
    EXPECT_GE(files.size(), at_rename + 2) << stopped.dump();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fs::path file = files[i].get<std::string>();
      EXPECT_EQ(file, shared.path() / fmt::format("{}_{:03d}.mp4", stem, i));
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      EXPECT_EQ(st.st_uid, ::geteuid()) << file;
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(0666u & ~c.umask)) << file;
      EXPECT_TRUE(app_core::screen_capture::recording_plays(file)) << file;
    }
    const Json status = capture_->status()["ok"];
    EXPECT_EQ(status["chunk_count"], files.size());
    if (!files.empty()) {
      EXPECT_EQ(status["current_chunk_path"], files.back());
    }
    // Where the folder lets them, they did rename it; their folder holds
    // only their links.
    const bool sticky = (c.kind.mode & S_ISVTX) != 0;
    EXPECT_EQ(fs::exists(fs::path(work.string() + ".gone")), !sticky);
    if (!sticky) {
      for (const auto& entry : fs::directory_iterator(work))
        EXPECT_TRUE(entry.is_symlink()) << entry.path() << " is no link of theirs";
    }
  }
}

}  // namespace

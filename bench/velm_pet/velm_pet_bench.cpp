// The pet's move handling against a plain file write.
//
//   moves  30,000 move events of the pet window through the shell's event
//          delivery, the plug-in's hook and the move handler (the window's
//          scale factor, outer position and outer size, the settings lock,
//          the record's JSON and the atomic write); peer: a loop that writes the same file text
//          30,000 times with open (created exclusively, never through a
//          link, as the handler's temporary file), write, fsync, close and
//          rename: the same file-system steps and bytes the handler writes.
//
// The settings live in a memory file system (/dev/shm) when there is one, so
// the disk's flush time, the same on both sides, does not hide the
// handler's own cost; elsewhere in the temporary folder. Goal: at most 1.2.
// A round is 30,000 moves on each side (about a second on a loaded
// machine), nine rounds: with 10,000 in five rounds a busy moment of the
// machine moved the median past the goal and the verdict flipped from run
// to run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_core/velm_pet/pet_state.h"
#include "app_core/velm_pet/pet_window.h"
#include "app_core/velm_pet/plugin.h"
#include "shell/headless.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace app_core::velm_pet;

constexpr int kMoves = 30000;

// The settings' folder: in a memory file system when there is one (an
// absolute prefix puts the temporary folder there), removed however the
// run ends.
std::string bench_prefix() {
  return fs::is_directory("/dev/shm") ? "/dev/shm/velmora-pet-bench" : "velmora-pet-bench";
}

bool plain_write(const fs::path& path, const std::string& text) {
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool flushed = ::fsync(fd) == 0;
  return ::close(fd) == 0 && written && flushed && ::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main() {
  const test_support::TempDir folder(bench_prefix());
  const fs::path& root = folder.path();
  {
    shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(root));
    const shell::App& app = headless.app();
    if (!app.add_plugin(velm_pet_plugin()) || !headless.start()) {
      std::fprintf(stderr, "the application did not start\n");
      return 1;
    }
    if (!open_pet_window(app)) {
      std::fprintf(stderr, "the pet did not open\n");
      return 1;
    }
    headless.pump();
    const fs::path file = *pet_config_path(app);
    shell::RunEvent moved;
    moved.kind = shell::RunEvent::Kind::Window;
    moved.label = std::string(kPetWindowLabel);
    moved.window.kind = shell::WindowEvent::Kind::Moved;

    auto subject = [&] {
      for (int i = 0; i < kMoves; ++i) app.deliver_run_event(moved);
    };
    app.deliver_run_event(moved);  // both sides start from a written file
    const std::string text = pet_config_file_text(load_pet_config(app));
    auto peer = [&] {
      for (int i = 0; i < kMoves; ++i)
        if (!plain_write(file, text)) {
          std::fprintf(stderr, "the plain write failed\n");
          std::exit(1);
        }
    };
    std::printf("settings in %s\n", root.c_str());
    subject();
    if (test_support::read_file(file) != text) {
      std::fprintf(stderr, "the move handler wrote another text\n");
      return 1;
    }
    bench_support::compare_and_print("pet moves", "write-and-rename loop", bench_support::kMinRounds, subject, peer,
                                     bench_support::time_at_most(1.2));
  }
  return 0;
}

// Another local user ("nobody", through setpriv: see other_user.h) who
// plants the names a writer will use in a folder both can write, as a
// hostile user on the same machine would:
//   - `Plant::File`: an empty file of theirs, mode 0666, at each name before
//     the writer starts (a writer that opens the name without an exclusive
//     create writes into their file, which they can read and change);
//   - `Plant::Link`: the same files, and the moment the writer opens one
//     (inotify), the name is swapped for a link to a file of the user's
//     (a writer, or its child, that reopens the name by path writes
//     through it).
// A name ending in "/" is a folder: planted as a 0777 folder of theirs, or
// (`Link`) as a link to such a folder, before the writer starts.
//
//   test_support::NamePlanter planter(Plant::Link, shared, {"out.part", ".out.velmora-part/"}, precious);
//   ASSERT_TRUE(planter.ready()) << planter.why();
//   ... run the writer ...
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/eventually.h"

namespace test_support {

enum class Plant { File, Link };

inline const char* plant_name(Plant p) { return p == Plant::File ? "a 0666 file made first" : "a link swapped in on open"; }

class NamePlanter {
 public:
  NamePlanter(Plant plant, const std::filesystem::path& folder, const std::vector<std::string>& names,
              const std::filesystem::path& precious) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     "/usr/bin/python3", "-c", kScript, plant == Plant::Link ? "link" : "file",
                                     precious.string(), folder.string()};
    argv.insert(argv.end(), names.begin(), names.end());
    platform::SpawnOptions o;
    o.search_path = true;  // setpriv; the python3 it starts is the system's, which every user can run
    o.stdin_mode = platform::StdinMode::Pipe;
    o.on_stdout_line = [this](std::string_view line) {
      if (line == "ready") ready_ = true;
    };
    auto child = platform::Process::spawn(argv, std::move(o));
    if (!child) {
      why_ = child.error();
      return;
    }
    child_.emplace(std::move(*child));
    if (!eventually([&] { return ready_.load() || child_->wait_for(std::chrono::milliseconds(0)).has_value(); }))
      why_ = "the planter did not start";
    else if (!ready_)
      why_ = "the planter ended: " + child_->stderr_text();
  }
  ~NamePlanter() {
    if (!child_) return;
    child_->close_stdin();
    child_->kill_tree();
    child_->wait();
  }
  NamePlanter(const NamePlanter&) = delete;
  NamePlanter& operator=(const NamePlanter&) = delete;

  bool ready() const { return ready_; }
  std::string why() const { return why_; }

 private:
  static constexpr const char* kScript = R"PY(
import ctypes, os, sys
mode, precious, folder, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
os.umask(0)
libc = ctypes.CDLL(None, use_errno=True)
files = set()
for name in names:
    path = os.path.join(folder, name.rstrip('/'))
    if name.endswith('/'):
        if mode == 'link':
            theirs = os.path.join(folder, '.theirs-' + name.rstrip('/').lstrip('.'))
            os.mkdir(theirs, 0o777)
            os.symlink(theirs, path)
        else:
            os.mkdir(path, 0o777)
    else:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
        files.add(name)
fd = libc.inotify_init1(0)
IN_OPEN = 0x20
libc.inotify_add_watch(fd, folder.encode(), IN_OPEN)
print('ready', flush=True)
swapped = set()
while mode == 'link' and swapped != files:
    buf = os.read(fd, 65536)
    i = 0
    while i < len(buf):
        wd, mask, cookie, length = __import__('struct').unpack_from('iIII', buf, i)
        name = buf[i + 16:i + 16 + length].rstrip(b'\0').decode()
        i += 16 + length
        if name in files and name not in swapped:
            path = os.path.join(folder, name)
            try:
                os.unlink(path)
                os.symlink(precious, path)
            except OSError:
                pass
            swapped.add(name)
sys.stdin.read()
)PY";

  std::atomic<bool> ready_{false};
  std::string why_;
  std::optional<platform::Process> child_;
};

}  // namespace test_support

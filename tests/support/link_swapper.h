// Another local user planting names in a shared folder, as FAULTS.md
// describes: before a run, a 0666 file of theirs or a link to a file of the
// user's at each name the program or its child may write; during the run, a
// watcher (inotify, as the other user) that swaps a link to that file in at
// every name created in the folder by someone else, the moment it appears.
// Runs as uid 65534 through setpriv (see other_user.h); the watcher ends
// with the object.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace test_support {

// What every watcher script of the other user's begins with: `events`
// watches `folder` for the inotify events of `mask`, makes the file `ready`
// once it watches, and yields each event's mask and name.
inline constexpr std::string_view kWatchEvents = R"(import ctypes, os, struct, sys
IN_OPEN, IN_CREATE, IN_ISDIR = 0x20, 0x100, 0x40000000
def events(folder, mask, ready):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    if libc.inotify_add_watch(fd, folder.encode(), mask) < 0: sys.exit(3)
    open(ready, 'w').close()
    while True:
        buf = os.read(fd, 65536)
        at = 0
        while at < len(buf):
            wd, got, cookie, size = struct.unpack_from('iIII', buf, at)
            yield got, buf[at + 16:at + 16 + size].rstrip(b'\0').decode(errors='replace')
            at += 16 + size
)";

inline constexpr std::string_view kPlanterScript = R"(folder, victim, ready = sys.argv[1], sys.argv[2], sys.argv[3]
me = os.getuid()
for mask, name in events(folder, IN_CREATE | IN_OPEN, ready):
    if not name or name.startswith('.planter'): continue
    p = os.path.join(folder, name)
    try:
        st = os.lstat(p)
    except OSError:
        continue
    if st.st_uid == me or not (st.st_mode & 0o170000 == 0o100000): continue
    tmp = os.path.join(folder, '.planter-' + name)
    try:
        os.symlink(victim, tmp)
        os.rename(tmp, p)
    except OSError:
        try: os.unlink(tmp)
        except OSError: pass
)";

// A Python script of the other user's that watches a folder (after
// `kWatchEvents`), run until the object ends: it is given `args` and then
// the name of a file it makes once it watches, which the constructor waits
// for. The script and that
// file lie in `beside` as ".<name>.py" and ".<name>-ready".
class OtherUserWatcher {
 public:
  OtherUserWatcher(const std::filesystem::path& beside, const std::string& name, std::string_view script,
                   std::vector<std::string> args) {
    script_ = beside / ("." + name + ".py");
    ready_ = beside / ("." + name + "-ready");
    {
      std::ofstream out(script_);
      out << kWatchEvents << script;
    }
    ::chmod(script_.c_str(), 0644);
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  "/usr/bin/python3", script_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(ready_.string());
    auto child = platform::Process::spawn(argv, platform::SpawnOptions{});
    if (child) process_.emplace(std::move(*child));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (process_ && !std::filesystem::exists(ready_, ec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~OtherUserWatcher() {
    if (process_) process_->kill_tree();
    std::error_code ec;
    std::filesystem::remove(script_, ec);
    std::filesystem::remove(ready_, ec);
  }
  OtherUserWatcher(const OtherUserWatcher&) = delete;
  OtherUserWatcher& operator=(const OtherUserWatcher&) = delete;
  bool watching() const {
    std::error_code ec;
    return process_ && std::filesystem::exists(ready_, ec);
  }

 private:
  std::filesystem::path script_, ready_;
  std::optional<platform::Process> process_;
};

class LinkSwapper : public OtherUserWatcher {
 public:
  // Watches `folder` (the other user must be able to enter and write it)
  // and swaps a link to `victim` in at every regular file someone else
  // creates there.
  LinkSwapper(const std::filesystem::path& folder, const std::filesystem::path& victim)
      : OtherUserWatcher(folder, "planter", kPlanterScript, {folder.string(), victim.string()}) {}
};

// Plants `name` in `folder` as the other user: a link to `victim`, or an
// empty 0666 file of theirs.
inline bool plant_as_other_user(const std::filesystem::path& folder, const std::string& name,
                                const std::filesystem::path& victim, bool link) {
  const std::string at = (folder / name).string();
  const std::string script =
      link ? "ln -s '" + victim.string() + "' '" + at + "'" : "touch '" + at + "' && chmod 0666 '" + at + "'";
  auto run = run_as_other_user({"sh", "-c", script});
  return run.status.success();
}

}  // namespace test_support

// Another local user ("nobody", through setpriv: see other_user.h) who
// renames the program's private work folders away, as FAULTS.md describes:
// in a folder both can write, every ".<hint>.velmora-*" folder found is
// renamed to "<its name>.gone" and a 0777 folder of theirs takes its name,
// holding a link to a file of the user's at each of the names the program
// or its child writes inside. A child that still goes in by the folder's
// name writes through their link.
//
// `names` are shell words (quoted by the caller: "'media/a.part'", or
// "\"${out##*/}\"" for the name of the stand-in's last argument).
// `rename_work_folders_away` is a shell line for a stand-in program to run
// before the real one (the moment the child starts, where the attack wins
// every time instead of now and then).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/link_swapper.h"

namespace test_support {

inline std::string rename_work_folders_away(const std::filesystem::path& folder, const std::filesystem::path& victim,
                                            const std::vector<std::string>& names) {
  std::string line =
      "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '"
      "umask 0; f=$1; v=$2; shift 2; "
      "for d in \"$f\"/.*.velmora-*; do "
      "case \"$d\" in *.gone) continue;; esac; "
      "[ -d \"$d\" ] && [ ! -L \"$d\" ] || continue; "
      "mv \"$d\" \"$d.gone\" || continue; mkdir \"$d\"; "
      "for n in \"$@\"; do mkdir -p \"$d/$(dirname \"$n\")\"; ln -s \"$v\" \"$d/$n\"; done; "
      "done' _ '" +
      folder.string() + "' '" + victim.string() + "'";
  for (const auto& word : names) line += " " + word;
  return line + " 2>/dev/null\n";
}

// The same other user, watching a folder both can write (a temporary
// folder) with inotify: every folder someone else makes there whose name is
// one of `marks` and six more letters ("velmora-cookies-XXXXXX") is renamed
// to "<its name>.gone" the moment it appears, and a 0777 folder of theirs
// takes its name, holding a link to `bait` at each of `names`. Each folder
// seen adds a line "<name> renamed" (or "<name> kept", where the folder
// does not let them) to `log`, so that a stand-in child can wait until
// every folder of its run was tried.
inline constexpr std::string_view kSnatcherScript = R"(folder, bait, log, marks, names, ready = sys.argv[1:7]
marks, names = marks.split(','), names.split(',')
me = os.getuid()
for mask, name in events(folder, IN_CREATE, ready):
    if not mask & IN_ISDIR or not any(name.startswith(m) and len(name) == len(m) + 6 for m in marks): continue
    p = os.path.join(folder, name)
    try:
        if os.lstat(p).st_uid == me: continue
    except OSError:
        continue
    outcome = 'kept'
    try:
        os.rename(p, p + '.gone')
        os.mkdir(p)
        os.chmod(p, 0o777)
        for n in names: os.symlink(bait, os.path.join(p, n))
        outcome = 'renamed'
    except OSError:
        pass
    with open(log, 'a') as f: f.write(name + ' ' + outcome + '\n')
)";

class FolderSnatcher : public OtherUserWatcher {
 public:
  // `beside` and `log` lie outside `folder`, where the other user may write.
  FolderSnatcher(const std::filesystem::path& folder, const std::filesystem::path& beside,
                 const std::filesystem::path& log, const std::vector<std::string>& marks,
                 const std::vector<std::string>& names, const std::filesystem::path& bait)
      : OtherUserWatcher(beside, "snatcher", kSnatcherScript,
                         {folder.string(), bait.string(), log.string(), joined(marks), joined(names)}) {}

 private:
  static std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
    return out;
  }
};

}  // namespace test_support

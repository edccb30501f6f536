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

}  // namespace test_support

#include "app_core/obsidian/note_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <optional>
#include <sstream>

#include "app_core/file_ops/local_fs.h"
#include "platform/atomic_file.h"
#include "platform/created_files.h"
#include "platform/leftovers.h"
#include "platform/regular_file.h"

namespace app_core::obsidian {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPairMark = ".velmora-pair-";
constexpr const char* kJournal = "journal";
constexpr const char* kJournalTemp = "journal.tmp";
constexpr std::size_t kHintBytes = 64;
constexpr std::size_t kMaxJournalBytes = 4096;
constexpr std::chrono::seconds kFolderWait{30};

struct Failure {
  const char* step;  // "write" or "replace"
  int error;
};

std::string staged_name(std::size_t i) { return "new-" + std::to_string(i); }
std::string old_name(std::size_t i) { return "old-" + std::to_string(i); }

bool write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `text` as the new file `name` of the open folder `dir`, flushed.
std::optional<int> write_new(int dir, const std::string& name, std::string_view text, mode_t mode) {
  const int fd = platform::open_regular_file_for_write_at(dir, name, O_CREAT | O_EXCL, mode).release();
  if (fd < 0) return errno;
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return errno;
  return std::nullopt;
}

struct Slot {
  std::string name;  // in the note's folder
  bool had_old = false;
};

// The journal's state and slots; none when it is missing or unreadable.
struct Journal {
  std::string state;
  std::vector<Slot> slots;
};

std::string journal_text(std::string_view state, const std::vector<Slot>& slots) {
  std::string out = std::string(state) + "\n";
  for (const auto& s : slots) out += (s.had_old ? "1 " : "0 ") + s.name + "\n";
  return out;
}

// Replaces the journal of the open staging folder `s` with one of `state`.
std::optional<int> set_journal(int s, std::string_view state, const std::vector<Slot>& slots) {
  ::unlinkat(s, kJournalTemp, 0);
  if (auto failed = write_new(s, kJournalTemp, journal_text(state, slots), 0600)) return failed;
  if (::renameat(s, kJournalTemp, s, kJournal) != 0) return errno;
  if (::fsync(s) != 0) return errno;
  return std::nullopt;
}

std::optional<Journal> read_journal(int s) {
  const int fd = ::openat(s, kJournal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kMaxJournalBytes, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  std::istringstream lines(text);
  Journal journal;
  if (!std::getline(lines, journal.state)) return std::nullopt;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ') return std::nullopt;
    Slot slot{line.substr(2), line[0] == '1'};
    // Names in the note's folder only.
    if (slot.name.find('/') != std::string::npos || slot.name == "." || slot.name == "..") return std::nullopt;
    journal.slots.push_back(std::move(slot));
  }
  return journal;
}

// Publishes what is still staged (forward).
std::optional<int> roll_forward(int dir, int s, const std::vector<Slot>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::string staged = staged_name(i);
    struct stat st {};
    if (::fstatat(s, staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // published already
    if (::renameat(s, staged.c_str(), dir, slots[i].name.c_str()) != 0) return errno;
  }
  ::fsync(dir);
  return std::nullopt;
}

// Puts back what was already published (back): the kept old file, or no
// file where there was none.
std::optional<int> roll_back(int dir, int s, const std::vector<Slot>& slots) {
  for (std::size_t i = slots.size(); i-- > 0;) {
    struct stat st {};
    if (::fstatat(s, staged_name(i).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // never published
    if (slots[i].had_old) {
      const std::string old = old_name(i);
      if (::fstatat(s, old.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // back already
      if (::renameat(s, old.c_str(), dir, slots[i].name.c_str()) != 0) return errno;
    } else if (::unlinkat(dir, slots[i].name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  ::fsync(dir);
  return std::nullopt;
}

// Keeps the file at `name` as "old-<i>" of the staging folder: a second
// link, or a copy where the file system has none. `had_old` false when no
// regular file is there.
std::optional<Failure> keep_old(int dir, int s, const std::string& name, std::size_t i, bool& had_old) {
  struct stat st {};
  had_old = false;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string old = old_name(i);
  if (::linkat(dir, name.c_str(), s, old.c_str(), 0) == 0) {
    had_old = true;
    return std::nullopt;
  }
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failure{"write", errno};
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return Failure{"write", error};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (auto failed = write_new(s, old, content, st.st_mode & 07777)) return Failure{"write", *failed};
  had_old = true;
  return std::nullopt;
}

// A fresh staging folder beside `first`, held: its descriptor and name.
std::optional<Failure> make_staging(int dir, const fs::path& first, int& s, std::string& name) {
  const std::string prefix = "." + platform::name_hint(first.filename().string(), kHintBytes) + std::string(kPairMark);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (first.parent_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Failure{"write", errno};
    name = fs::path(tmpl).filename().string();
    ::fchmodat(dir, name.c_str(), platform::kPrivateFolderMode, 0);
    s = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s < 0) continue;  // cleared by another run before it was held: the next name
    ::flock(s, LOCK_EX);
    struct stat held {}, named {};
    if (::fstat(s, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_nlink > 0)
      return std::nullopt;
    ::close(s);
    s = -1;
  }
  return Failure{"write", EEXIST};
}

// Takes the folder's lock, waiting a while at most.
bool hold_folder(int dir) {
  const auto until = std::chrono::steady_clock::now() + kFolderWait;
  while (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Finishes the staging folder `name` (open and held as `s`) of a run that
// is gone, by its journal.
void finish_left_pair(int dir, const char* name, int s) {
  if (auto journal = read_journal(s)) {
    std::optional<int> failed;
    if (journal->state == "forward") failed = roll_forward(dir, s, journal->slots);
    else if (journal->state == "back") failed = roll_back(dir, s, journal->slots);
    if (failed) {
      ::close(s);  // kept for the next write
      return;
    }
  }
  platform::remove_left_folder(dir, name, s);
}

}  // namespace

bool is_pair_folder_name(std::string_view name) {
  // ".<name>" before the mark, the mkdtemp form after it.
  if (name.size() < 2 + kPairMark.size() + 6 || name.front() != '.') return false;
  return platform::is_temp_folder_name(name.substr(name.size() - 6 - kPairMark.size()), kPairMark);
}

std::optional<platform::WriteFailure> publish_together(const std::vector<PairedFile>& files) {
  if (files.empty()) return std::nullopt;
  const fs::path folder = files.front().path.parent_path();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return platform::WriteFailure{"write", errno};
  // Pairs of one folder are published one at a time, also across
  // processes: two writers of one pair never interleave their renames.
  if (!hold_folder(dir)) {
    ::close(dir);
    return platform::WriteFailure{"write", EWOULDBLOCK};
  }
  int s = -1;
  std::string s_name;
  auto done = [&](std::optional<Failure> failure) -> std::optional<platform::WriteFailure> {
    if (s >= 0) platform::remove_left_folder(dir, s_name.c_str(), s);
    ::close(dir);
    if (!failure) return std::nullopt;
    return platform::WriteFailure{failure->step, failure->error};
  };
  if (auto failed = make_staging(dir, files.front().path, s, s_name)) return done(failed);

  // Staged, and the old files kept, before anything at a final name changes.
  const mode_t mode = platform::kUserFileMode;
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Slot slot{files[i].path.filename().string(), false};
    if (auto failed = write_new(s, staged_name(i), files[i].content, mode)) return done(Failure{"write", *failed});
    if (!files[i].only_if_free)
      if (auto failed = keep_old(dir, s, slot.name, i, slot.had_old)) return done(failed);
    slots.push_back(std::move(slot));
  }
  if (auto failed = set_journal(s, "forward", slots)) return done(Failure{"write", *failed});

  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string staged = staged_name(i);
    const int placed = files[i].only_if_free
                           ? ::renameat2(s, staged.c_str(), dir, slots[i].name.c_str(), RENAME_NOREPLACE)
                           : ::renameat(s, staged.c_str(), dir, slots[i].name.c_str());
    if (placed == 0) continue;
    const int error = errno;
    // Back to the older files. Should that fail too, the journal says
    // where things stand and the next write into this folder finishes it.
    if (set_journal(s, "back", slots) || roll_back(dir, s, slots)) {
      ::close(s);
      s = -1;
    }
    return done(Failure{"replace", error});
  }
  ::fsync(dir);
  return done(std::nullopt);
}

void finish_left_writes(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::string> pairs;
  if (DIR* listing = ::fdopendir(::dup(dir))) {
    while (const dirent* e = ::readdir(listing))
      if (is_pair_folder_name(e->d_name)) pairs.emplace_back(e->d_name);
    ::closedir(listing);
  }
  for (const auto& name : pairs) {
    const int s = platform::open_left_folder(dir, name.c_str());
    if (s >= 0) finish_left_pair(dir, name.c_str(), s);
  }
  ::close(dir);
  platform::sweep_temp_files(folder);
}

}  // namespace app_core::obsidian

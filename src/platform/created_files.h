// Files and folders the program makes, private from the moment they exist.
//
// Every file and folder the program keeps for the user (its data, config,
// cache and runtime folders, its temporary folders) is made here or with
// the modes below: files 0600, folders 0700, given to open() and mkdir()
// themselves, so another local user never sees them readable, not even for
// the moment between a creation and a chmod. The umask can only take bits
// away from these modes, so they hold whatever it is.
//
// Folders of programs that the program installs and runs (its tools, the
// folder of the `velm` link) are changeable by the user alone; outputs the
// user named (an export path, a download folder) keep the modes any program
// gives them: the umask decides.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;
// Files and folders others may read (and run) but the user alone changes:
// the folder of the `velm` link (~/.local/bin), desktop launchers.
inline constexpr mode_t kSharedFileMode = 0644;
inline constexpr mode_t kProgramFileMode = 0755;
inline constexpr mode_t kSharedFolderMode = 0755;
// Outputs the user named: what the umask leaves.
inline constexpr mode_t kUserFileMode = 0666;
inline constexpr mode_t kUserFolderMode = 0777;

// Makes `folder` and each missing folder above it with mkdir(`mode`);
// folders that exist (links to folders followed) stay as they are.
// ENOTDIR when the path or a part of it is something else than a folder.
std::error_code make_folders(const std::filesystem::path& folder, mode_t mode = kPrivateFolderMode);

// What an earlier version made with the umask's modes (a data folder 0777
// and a log 0666 under umask 000): the group's and others' bits of the
// open file or folder `fd` are taken away when it is this user's. True
// when something changed.
bool make_private_again(int fd);
// The same for a folder, opened without following a link at its name.
bool make_private_again(const std::filesystem::path& folder);

// Whether only this user (or root) can change `program` and every folder
// from the one holding it up to `top`: their owner is this user or root
// and neither the group nor others may write them (a folder others may
// write passes when it is sticky, see below). A program in a folder
// another user can write may be swapped for theirs before it runs.
bool only_user_can_change(const std::filesystem::path& program, const std::filesystem::path& top);

// Why another user could change `file` (a program about to run, a library
// or module about to load), or none when only this user and root can: the
// walk of platform/path_judge.h, every folder and link on the way judged on
// the descriptor it was reached by. Each must be this user's or root's and
// writable by neither its group nor others; a folder that others may write
// passes when it is sticky (/tmp: there an entry is renamed or removed by
// its owner alone) and what stands in it is ours or root's. The reason
// names the path: "/x/bin may be written by every user", "/x/theirs
// belongs to another user (uid 65534)". Starting and loading use the walk
// itself and run what it opened; this answer is for a choice made earlier.
std::optional<std::string> why_others_can_change(const std::filesystem::path& file);

// The same for a folder libraries are loaded from by name: the folder
// itself must not be writable by others, sticky or not (anyone could add a
// library there), and every library in it (a file named "*.so*") passes
// the check of a file.
std::optional<std::string> why_others_can_change_folder(const std::filesystem::path& folder);

// Writes `bytes` to `path` in place (created with `mode`, else truncated),
// never through a link and never into a FIFO or device: for small marks and
// files nobody reads while they are written. The folder must exist.
// `replace_file_atomically` is for files a reader may see half-written.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = kPrivateFileMode);
// The same for `name` in the open folder `dir` (openat): a folder held
// open is written through its descriptor, never looked up by its name.
std::error_code write_new_file_at(int dir, const std::filesystem::path& name, std::string_view bytes,
                                  mode_t mode = kPrivateFileMode);

// The same open as `write_new_file`, as a stdio stream for writing in
// pieces; nullptr with errno set on failure (EINVAL for a FIFO or device).
std::FILE* open_new_stream(const std::filesystem::path& path, mode_t mode = kPrivateFileMode);

}  // namespace platform

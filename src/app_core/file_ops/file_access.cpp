/*
 * Lists folders, reads text files up to a size limit and turns free text into usable file names. A
 * listing gathers the names first, lets stat_entries fill two arrays index for index with them,
 * then builds the rows and sorts them. File-system lookups use the raw bytes of a name, while the
 * names handed out are repaired to valid UTF-8. No state is kept between calls.
 */
#include "app_core/file_ops/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <numeric>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app_core/command_utils_paths.h"
#include "app_core/feature_rules.h"
#include "app_core/file_ops/local_fs.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "text/percent.h"

namespace app_core::file_ops {
namespace {


// Judges whole code points, not bytes, so a continuation byte in the range 0x80 to 0x9F is not
// mistaken for a control character.
bool is_forbidden(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '/': case '\\': case '|': case '?': case '*': case '"':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

// The extension of a file name: after its last dot, lower-cased; none when
// the name has no dot after its first character or the part is not UTF-8.
std::optional<std::string> name_extension(std::string_view raw_name) {
  const auto dot = raw_name.rfind('.');
  // ".profile" has no extension, "a.tar.GZ" gives "gz", and "name." gives an empty one rather than
  // none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = raw_name.substr(dot + 1);
  if (!text::utf8::is_valid(ext)) return std::nullopt;
  return text::utf8::to_lower(ext);  // valid already: no repair pass
}

// Reads the metadata of every entry (links not followed). Large folders are
// split across a few threads: the per-entry lookups dominate a listing.
void stat_entries(int dir_fd, const std::vector<std::string>& names, std::vector<struct stat>& stats,
                  std::vector<char>& readable) {
  // Each share takes every step-th index from its own start, so no two threads write the same
  // element. The flags are char because the packed bits of a vector<bool> could not be written
  // from several threads at once.
  auto run = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < names.size(); i += step)
      readable[i] = ::fstatat(dir_fd, names[i].c_str(), &stats[i], AT_SYMLINK_NOFOLLOW) == 0;
  };
  constexpr std::size_t kEntriesPerThread = 4096;
  // 10,000 names give 10000 / 4096 + 1 = 3 threads if the machine reports at least three; fewer
  // than 4096 names start no helper. hardware_concurrency may answer 0, hence the floor of 1.
  const std::size_t threads = std::min<std::size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency()), names.size() / kEntriesPerThread + 1});
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run, t, threads);
    } catch (const std::system_error&) {
      run(t, threads);  // no thread to be had: this share runs here
    }
  }
  run(0, threads);
  // The helpers hold references to this frame and use the caller's descriptor, so they must end
  // before either goes.
  for (auto& h : helpers) h.join();
}

runtime::Result<std::string> read_text(const std::string& path) {
  auto data = read_whole_file(path, kReadTextFileMaxBytes);
  if (!data) return data;
  if (!text::utf8::is_valid(*data)) return runtime::Err(std::string("stream did not contain valid UTF-8"));
  return data;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return text::utf8::to_lower(text::utf8::lossy_per_byte(text)); }

bool file_exists(const std::string& path) { return path_exists(path); }

runtime::Result<std::string> read_text_file(const std::string& path) {
  logging::info(kFileOpsTarget, "[FileOps] Reading text file: {}", path);
  if (!path_exists(path)) return runtime::Err(fmt::format("File not found: {}", path));
  // The dispatch already runs this body on the blocking pool: the read
  // happens here, never as a second task this one would wait for.
  runtime::Result<std::string> text = read_text(path);
  if (!text) {
    logging::error(kFileOpsTarget, "[FileOps] Failed to read file {}: {}", path, text.error());
    return runtime::Err(fmt::format("Failed to read file: {}", text.error()));
  }
  return text;
}

runtime::Result<std::vector<DirectoryEntry>> list_directory(const std::string& folder_path) {
  logging::info(kFileOpsTarget, "[FileOps] Listing directory: {}", folder_path);
  struct stat st {};
  // stat follows links, so a link to a folder can itself be listed, unlike the entries inside,
  // which are taken as links.
  if (!usable_path_text(folder_path) || ::stat(folder_path.c_str(), &st) != 0)
    return runtime::Err(fmt::format("Directory not found: {}", folder_path));
  if (!S_ISDIR(st.st_mode)) return runtime::Err(fmt::format("Path is not a directory: {}", folder_path));
  DIR* dir = ::opendir(folder_path.c_str());
  if (!dir) return runtime::Err(fmt::format("Failed to read directory: {}", os_error_text(errno)));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;  // hidden, "." and ".."
    names.emplace_back(e->d_name);
  }
  std::vector<struct stat> stats(names.size());
  std::vector<char> readable(names.size(), 0);
  // Must come before closedir, which also closes the descriptor that dirfd lends.
  stat_entries(::dirfd(dir), names, stats, readable);
  ::closedir(dir);

  // An empty path has already failed at stat, so back() is valid here. The root keeps its single
  // slash: "/" gives "/tmp", not "//tmp".
  const std::string prefix = folder_path.back() == '/' ? folder_path : folder_path + "/";
  std::vector<DirectoryEntry> rows;
  std::vector<std::string> keys;
  rows.reserve(names.size());
  keys.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!readable[i]) continue;  // vanished or unreadable: left out
    const struct stat& es = stats[i];
    DirectoryEntry row;
    row.is_dir = S_ISDIR(es.st_mode);  // a link is never a folder here
    if (!row.is_dir) {
      row.size = static_cast<std::uint64_t>(es.st_size);
      // Read from the raw name, before the next step may move that string away.
      row.extension = name_extension(names[i]);
    }
    row.name = text::utf8::is_valid(names[i]) ? std::move(names[i]) : text::utf8::lossy_per_byte(names[i]);
    row.path = prefix + row.name;
    row.modified_at = format_rfc3339_utc(es.st_mtim.tv_sec, static_cast<std::uint32_t>(es.st_mtim.tv_nsec));
    keys.push_back(text::utf8::to_lower(row.name));  // the name is valid UTF-8 by now
    rows.push_back(std::move(row));
  }
  // Indices are sorted instead of rows, so rows and keys stay paired and each name is lower-cased
  // once. Folders come first; "A.txt" and "a.txt" have equal keys and keep the order readdir gave.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].is_dir != rows[b].is_dir) return rows[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<DirectoryEntry> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  logging::info(kFileOpsTarget, "[FileOps] Found {} entries in directory", sorted.size());
  return sorted;
}

std::string asset_url_to_path(std::string_view url) { return command_utils::asset_url_to_path(url); }

std::string replace_forbidden_chars(std::string_view text) {
  const std::string valid = text::utf8::is_valid(text) ? std::string(text) : text::utf8::lossy_per_byte(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    // decode advances i past one character, so start to i spans all its bytes: "a:b" becomes
    // "a_b", and multi-byte characters are copied whole.
    const char32_t cp = text::utf8::decode(valid, i);
    if (is_forbidden(cp)) {
      out += '_';
    } else {
      out.append(valid, start, i - start);
    }
  }
  return out;
}

std::string sanitize_screenshot_stem(std::string_view name) {
  const std::string replaced = replace_forbidden_chars(name);
  std::string_view s = text::utf8::trim(replaced);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // Removing dots can uncover spaces: "shot .." becomes "shot " and then "shot".
  s = text::utf8::trim(s);
  std::size_t i = 0;
  // Counts 80 characters, not bytes, so the cut never splits one.
  for (int chars = 0; i < s.size() && chars < 80; ++chars) text::utf8::decode(s, i);
  s = s.substr(0, i);
  return s.empty() ? std::string("screenshot") : std::string(s);
}

std::string canonical_path_string(const std::string& path) {
  if (!usable_path_text(path)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A path that cannot be resolved, such as one that does not exist, comes back unchanged, so
  // callers get no sign of the failure.
  if (!resolved) return path;
  std::string out = text::utf8::lossy_per_byte(resolved);
  std::free(resolved);
  return out;
}

}  // namespace app_core::file_ops

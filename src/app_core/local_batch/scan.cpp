#include "app_core/local_batch/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>

#include "app_core/command_utils_paths.h"
#include "app_core/ffprobe_ops/probes.h"
#include "app_core/stt/digest.h"
#include "text/utf8.h"

namespace app_core::local_batch {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 26> kMediaExtensions{
    "mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "wma", "amr", "aif", "aiff", "caf", "mp4",
    "mov", "m4v", "webm", "mkv", "avi", "flv", "wmv", "mpeg", "mpg", "3gp", "ts", "mts", "m2ts"};

std::optional<std::uint64_t> ms_of(const struct statx_timestamp& t) {
  return unix_time_to_ms(t.tv_sec, t.tv_nsec);
}

}  // namespace

bool is_media_extension(std::string_view ext) {
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

std::optional<std::uint64_t> unix_time_to_ms(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
}

std::optional<std::uint64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

namespace {

// An open folder descriptor, shared by the folders still to be opened
// relative to it.
struct OpenFolder {
  int fd = -1;
  explicit OpenFolder(int f) : fd(f) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder found by a listing, not opened yet.
struct Found {
  std::shared_ptr<OpenFolder> parent;
  std::string name;
  std::string prefix;    // the parent's path as the caller gave it, with "/"
  std::string relative;  // the parent's "/"-joined names below the scanned folder
  int depth = 0;         // the folder's own depth (the scanned folder is 0)
};

// The media rows of one folder; they share its relative folder text.
struct Block {
  std::string relative_text;
  std::vector<LocalMediaFile> rows;
};

// Names are nearly always ASCII: those are text as they are.
bool is_ascii(std::string_view bytes) {
  unsigned char any = 0;
  for (char c : bytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool is_text(std::string_view bytes) { return is_ascii(bytes) || text::utf8::is_valid(bytes); }

std::string text_of(std::string_view bytes) { return is_text(bytes) ? std::string(bytes) : text::utf8::lossy(bytes); }

// The row's path: the folder's path and the name, made text once.
std::string path_text(const std::string& prefix, std::string_view name) {
  std::string joined;
  joined.reserve(prefix.size() + name.size());
  joined.append(prefix).append(name);
  if (is_ascii(name) || text::utf8::is_valid(joined)) return joined;
  return text::utf8::lossy(joined);
}

// The media extensions are ASCII: compared without case, without copying.
bool has_media_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 4) return false;
  char lower[4];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return is_media_extension(std::string_view(lower, ext.size()));
}

// Reads folders: lists each with getdents64, whose entry types come with the
// names, so only media files (for their size and times) and entries of
// unknown type are looked at one by one. Sub-folders are opened relative to
// their parent's descriptor with O_NOFOLLOW: a folder swapped for a link
// since it was listed is not entered.
class Walker {
 public:
  explicit Walker(bool recursive) : recursive_(recursive), buffer_(64 * 1024) {}

  // Lists one open folder: its rows become a block, its sub-folders go to
  // `found` (when they are to be read).
  void list(const std::shared_ptr<OpenFolder>& folder, const std::string& prefix, const std::string& relative,
            int depth, std::vector<Found>& found) {
    const bool descend = recursive_ && depth + 1 < kMaxScanDepth;
    Block block;
    block.relative_text = text_of(relative);
    for (;;) {
      const ssize_t n = ::getdents64(folder->fd, buffer_.data(), buffer_.size());
      if (n <= 0) break;  // end of the folder, or it cannot be read further
      for (ssize_t off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + off);
        off += entry->d_reclen;
        const std::string_view name = entry->d_name;
        // ".", ".." and hidden entries; a name that is not UTF-8 is not
        // taken for hidden, whatever its first byte.
        if (name.starts_with('.') && is_text(name)) continue;
        const unsigned char type = entry->d_type;
        if (type == DT_LNK) continue;  // links are neither listed nor followed
        if (type == DT_DIR) {
          if (descend) found.push_back({folder, std::string(name), prefix, relative, depth + 1});
          continue;
        }
        if (type != DT_REG && type != DT_UNKNOWN) continue;
        const bool media = has_media_extension(name);
        if (type == DT_REG && !media) continue;
        struct statx sx {};
        if (::statx(folder->fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
          continue;
        const mode_t mode = sx.stx_mode & S_IFMT;
        if (mode == S_IFDIR) {  // a file system that does not report types
          if (descend) found.push_back({folder, std::string(name), prefix, relative, depth + 1});
          continue;
        }
        if (mode != S_IFREG || !media) continue;
        LocalMediaFile row;
        row.path = path_text(prefix, name);
        row.name = text_of(name);
        row.relative_dir = block.relative_text;
        row.size_bytes = sx.stx_size;
        if (sx.stx_mask & STATX_MTIME) row.mtime_ms = ms_of(sx.stx_mtime);
        if (sx.stx_mask & STATX_BTIME) row.birthtime_ms = ms_of(sx.stx_btime);
        block.rows.push_back(std::move(row));
      }
    }
    if (!block.rows.empty()) blocks_.push_back(std::move(block));
  }

  // Opens a found folder and lists it; its sub-folders go to `found`.
  void open_and_list(const Found& f, std::vector<Found>& found) {
    const int fd = ::openat(f.parent->fd, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    auto folder = std::make_shared<OpenFolder>(fd);
    list(folder, f.prefix + f.name + "/", f.relative.empty() ? f.name : f.relative + "/" + f.name, f.depth, found);
  }

  // Reads a found folder and everything below it, depth first. Only the
  // folders on the current path stay open, so at most kMaxScanDepth
  // descriptors are held however wide the tree.
  void walk(Found top) {
    std::vector<std::vector<Found>> levels;
    levels.emplace_back();
    levels.back().push_back(std::move(top));
    while (!levels.empty()) {
      if (levels.back().empty()) {
        levels.pop_back();
        continue;
      }
      Found next = std::move(levels.back().back());
      levels.back().pop_back();
      std::vector<Found> below;
      open_and_list(next, below);
      next.parent.reset();
      if (!below.empty()) levels.push_back(std::move(below));
    }
  }

  std::vector<Block>& blocks() { return blocks_; }

 private:
  bool recursive_;
  std::vector<char> buffer_;
  std::vector<Block> blocks_;
};

// Threads for a large tree: listing and the per-file statx calls dominate,
// and several folders are read side by side. A small tree stays on the
// calling thread.
unsigned scan_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

}  // namespace

runtime::Result<std::vector<LocalMediaFile>> scan_media_folder(const std::string& folder, bool recursive) {
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return runtime::Err("不是文件夹: " + folder);
  const int root_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::vector<LocalMediaFile>{};

  // The top of the tree is read here, breadth first, until there are enough
  // folders to share out; each share is then walked depth first.
  const unsigned threads = scan_threads();
  const std::size_t enough = threads > 1 ? threads * 8 : 0;
  std::vector<Walker> walkers;
  walkers.reserve(threads);
  walkers.emplace_back(recursive);
  std::vector<Found> frontier;
  walkers.front().list(std::make_shared<OpenFolder>(root_fd), folder.ends_with('/') ? folder : folder + "/", "", 0,
                       frontier);
  std::size_t first = 0;
  while (first < frontier.size() && frontier.size() - first < enough) {
    Found f = std::move(frontier[first++]);
    walkers.front().open_and_list(f, frontier);
  }
  frontier.erase(frontier.begin(), frontier.begin() + static_cast<std::ptrdiff_t>(first));

  if (frontier.size() < 2 || threads < 2) {
    for (auto& f : frontier) walkers.front().walk(std::move(f));
  } else {
    std::atomic<std::size_t> next{0};
    auto share = [&](Walker& w) {
      for (std::size_t i; (i = next.fetch_add(1)) < frontier.size();) w.walk(std::move(frontier[i]));
    };
    for (unsigned i = 1; i < threads; ++i) walkers.emplace_back(recursive);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(share, std::ref(walkers[i]));
      } catch (const std::system_error&) {
        break;  // no thread to be had: the calling thread reads the rest
      }
    }
    share(walkers.front());
    for (auto& t : helpers) t.join();
  }
  frontier.clear();

  // Sorted by relativeDir, then name, as bytes: the folders' blocks by their
  // text, the rows of each block by name.
  std::vector<Block*> blocks;
  std::size_t total = 0;
  for (auto& w : walkers)
    for (auto& b : w.blocks()) {
      blocks.push_back(&b);
      total += b.rows.size();
    }
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Block* a, const Block* b) { return a->relative_text < b->relative_text; });
  std::vector<LocalMediaFile> rows;
  rows.reserve(total);
  std::vector<LocalMediaFile*> order;
  for (Block* b : blocks) {
    // Pointers are sorted, and each row moves once, into its place.
    order.clear();
    for (auto& row : b->rows) order.push_back(&row);
    std::sort(order.begin(), order.end(),
              [](const LocalMediaFile* x, const LocalMediaFile* y) { return x->name < y->name; });
    for (LocalMediaFile* row : order) rows.push_back(std::move(*row));
  }
  return rows;
}

runtime::Result<std::string> media_file_sha256(const std::string& path) {
  auto digest = stt::sha256_of_file(fs::u8path(path));
  if (digest) return *digest;
  return runtime::Err((digest.error().reading ? "读取失败 " : "无法打开 ") + path + ": " + digest.error().text());
}

runtime::Result<std::vector<LocalMediaFile>> local_batch_scan_folder(const std::string& path, bool recursive) {
  return scan_media_folder(path, recursive);
}

runtime::Result<std::string> local_batch_file_sha256(const std::string& path) { return media_file_sha256(path); }

namespace {
// The recording date by FFprobe, which is handed an absolute path so the
// text can never be read as a protocol or an option.
std::optional<std::int64_t> recorded_at(const ffmpeg::ToolContext& tools, const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::u8path(path), ec);
  if (ec || path.empty()) return std::nullopt;
  return ffprobe_ops::probe_media_recorded_at(tools, absolute.string());
}
}  // namespace

runtime::Result<SourceMeta> local_batch_source_meta(const ffmpeg::ToolContext& tools, const std::string& path) {
  auto digest = media_file_sha256(path);
  if (!digest) return runtime::Err(digest.error());
  SourceMeta meta;
  meta.sha256 = *digest;
  meta.mtime_ms = file_mtime_ms(fs::u8path(path));
  meta.recorded_at_ms = recorded_at(tools, path);
  return meta;
}

runtime::Result<std::optional<std::int64_t>> local_batch_media_recorded_at(const ffmpeg::ToolContext& tools,
                                                                         const std::string& path) {
  // A pipe or device is no media file: no date, and FFprobe never waits on it.
  if (!command_utils::require_regular_file(path)) return std::optional<std::int64_t>{};
  return recorded_at(tools, path);
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(nb) * std::sqrt(na));
}

namespace {
// The total order of floats: -0 below +0, otherwise the usual order.
bool not_below(float x, float best) {
  if (x == best && x == 0.0f) return !(std::signbit(x) && !std::signbit(best));
  return x >= best;
}
}  // namespace

std::optional<std::uint64_t> match_known_speaker(const std::vector<float>& query,
                                                 const std::vector<KnownSpeaker>& known, float threshold) {
  std::optional<std::uint64_t> best;
  float best_score = 0.0f;
  for (std::size_t i = 0; i < known.size(); ++i) {
    const float score = cosine_similarity(query, known[i].embedding);
    if (std::isnan(score) || !(score >= threshold)) continue;
    if (!best || not_below(score, best_score)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

SpeakerMatches local_batch_match_speakers(const std::vector<std::vector<float>>& embeddings,
                                          const std::vector<KnownSpeaker>& known,
                                          const std::optional<float>& threshold) {
  const float t = threshold.value_or(0.6f);
  SpeakerMatches out;
  out.reserve(embeddings.size());
  for (const auto& e : embeddings) out.push_back(match_known_speaker(e, known, t));
  return out;
}

}  // namespace app_core::local_batch

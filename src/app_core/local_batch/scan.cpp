#include "app_core/local_batch/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "app_core/command_utils_paths.h"
#include "app_core/ffprobe_ops/probes.h"
#include "app_core/stt/digest.h"
#include "app_core/utf8.h"

namespace app_core::local_batch {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 26> kMediaExtensions{
    "mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "wma", "amr", "aif", "aiff", "caf", "mp4",
    "mov", "m4v", "webm", "mkv", "avi", "flv", "wmv", "mpeg", "mpg", "3gp", "ts", "mts", "m2ts"};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::optional<std::uint64_t> ms_of(const struct statx_timestamp& t) {
  return unix_time_to_ms(t.tv_sec, t.tv_nsec);
}

struct Pending {
  std::string path;      // as the caller gave it, joined with names
  std::string relative;  // "/"-joined folder names below the scanned folder
  int depth = 0;
};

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

runtime::Result<std::vector<LocalMediaFile>> scan_media_folder(const std::string& folder, bool recursive) {
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return runtime::Err("不是文件夹: " + folder);

  std::vector<LocalMediaFile> rows;
  std::vector<Pending> stack{{folder, "", 0}};
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
    if (!listing) {
      ::close(fd);
      continue;
    }
    const std::string prefix = dir.path.ends_with('/') ? dir.path : dir.path + "/";
    while (dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name.starts_with('.')) continue;  // ".", "..", hidden files and folders
      struct statx sx {};
      if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
        continue;
      const mode_t type = sx.stx_mode & S_IFMT;
      if (type == S_IFLNK) continue;  // links are neither listed nor followed
      if (type == S_IFDIR) {
        if (recursive && dir.depth + 1 < kMaxScanDepth) {
          std::string rel = dir.relative.empty() ? std::string(name) : dir.relative + "/" + std::string(name);
          stack.push_back({prefix + std::string(name), std::move(rel), dir.depth + 1});
        }
        continue;
      }
      if (type != S_IFREG) continue;
      const auto dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0) continue;
      std::string ext(name.substr(dot + 1));
      if (!utf8::is_valid(ext)) continue;
      for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!is_media_extension(ext)) continue;

      LocalMediaFile row;
      row.path = utf8::lossy(prefix + std::string(name));
      row.name = utf8::lossy(name);
      row.relative_dir = utf8::lossy(dir.relative);
      row.size_bytes = sx.stx_size;
      if (sx.stx_mask & STATX_MTIME) row.mtime_ms = ms_of(sx.stx_mtime);
      if (sx.stx_mask & STATX_BTIME) row.birthtime_ms = ms_of(sx.stx_btime);
      rows.push_back(std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const LocalMediaFile& a, const LocalMediaFile& b) {
    if (a.relative_dir != b.relative_dir) return a.relative_dir < b.relative_dir;
    return a.name < b.name;
  });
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
  if (auto ok = command_utils::require_regular_file(path); !ok) return runtime::Err(ok.error());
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

// The local batch import's view of files: media files under a folder, their
// digests, modification and recording times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_core/ffmpeg/context.h"
#include "app_core/local_batch/records.h"
#include "runtime/result.h"

namespace app_core::local_batch {

// Extensions (lower case) that make a file a media file.
bool is_media_extension(std::string_view lower_ascii_extension);

inline constexpr int kMaxScanDepth = 16;

// Media files under `folder` (only directly in it unless `recursive`),
// sorted by relativeDir, then name, as bytes. Hidden entries (leading "."),
// links and anything but files and folders are skipped; folders deeper than
// 15 levels are not read. Fails only with "不是文件夹: <folder>".
runtime::Result<std::vector<LocalMediaFile>> scan_media_folder(const std::string& folder, bool recursive);

// Unix milliseconds of a time given as seconds and nanoseconds since 1970;
// none before 1970.
std::optional<std::uint64_t> unix_time_to_ms(std::int64_t seconds, std::int64_t nanos);
// The modification time of `path` (links followed); none when unreadable.
std::optional<std::uint64_t> file_mtime_ms(const std::filesystem::path& path);

// SHA-256 of a whole regular file as 64 lower-case hex digits. Errors:
// "无法打开 <path>: <os text> (os error N)" (a FIFO, device or folder too:
// it is never read), "读取失败 <path>: ...".
runtime::Result<std::string> media_file_sha256(const std::string& path);

// ---- commands ----
runtime::Result<std::vector<LocalMediaFile>> local_batch_scan_folder(const std::string& path, bool recursive);
runtime::Result<std::string> local_batch_file_sha256(const std::string& path);
runtime::Result<SourceMeta> local_batch_source_meta(const ffmpeg::ToolContext& tools, const std::string& path);
// A path that names a FIFO, device, socket or folder is refused at once
// ("Not a regular file: <path>"); a missing or unreadable file answers null.
runtime::Result<std::optional<std::int64_t>> local_batch_media_recorded_at(const ffmpeg::ToolContext& tools,
                                                                         const std::string& path);

// ---- speaker matching ----
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
std::optional<std::uint64_t> match_known_speaker(const std::vector<float>& query,
                                                 const std::vector<KnownSpeaker>& known, float threshold);
SpeakerMatches local_batch_match_speakers(const std::vector<std::vector<float>>& embeddings,
                                          const std::vector<KnownSpeaker>& known,
                                          const std::optional<float>& threshold);

}  // namespace app_core::local_batch

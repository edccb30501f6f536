// JSON records of text recognition, and the small pure rules that travel
// with them: the region crop of the ONNX engine, the region filter of the
// system engine, language coverage, the model-file check and the region's
// log text.
//
// Positions and sizes are fractions of the whole image (x and width of its
// width, y and height of its height), origin at the top-left corner.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace app_core::ocr {

// The part of an image in which text is wanted (read). No range test: a
// negative x or a zero width is accepted and handled by the crop rule.
struct OcrRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
VELM_RECORD(OcrRegion,
            field(&OcrRegion::x, "x"),
            field(&OcrRegion::y, "y"),
            field(&OcrRegion::width, "width"),
            field(&OcrRegion::height, "height"));

// Settings of extract_video_subtitles (read). The reader leaves absent keys
// absent; `resolve_subtitle_ocr_config` applies the defaults.
struct SubtitleOcrConfig {
  std::optional<double> sample_interval;
  std::optional<std::vector<std::string>> languages;
  std::optional<OcrRegion> region;
  std::optional<double> diff_threshold;
  std::optional<double> merge_threshold;
};
VELM_RECORD(SubtitleOcrConfig,
            field(&SubtitleOcrConfig::sample_interval, "sample_interval"),
            field(&SubtitleOcrConfig::languages, "languages"),
            field(&SubtitleOcrConfig::region, "region"),
            field(&SubtitleOcrConfig::diff_threshold, "diff_threshold"),
            field(&SubtitleOcrConfig::merge_threshold, "merge_threshold"));

// One line of recognised text.
struct OcrTextBlock {
  std::string text;
  double confidence = 0;  // always 1.0 from the system engine
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
VELM_RECORD(OcrTextBlock,
            field(&OcrTextBlock::text, "text"),
            field(&OcrTextBlock::confidence, "confidence"),
            field(&OcrTextBlock::x, "x"),
            field(&OcrTextBlock::y, "y"),
            field(&OcrTextBlock::width, "width"),
            field(&OcrTextBlock::height, "height"));

inline constexpr std::string_view kEngineWindowsOcr = "windows_media_ocr";
inline constexpr std::string_view kEnginePaddleOcr = "paddleocr";
inline constexpr std::string_view kEngineError = "error";
inline constexpr std::string_view kEngineNone = "none";

// The text of one image. `engine` is one of the kEngine* names above.
struct OcrResult {
  std::vector<OcrTextBlock> text_blocks;
  std::string full_text;  // the blocks' texts joined with "\n"
  std::string engine;
};
VELM_RECORD(OcrResult,
            field(&OcrResult::text_blocks, "text_blocks"),
            field(&OcrResult::full_text, "full_text"),
            field(&OcrResult::engine, "engine"));

// One subtitle found in the video; `index` counts from 1.
struct OcrSubtitle {
  std::uint64_t index = 0;
  double start_time = 0;
  double end_time = 0;
  std::string text;
};
VELM_RECORD(OcrSubtitle,
            field(&OcrSubtitle::index, "index"),
            field(&OcrSubtitle::start_time, "start_time"),
            field(&OcrSubtitle::end_time, "end_time"),
            field(&OcrSubtitle::text, "text"));

struct SubtitleOcrResult {
  std::vector<OcrSubtitle> subtitles;
  std::uint64_t total_frames_sampled = 0;
  std::uint64_t frames_skipped = 0;
  std::uint64_t frames_ocred = 0;
  std::uint64_t processing_time_ms = 0;
};
VELM_RECORD(SubtitleOcrResult,
            field(&SubtitleOcrResult::subtitles, "subtitles"),
            field(&SubtitleOcrResult::total_frames_sampled, "total_frames_sampled"),
            field(&SubtitleOcrResult::frames_skipped, "frames_skipped"),
            field(&SubtitleOcrResult::frames_ocred, "frames_ocred"),
            field(&SubtitleOcrResult::processing_time_ms, "processing_time_ms"));

// Payload of "ocr-model:progress": "downloading" with "x.x / y.y MB", then
// "done" with progress 1.0 and detail null.
struct OcrModelProgress {
  std::string stage;
  double progress = 0;
  std::optional<std::string> detail;
};
VELM_RECORD(OcrModelProgress,
            field(&OcrModelProgress::stage, "stage"),
            field(&OcrModelProgress::progress, "progress"),
            field(&OcrModelProgress::detail, "detail"));

struct OcrModelStatus {
  bool needs_download = false;
  bool models_present = false;
  std::vector<std::string> missing_files;
  std::string model_dir;
  std::string primary_engine;  // "windows_media_ocr", "paddleocr" or "none"
  std::uint64_t download_size_bytes = 0;
  bool system_ocr_installable = false;
};
VELM_RECORD(OcrModelStatus,
            field(&OcrModelStatus::needs_download, "needs_download"),
            field(&OcrModelStatus::models_present, "models_present"),
            field(&OcrModelStatus::missing_files, "missing_files"),
            field(&OcrModelStatus::model_dir, "model_dir"),
            field(&OcrModelStatus::primary_engine, "primary_engine"),
            field(&OcrModelStatus::download_size_bytes, "download_size_bytes"),
            field(&OcrModelStatus::system_ocr_installable, "system_ocr_installable"));

struct OcrLanguageInstallResult {
  bool installed = false;
  std::vector<std::string> available_languages;
  std::string message;  // "nothing to install", "ok" or "not installed"
};
VELM_RECORD(OcrLanguageInstallResult,
            field(&OcrLanguageInstallResult::installed, "installed"),
            field(&OcrLanguageInstallResult::available_languages, "available_languages"),
            field(&OcrLanguageInstallResult::message, "message"));

struct OcrEngineInfo {
  std::string engine;
  bool available = false;
  std::vector<std::string> languages;
  bool models_installed = false;
};
VELM_RECORD(OcrEngineInfo,
            field(&OcrEngineInfo::engine, "engine"),
            field(&OcrEngineInfo::available, "available"),
            field(&OcrEngineInfo::languages, "languages"),
            field(&OcrEngineInfo::models_installed, "models_installed"));

// ---------------------------------------------------------------------------
// Model files
// ---------------------------------------------------------------------------

struct OcrModelFile {
  std::string_view name;
  std::uint64_t size = 0;  // exact size in bytes
};

inline constexpr std::array<OcrModelFile, 3> OCR_MODEL_FILES{{
    {"pp-ocrv5_mobile_det.onnx", 4826518},
    {"pp-ocrv5_mobile_rec.onnx", 16562373},
    {"ppocrv5_dict.txt", 74012},
}};

// `detail` of a "downloading" OcrModelProgress: the megabytes (1,048,576
// bytes) received and expected with one decimal, e.g. "3.5 / 20.5 MB".
std::string ocr_model_progress_detail(std::uint64_t received, std::uint64_t total);

// The sum of OCR_MODEL_FILES, reported as `download_size_bytes`.
inline constexpr std::uint64_t kOcrModelDownloadBytes = 21462903;

// True when `models_dir`/`entry.name` is missing, unreadable, or not exactly
// `entry.size` bytes long.
bool ocr_model_file_needs_download(const std::filesystem::path& models_dir,
                                   const OcrModelFile& entry);

// ---------------------------------------------------------------------------
// Subtitle extraction settings
// ---------------------------------------------------------------------------

// SubtitleOcrConfig with every default filled in.
struct SubtitleOcrSettings {
  double sample_interval = 1.0;
  std::vector<std::string> languages{"zh-Hans", "en-US"};
  std::optional<OcrRegion> region;  // absent: the whole frame
  // A frame whose `frame_difference` from the last frame read stays below
  // this is unchanged and not read again: 0.02 is 2 % of a tile's pixels.
  double diff_threshold = 0.02;
  double merge_threshold = 0.8;
};
// Absent or null keys take the defaults; an empty `languages` list too.
SubtitleOcrSettings resolve_subtitle_ocr_config(const SubtitleOcrConfig& config);

// Similarity of two subtitle texts: positions (in Unicode characters) holding
// the same character, over the length of the longer text; 1 when both are
// empty, 0 when only one is. Invalid UTF-8 bytes count as one character each.
double subtitle_text_similarity(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Regions
// ---------------------------------------------------------------------------

struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixels of an `image_width` x `image_height` image that the ONNX engine
// reads for `region`: each edge and size is cut to a whole number, a negative
// value taken as 0, sizes at least one pixel, and the crop cut at the image's
// edge (it always keeps at least one pixel of a non-empty image).
PixelRect ocr_region_crop(const OcrRegion& region, std::uint32_t image_width,
                          std::uint32_t image_height);

// Maps a box found in the crop (fractions of the crop) back into fractions
// of the whole image.
OcrTextBlock ocr_block_from_crop(OcrTextBlock block, const OcrRegion& region);

// The system engine's filter: the block's centre lies inside the region,
// edges included.
bool ocr_region_contains_centre(const OcrRegion& region, const OcrTextBlock& block);

// The requested tags are covered when each one's part before the first "-"
// equals that part of one of `engine_tags`; an empty request is not covered.
bool ocr_languages_covered(const std::vector<std::string>& requested,
                           const std::vector<std::string>& engine_tags);

// The region's debugging text for log lines:
//   Some(OcrRegion { x: 0.1, y: 0.8, width: 0.8, height: 0.2 })  or  None
std::string ocr_region_debug(const std::optional<OcrRegion>& region);

}  // namespace app_core::ocr

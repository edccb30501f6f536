/*
 * Samples a video's frames with FFmpeg, reads text from them and merges equal stretches into timed
 * subtitles. extract_video_subtitles drives the run in a fixed order: preconditions, duration
 * probe, sampling plan, frame extraction, completeness checks, recognition, merge. The plan's
 * interval does double duty, setting FFmpeg's rate and, later, each frame's time from its number.
 * Recognition adds one FrameText per sampled frame, skipped ones included, and merge_frame_texts
 * relies on that gapless, time-ordered list. Failures come back as error results, and the frame
 * folder lives until the function returns, since frames are read from it throughout recognition.
 */
#include "app_core/ocr/subtitles.h"
#include "app_core/command_utils_paths.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_core/content_windows.h"
#include "app_core/feature_rules.h"
#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/file_ops/file_access.h"
#include "app_core/ocr/chain.h"
#include "app_core/ocr/compare.h"
#include "app_core/ocr/languages.h"
#include "app_core/ocr/model_files.h"
#include "app_core/ocr/windows_ocr.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "text/utf8.h"
#include "platform/created_files.h"
#include "platform/work_folder.h"

namespace app_core::ocr {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_core::ocr";
// A double, so that the divisions in plan_sampling need no casts.
constexpr double kMaxFrames = 500;

// Sends one progress event with a value between 0 and 1. The result of emit is dropped on purpose,
// so an event that cannot be delivered does not end the run.
void progress(const shell::App& app, std::string_view phase, double value, std::string message) {
  nlohmann::ordered_json payload;
  payload["phase"] = phase;
  payload["progress"] = value;
  payload["message"] = std::move(message);
  (void)app.emit("subtitle-ocr-progress", payload);
}

// Rotates left by b bits. b must lie in 1 to 63: with 0 the right shift would be by 64, which is
// undefined for a 64-bit value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// A folder of frames that belongs to one run and goes with it:
// "<parent>/<prefix>-XXXXXX" (0700), straight in `parent` (a folder between
// them, of a name known beforehand, could be another user's in a shared
// temporary folder), held open while the run lives; FFmpeg writes the
// frames and we read them through the descriptor held.
runtime::Result<platform::WorkFolder> make_run_folder(const fs::path& parent, const std::string& prefix) {
  if (std::error_code ec = platform::make_folders(parent)) return runtime::Err(ec.message());
  return platform::WorkFolder::in_folder(parent, prefix + "-");
}

}  // namespace

// Keeps the requested interval unless it would give more than kMaxFrames frames. For 2000 s at 1
// s, 2000 frames are too many, so the interval becomes 2000 / 500 = 4 s, fps 0.25 and the expected
// count 500.
SamplingPlan plan_sampling(double duration, double requested) {
  double expected = duration / requested;
  double interval = requested;
  // For a video of positive length, a requested interval of 0 makes the count infinite and so
  // lands here too, which gives it a usable interval.
  if (expected > kMaxFrames) {
    const double widened = duration / kMaxFrames;
    interval = std::isnan(requested) ? widened : std::max(requested, widened);
    expected = duration / interval;
  }
  SamplingPlan plan;
  plan.interval = interval;
  plan.fps = 1.0 / interval;
  // Converting a NaN, negative or too large double to an unsigned integer is undefined, so those
  // cases are settled before the cast. The cast drops the fraction: 10 s at 3 s gives 3.
  if (std::isnan(expected) || expected < 0) {
    plan.expected_frames = 0;
  } else if (expected >= 18446744073709551615.0) {
    plan.expected_frames = std::numeric_limits<std::uint64_t>::max();
  } else {
    plan.expected_frames = static_cast<std::uint64_t>(expected);
  }
  return plan;
}

// Adds half a second of limit per second of video: 3600 s gives 300 + 1800 = 2100 s. The duration
// is capped at 1e7 before the cast, so the limit never exceeds 5,000,300 s.
std::uint64_t frame_pass_timeout_secs(double duration) {
  // Written as a negated comparison so that NaN, which fails every ordering test, also takes the
  // base limit.
  if (!(duration > 0) || !std::isfinite(duration)) return 300;
  // Decoding a long video takes its time even at a low frame rate.
  return 300 + static_cast<std::uint64_t>(std::min(duration, 1e7) / 2.0);
}

// The key depends on the path text alone, not on the file's content, so two spellings of one path
// give two keys.
std::uint64_t video_key(std::string_view path) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  std::string data(path);
  // The 0xFF byte is hashed as data and counts in the length, so a 10-byte path is hashed as 11
  // bytes.
  data.push_back(static_cast<char>(0xFF));
  const std::size_t len = data.size();
  // One SipHash round over the four state words. The order of the additions, rotations and
  // exclusive-ors is part of the algorithm; reordering them changes the key.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  std::size_t i = 0;
  // Takes whole 8-byte words, lowest byte first whatever the machine's byte order. For 11 bytes
  // this runs once and leaves 3 bytes for the final word.
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    // The step through unsigned char matters: a negative char would widen with its upper bits set
    // and spoil the higher bytes of the word.
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word holds the length modulo 256 in its top byte and the leftover bytes below it. At
  // most 7 are left over, so they never reach the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
  for (std::size_t k = 0; i + k < len; ++k)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  // Finalization: this mark and three rounds, against one round per word above.
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The cut may fall inside a character, so the start moves forward past UTF-8 continuation bytes
  // (10xxxxxx). The result can thus be shorter than max_bytes: a text ending in a two-byte
  // character, cut to 1 byte, gives an empty string.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Expects frames in time order. With interval 2, "Hello" at 0, "Hello!" at 2 (if alike enough) and
// an empty text at 4 give one subtitle, number 1, "Hello!", from 0 to 4.
std::vector<OcrSubtitle> merge_frame_texts(const std::vector<FrameText>& frames, double interval,
                                           double merge_threshold) {
  std::vector<OcrSubtitle> out;
  // Text of the subtitle being built; empty means that none is open, so no separate flag is
  // needed.
  std::string open;
  double start = 0, end = 0;
  // Numbers start at 1. The explicit clear is needed because a moved-from string has no guaranteed
  // content, and the code tests `open` for emptiness.
  auto close = [&] {
    out.push_back({static_cast<std::uint64_t>(out.size() + 1), start, end, std::move(open)});
    open.clear();
  };
  for (const auto& f : frames) {
    if (f.text.empty()) {
      if (!open.empty()) close();
      continue;
    }
    if (!open.empty()) {
      // The comparison is with the open subtitle's kept text, not with the previous frame's.
      if (text_similarity(open, f.text) >= merge_threshold) {
        end = f.timestamp + interval;
        // Length is counted in bytes, and on a tie the earlier text stays.
        if (f.text.size() > open.size()) open = f.text;
        continue;
      }
      close();
    }
    open = f.text;
    start = f.timestamp;
    end = f.timestamp + interval;
  }
  // No empty frame need follow the last text, so a subtitle still open at the end is closed here.
  if (!open.empty()) close();
  return out;
}

runtime::Result<SubtitleOcrResult> extract_video_subtitles(const shell::App& app, const std::string& video_path,
                                                           const SubtitleOcrConfig& config) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  // A steady clock, so a change of the system time cannot distort the reported duration. It also
  // covers the probe and the extraction, not just recognition.
  const auto started = std::chrono::steady_clock::now();
  const auto settings = resolve_subtitle_ocr_config(config);

  auto models_dir = ocr_models_dir(app);
  if (!models_dir) return runtime::Err(models_dir.error());
  const bool models = paddle_models_present(*models_dir);
  const auto installed = windows_ocr_languages();
  // Settled before any probing or decoding: without the model files, the run goes on only if the
  // installed system recognizers cover the configured languages.
  if (!models && !all_languages_installed(installed, settings.languages)) return runtime::Err("OcrModelsRequired");

  if (video_path.rfind("http://", 0) == 0 || video_path.rfind("https://", 0) == 0)
    return runtime::Err("Cannot process remote URL. Please download the video first.");
  const std::string local = file_ops::asset_url_to_path(video_path);
  const std::string input = ffmpeg::local_input_arg(ffmpeg::format_path_for_ffmpeg(local));
  auto window = require_content_window(app);
  if (!window) return runtime::Err(window.error());

  const auto ctx = ffmpeg::tool_context(app);
  // These options make ffprobe print the bare number, without section wrapper or key name, as the
  // parsing below expects.
  auto probed = ffmpeg::run_ffprobe_async(
      ctx, {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
            ffmpeg::local_input_arg(local)});
  if (!probed) return runtime::Err(probed.error());
  double duration = 0;
  {
    const std::string text = std::string(text::utf8::trim(*probed));
    char* end = nullptr;
    duration = std::strtod(text.c_str(), &end);
    // The whole trimmed text must be a number. For "N/A", strtod consumes nothing, so `end` stays
    // at the start and the run stops here instead of going on with a duration of 0.
    if (text.empty() || end != text.c_str() + text.size() || std::isnan(duration))
      return runtime::Err("Failed to parse video duration");
  }

  const auto plan = plan_sampling(duration, settings.sample_interval);
  logging::info(kTarget, "Subtitle OCR: video={:.1f}s, interval={:.1f}s (fps={:.2f}), expected ~{} frames", duration,
                plan.interval, plan.fps, plan.expected_frames);
  progress(app, "extracting", 0.05, fmt::format("Extracting ~{} frames (single pass)...", plan.expected_frames));

  // Each run samples into a fresh folder of its own, removed when it ends, so
  // runs on the same video never see each other's frames.
  const fs::path temp = rules::cache_dir_or_temp(app.path().temp_dir());
  // The hash turns a path of any length and any characters into at most 20 digits, which fit in a
  // folder name.
  auto folder = make_run_folder(temp, "velmora_subtitle_ocr_video_" + std::to_string(video_key(local)));
  if (!folder) return runtime::Err("Failed to create cache dir: " + folder.error());

  // JPEG frames at high quality: the recognizer enlarges text lines with a
  // cubic filter, so the little ringing around glyphs costs no spaces, and
  // the frames are quicker to write and read than PNG.
  auto ran = ffmpeg::run_ffmpeg_sidecar(ctx,
                                        {"-i", input, "-vf", fmt::format("fps={:.4f}", plan.fps), "-q:v", "3", "-y",
                                         ffmpeg::numbered_files_arg(folder->held(), "frame_%06d.jpg")},
                                        frame_pass_timeout_secs(duration));
  if (!ran) return runtime::Err("FFmpeg frame extraction failed: " + ran.error());
  // FFmpeg logs to stderr and usually names the cause of a failure near the end, so the message
  // carries the last 500 bytes.
  if (!ran->success)
    return runtime::Err("FFmpeg error: " + platform::with_child_end(ran->status, utf8_tail(ran->stderr, 500)));
  logging::info(kTarget, "FFmpeg frame extraction completed, stdout={}B", ran->stdout.size());

  struct Sampled {
    double timestamp;
    std::string path;
  };
  std::vector<Sampled> frames;
  // FFmpeg numbers its files from 1, while the video starts at 0, hence n - 1: at an interval of 4
  // s, frame 3 stands for 8 s. The list ends at the first number that has no file.
  for (std::uint64_t n = 1;; ++n) {
    auto path = folder->file(fmt::format("frame_{:06d}.jpg", n));
    std::error_code ec;
    if (!fs::exists(path, ec)) break;
    frames.push_back({static_cast<double>(n - 1) * plan.interval, path.string()});
  }
  // Only whole frames, as many as FFmpeg says it wrote: a frame cut or
  // missing (a disk that filled, an FFmpeg that ended well over less) would
  // read as a stretch of video without text.
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (!ffmpeg::is_complete_jpeg(frames[i].path))
      return runtime::Err(fmt::format("FFmpeg wrote frame {} of {} cut", i + 1, frames.size()));
  // This also catches a gap in the numbering, since the loop above stops at one. Without a
  // reported count the check is left out.
  if (const auto reported = ffmpeg::reported_frame_count(ran->stderr); reported && frames.size() < *reported)
    return runtime::Err(fmt::format("FFmpeg reported {} frames, {} are there", *reported, frames.size()));
  logging::info(kTarget, "Extracted {} frames to {}", frames.size(), folder->shown().string());
  progress(app, "extracting", 0.2, fmt::format("Extracted {} frames, starting OCR...", frames.size()));

  // Recognition, one frame at a time; unchanged frames keep the last text.
  // Only the region is compared when one is given: a change elsewhere in the
  // picture cannot change what is read.
  std::vector<FrameText> texts;
  texts.reserve(frames.size());
  // `previous` is the last frame handed to the recognizer, not the last one looked at, so a slow
  // change adds up across skipped frames until it reaches the threshold.
  std::string previous, last_emitted;
  std::uint64_t skipped = 0, recognised = 0, failed = 0;
  const double n_frames = static_cast<double>(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    // A non-empty `previous` also means that at least one text has been stored, which the use of
    // texts.back() below depends on.
    if (!previous.empty() && frame_difference(previous, frame.path, settings.region) < settings.diff_threshold) {
      ++skipped;
      // A skipped frame still gets its own entry, because the merge extends a subtitle by the
      // frame times it sees.
      texts.push_back({texts.back().text, frame.timestamp});
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto result = ocr_image_task(app, frame.path, settings.languages, settings.region);
    // A failed recognition becomes a result without text, marked with the error engine, so that
    // one bad frame is counted and the run goes on.
    const OcrResult read = result ? std::move(*result) : OcrResult{{}, {}, std::string(kEngineError)};
    if (read.engine == kEngineError) ++failed;
    ++recognised;
    previous = frame.path;
    std::string text = std::string(text::utf8::trim(read.full_text));
    // Compared with the last text sent, not the last frame's, so a text that returns after a blank
    // stretch is not sent twice in a row.
    if (!text.empty() && text != last_emitted) {
      nlohmann::ordered_json payload;
      payload["timestamp"] = frame.timestamp;
      payload["text"] = text;
      payload["frame_index"] = static_cast<std::uint64_t>(i);
      (void)app.emit("subtitle-ocr-text", payload);
      last_emitted = text;
    }
    texts.push_back({std::move(text), frame.timestamp});
    // Maps recognition onto 0.2 to 0.9: index 50 of 100 gives 0.55. The index stays below the
    // count, so the value stays below the 0.9 sent for merging.
    progress(app, "ocr", static_cast<double>(i) / n_frames * 0.7 + 0.2,
             fmt::format("OCR {}/{} (skipped {})", recognised, i + 1, skipped));
  }
  // The test for more than zero keeps a run without any frames from counting as an engine failure;
  // it ends with an empty list.
  if (recognised > 0 && failed == recognised) {
    logging::error(kTarget, "[OCR] every OCR'd frame failed ({}/{}) → returning OcrEngineFailed", failed, recognised);
    return runtime::Err("OcrEngineFailed");
  }
  if (failed > 0) logging::warn(kTarget, "[OCR] {}/{} OCR'd frames errored (engine partial failure)", failed, recognised);
  progress(app, "merging", 0.9, "Merging subtitles...");

  // A subtitle's end is its last frame's time plus the interval asked for,
  // also when long videos were sampled further apart.
  SubtitleOcrResult out;
  // For example, asked for 1 s but sampled 4 s apart, the same text at 0 and 4 gives a subtitle
  // from 0 to 5.
  out.subtitles = merge_frame_texts(texts, settings.sample_interval, settings.merge_threshold);
  // Each frame was either skipped or recognised, so the next two counts add up to this one; failed
  // frames are among the recognised.
  out.total_frames_sampled = frames.size();
  out.frames_skipped = skipped;
  out.frames_ocred = recognised;
  out.processing_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  progress(app, "completed", 1.0, fmt::format("Done: {} subtitles extracted", out.subtitles.size()));
  logging::info(kTarget, "Subtitle OCR completed in {}ms: {} subtitles, {} frames sampled, {} skipped, {} OCR'd, {} failed",
                out.processing_time_ms, out.subtitles.size(), out.total_frames_sampled, skipped, recognised, failed);
  return out;
}

}  // namespace app_core::ocr

// Subtitle extraction from a generated 10-minute video whose burned-in lines
// change every 6 seconds: the whole command path (FFprobe, one FFmpeg
// sampling pass, skipped unchanged frames, recognition on ONNX Runtime,
// merging), timed against the video's own length, and its accuracy on the
// known lines (text equal, start within one sampling interval).
//
//   subtitle_bench [--minutes N]        (--minutes 1: a quick check)
// The last line is the speed as a multiple of real time. VELMORA_OCR_BENCH_SHOW=1
// prints the subtitles found.
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app_core/ocr/subtitles.h"
#include "shell/headless.h"
#include "support/rendered_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  double minutes = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--minutes") minutes = std::max(0.2, std::atof(argv[i + 1]));
  const double seconds = minutes * 60;

  test_support::TempDir dir("velmora-subocr-bench");
  const fs::path models_src = VELMORA_OCR_BENCH_MODELS;
  const fs::path models = dir / "root" / "data" / "ocr_models";
  fs::create_directories(models);
  const std::pair<const char*, const char*> links[] = {{"ch_PP-OCRv4_det_infer.onnx", "pp-ocrv5_mobile_det.onnx"},
                                                       {"ch_PP-OCRv4_rec_infer.onnx", "pp-ocrv5_mobile_rec.onnx"},
                                                       {"ppocr_keys_v1.txt", "ppocrv5_dict.txt"}};
  std::string sizes;
  for (const auto& [from, to] : links) {
    fs::create_symlink(models_src / from, models / to);
    sizes += (sizes.empty() ? "" : ",") + std::string(to) + "=" + std::to_string(fs::file_size(models_src / from));
  }
  ::setenv("VELMORA_OCR_MODEL_SIZES", sizes.c_str(), 1);

  // One line every 6 s, shown for 5 s.
  std::vector<test_support::TextLine> lines;
  for (int k = 0; k * 6.0 + 5.0 <= seconds; ++k)
    lines.push_back({"Line " + std::to_string(k + 1) + " of the talk", 40, 50, 44, k * 6.0, k * 6.0 + 5.0});
  const auto video = dir / "talk.mp4";
  if (!test_support::render_text_video(video, lines, seconds)) {
    std::fprintf(stderr, "could not make the video\n");
    return 2;
  }

  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir / "root"));
  if (!headless.app().create_window("main", shell::WindowConfig{})) return 2;
  const auto start = std::chrono::steady_clock::now();
  auto result = app_core::ocr::extract_video_subtitles(headless.app(), video.string(), {});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "extraction failed: %s\n", result.error().c_str());
    return 2;
  }
  const double interval = seconds / 500 > 1.0 ? seconds / 500 : 1.0;
  std::size_t found = 0;
  for (const auto& line : lines)
    for (const auto& sub : result->subtitles)
      if (sub.text == line.text && std::fabs(sub.start_time - line.start) <= interval) {
        ++found;
        break;
      }
  if (std::getenv("VELMORA_OCR_BENCH_SHOW"))
    for (const auto& sub : result->subtitles)
      std::printf("%6.1f %6.1f  %s\n", sub.start_time, sub.end_time, sub.text.c_str());
  std::printf("video %.0f s, %zu known lines, %zu subtitles, frames: %llu sampled, %llu skipped, %llu read\n",
              seconds, lines.size(), result->subtitles.size(),
              static_cast<unsigned long long>(result->total_frames_sampled),
              static_cast<unsigned long long>(result->frames_skipped),
              static_cast<unsigned long long>(result->frames_ocred));
  std::printf("accuracy: %zu/%zu lines with their start time\n", found, lines.size());
  std::printf("wall time %.1f s\n", wall);
  std::printf("speed (multiple of real time): %.1f\n", seconds / wall);
  return 0;
}

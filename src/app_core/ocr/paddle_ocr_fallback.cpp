/*
 * Recognizes text in a picture file with the ONNX pipeline and returns blocks whose boxes are
 * fractions of the picture. paddle_ocr_recognize takes the engine from a process-wide cell,
 * building it through paddle_ocr_engine on first use, then decodes the picture, crops it if a
 * region is given and converts the polygons found. Only getting the engine happens under the
 * cell's lock; decoding and recognition run outside it. Failures come back as error texts, and
 * those starting with "OcrModelsRequired: " mean that the model set is not in place.
 */
#include "app_core/ocr/paddle_ocr_fallback.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "app_core/image_file/image_file.h"
#include "app_core/ocr/model_files.h"
#include "app_core/ocr/pipeline.h"
#include "runtime/log.h"

namespace app_core::ocr {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_core::ocr::paddle_ocr_fallback";

struct EngineCell {
  std::mutex mutex;  // held while building, so concurrent first calls wait for one build
  // Null until a build succeeds. A failed build leaves it null, so the next call tries again, for
  // example after the models have been downloaded.
  std::shared_ptr<const OcrPipeline> engine;
};

// A function-local static is constructed on first use, and the language makes that construction
// thread-safe.
EngineCell& cell() {
  static EngineCell c;
  return c;
}

std::atomic<bool> g_first_frame_logged{false};

// Decodes a picture file into 8-bit BGR; alpha dropped, deeper channels reduced.
runtime::Result<image_file::Picture> decode(const std::string& path) {
  std::error_code ec;
  // The type is tested before anything is opened, since opening a pipe for reading, for instance,
  // could block.
  const auto status = fs::status(path, ec);
  if (ec) return runtime::Err(ec.message());
  if (!fs::is_regular_file(status)) return runtime::Err("not a regular file");
  // Opened only to get the system's reason, such as a denied permission, before the decoder is
  // asked. errno has to be read at once, before another call changes it.
  std::ifstream probe(path, std::ios::binary);
  if (!probe) return runtime::Err(std::strerror(errno));
  auto decoded = image_file::read_color(path);
  if (!decoded) return runtime::Err(decoded.error());
  image_file::Picture image = std::move(*decoded);
  if (image.empty()) return runtime::Err("the file is not a picture in a format the decoder knows");
  return image;
}

}  // namespace

// Builds a new engine on each call and does not touch the cell; sharing one is up to
// paddle_ocr_recognize, which calls this with the lock held.
runtime::Result<std::shared_ptr<const OcrPipeline>> paddle_ocr_engine(const fs::path& models_dir) {
  const fs::path files[3] = {models_dir / std::string(kDetectionModelFile),
                             models_dir / std::string(kRecognitionModelFile),
                             models_dir / std::string(kDictionaryFile)};
  // The files count as there by the rule the model status answers by.
  if (auto fault = ocr_model_files_fault(models_dir); !fault.empty()) {
    std::string text = "OcrModelsRequired: " + fault;
    logging::error(kTarget, "[OCR][paddle] {}", text);
    return runtime::Err(std::move(text));
  }
  logging::info(kTarget, "[OCR][paddle] Loading {} PP-OCRv5 models from {}", kFallbackEngineName, models_dir.string());
  PipelineConfig config;
  config.detection_model = files[0];
  config.recognition_model = files[1];
  config.dictionary = files[2];
  auto built = OcrPipeline::build(config);
  if (!built) {
    std::string text = "Failed to initialize " + std::string(kFallbackEngineName) + ": " + built.error();
    logging::error(kTarget, "[OCR][paddle] {}", text);
    return runtime::Err(std::move(text));
  }
  logging::info(kTarget, "[OCR][paddle] {} engine built OK", kFallbackEngineName);
  return built;
}

runtime::Result<OcrResult> paddle_ocr_recognize(const std::string& image_path, const std::optional<OcrRegion>& region,
                                                const fs::path& models_dir) {
  std::shared_ptr<const OcrPipeline> engine;
  {
    // The inner scope ends the lock before the slow work, so calls wait for each other only while
    // the engine is built or the files are checked.
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    if (!c.engine) {
      auto built = paddle_ocr_engine(models_dir);
      if (!built) return runtime::Err(built.error());
      // The cell is not keyed by folder: once filled, its engine serves later calls, and their
      // models_dir is used only for the file check.
      c.engine = std::move(*built);
    } else if (auto fault = ocr_model_files_fault(models_dir); !fault.empty()) {
      // A model set that went meanwhile is gone for the engine too, as it
      // is for the model status.
      return runtime::Err("OcrModelsRequired: " + fault);
    }
    // This copy shares ownership, so the engine stays alive during recognition without the lock.
    engine = c.engine;
  }

  auto decoded = decode(image_path);
  if (!decoded) return runtime::Err("Failed to open image: " + decoded.error());
  image_file::Picture image = std::move(*decoded);
  if (region) {
    // The region is turned into whole pixels using the size of the decoded picture, so this has to
    // follow decoding.
    const auto rect = ocr_region_crop(*region, static_cast<std::uint32_t>(image.width),
                                      static_cast<std::uint32_t>(image.height));
    // The part is a view into the pixels of `image`; copy() gives it pixels of its own before the
    // assignment replaces the picture it looks at.
    image = image_file::PictureView(image)
                .part(static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width),
                      static_cast<int>(rect.height))
                .copy();
  }
  // Taken after the crop, so the fractions below refer to the picture the engine was given, not to
  // the whole one.
  const double cw = image.width, ch = image.height;

  // The view only points at the pixels, so `image` must stay alive and unchanged until recognize
  // returns.
  ImageView view{image.width, image.height, image.pixels.data(), image.stride()};
  auto results = engine->recognize({view});
  if (!results) return runtime::Err(std::string(kFallbackEngineName) + " recognition failed: " + results.error());
  // One picture goes in, so the first entry is its result. A picture without text is a different
  // case: its region list is empty and the call succeeds with no blocks.
  if (results->empty()) return runtime::Err(std::string(kFallbackEngineName) + " returned no result");
  const auto& regions = results->front();
  // exchange returns the old value, so exactly one call logs this even when several finish
  // together.
  if (!g_first_frame_logged.exchange(true))
    logging::info(kTarget, "[OCR][paddle] first frame: {} text regions detected", regions.size());

  OcrResult out;
  out.engine = std::string(kFallbackEngineName);
  for (const auto& r : regions) {
    // A region lacking either its text or its confidence is left out altogether.
    if (!r.text || !r.confidence) continue;
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    // Reduces the polygon to its upright bounding box, starting from the first point so that zero
    // does not enter the minimum. A region without points keeps its text with a box of zeros.
    if (!r.polygon.empty()) {
      xmin = xmax = r.polygon[0].x;
      ymin = ymax = r.polygon[0].y;
      for (const auto& p : r.polygon) {
        xmin = std::min(xmin, p.x);
        xmax = std::max(xmax, p.x);
        ymin = std::min(ymin, p.y);
        ymax = std::max(ymax, p.y);
      }
    }
    // Pixels become fractions: in a picture 200 wide, xmin 50 and xmax 150 give a left edge of
    // 0.25 and a width of 0.5.
    OcrTextBlock block{*r.text, static_cast<double>(*r.confidence), static_cast<double>(xmin) / cw,
                       static_cast<double>(ymin) / ch, static_cast<double>(xmax - xmin) / cw,
                       static_cast<double>(ymax - ymin) / ch};
    // Converts the box from fractions of the crop to fractions of the whole picture, so callers
    // get the same kind of coordinates with and without a region.
    if (region) block = ocr_block_from_crop(std::move(block), *region);
    // The block list is tested too, so that a first block with empty text is still followed by a
    // separator: "" and "b" give a line break and then "b".
    if (!out.full_text.empty() || !out.text_blocks.empty()) out.full_text += '\n';
    out.full_text += block.text;
    out.text_blocks.push_back(std::move(block));
  }
  return out;
}

}  // namespace app_core::ocr

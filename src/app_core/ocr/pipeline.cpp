/*
 * Finds and reads text lines in BGR pictures by chaining the model sessions that build opens once
 * and keeps in Impl. For each picture, Impl::one runs detection, sorts the boxes into reading
 * order, cuts each one out as an upright crop, lets the optional classifier turn crops over, and
 * recognises them in batches. Boxes, crops and decoded lines share one index, and batching
 * reorders through an index list, so a text finds its outline again. Failures travel as Result
 * values, and the first one ends the whole call.
 */
#include "app_core/ocr/pipeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

#include "app_core/image_file/image_file.h"
#include "app_core/ort_init/session.h"
#include "platform/regular_file.h"

namespace app_core::ocr {
namespace {

using ort_init::Session;

// Recognition input is 48 pixels high; 320 is the least batch width, which longer lines raise.
constexpr int kRecHeight = 48;
constexpr int kRecBaseWidth = 320;
constexpr int kClsHeight = 48;
// The classifier's width is fixed, so a crop wider than four times its height is squeezed to fit.
constexpr int kClsWidth = 192;
constexpr float kClsThreshold = 0.9f;
constexpr std::size_t kMaxCandidates = 1000;
// A character list is some hundred kilobytes; anything past this is none.
constexpr std::size_t kMaxDictionaryBytes = 16u << 20;
constexpr float kMinBoxSide = 3;

using image_file::Picture;
using image_file::PictureView;

float distance(const PointF& a, const PointF& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// ---- detection ----

struct Detection {
  // Borrowed from the pipeline; a Detection lives for one call of Impl::one.
  const Session* session;
  int limit_side;
  float threshold;
  float box_threshold;
  float unclip_ratio;

  // Gives boxes in pixels of the picture passed in, although the model sees a resized copy:
  // text_boxes gets the original size as its destination.
  runtime::Result<std::vector<std::vector<PointF>>> run(PictureView image) const {
    const auto size = detection_input_size(image.width, image.height, limit_side);
    auto resized = image_file::resize_picture(image, size.width, size.height, image_file::Resample::Bilinear);
    if (!resized) return runtime::Err(resized.error());
    // Planar float input, normalised per channel (the models' training order: B, G, R).
    static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
    // Channels lie one after another, so pixel (x, y) of channel c sits at c * plane + y * width +
    // x. The cast makes the product a size_t before it can overflow an int.
    const std::size_t plane = static_cast<std::size_t>(size.width) * size.height;
    std::vector<float> input(3 * plane);
    for (int y = 0; y < size.height; ++y) {
      const auto* row = resized->row(y);
      for (int x = 0; x < size.width; ++x)
        for (int c = 0; c < 3; ++c)
          input[c * plane + static_cast<std::size_t>(y) * size.width + x] =
              (static_cast<float>(row[3 * x + c]) / 255.0f - kMean[c]) / kStd[c];
    }
    const std::int64_t shape[4] = {1, 3, size.height, size.width};
    auto outputs = session->run(input, shape);
    if (!outputs) return runtime::Err(outputs.error());
    const auto& out = outputs->front();
    const auto& dims = out.shape();
    // The map's height and width are read from dimensions 2 and 3, so any other rank has to stop
    // here.
    if (dims.size() != 4 || out.data() == nullptr) return runtime::Err("unexpected detection output shape");
    const int ph = static_cast<int>(dims[2]), pw = static_cast<int>(dims[3]);
    image_file::TextBoxSettings settings;
    settings.threshold = threshold;
    settings.box_threshold = box_threshold;
    settings.unclip_ratio = unclip_ratio;
    settings.max_candidates = kMaxCandidates;
    settings.min_side = kMinBoxSide;
    settings.dest_width = image.width;
    settings.dest_height = image.height;
    auto quads = image_file::text_boxes(out.data(), pw, ph, settings);
    if (!quads) return runtime::Err(quads.error());
    std::vector<std::vector<PointF>> boxes;
    boxes.reserve(quads->size());
    for (const auto& q : *quads) boxes.push_back({{q[0].x, q[0].y}, {q[1].x, q[1].y}, {q[2].x, q[2].y}, {q[3].x, q[3].y}});
    return boxes;
  }
};

// The quadrilateral cut out and straightened; tall crops are turned upright.
runtime::Result<Picture> crop_region(PictureView image, const std::vector<PointF>& box) {
  // The longer of each pair of opposite edges sets the crop's size, so a skewed box loses no
  // detail. A side under one pixel truncates to 0 and gives an empty Picture, which Impl::one
  // skips instead of failing.
  const int w = static_cast<int>(std::max(distance(box[0], box[1]), distance(box[2], box[3])));
  const int h = static_cast<int>(std::max(distance(box[0], box[3]), distance(box[1], box[2])));
  if (w <= 0 || h <= 0) return Picture{};
  image_file::Quad corners;
  for (int i = 0; i < 4; ++i) corners[i] = {box[i].x, box[i].y};
  auto out = image_file::straighten_quad(image, corners, w, h);
  if (!out) return out;
  // A crop of 20 x 30 has the ratio 1.5 and is turned to 30 x 20; one of 20 x 29 stays as it is.
  if (static_cast<float>(out->height) / static_cast<float>(out->width) >= 1.5f)
    if (auto turned = image_file::turn_picture(*out, image_file::Turn::Left90); !turned)
      return runtime::Err(turned.error());
  return out;
}

// Resized to `height`, keeping its ratio up to `width`, scaled to [-1, 1]
// and padded with zeros on the right; written planar into `dst`. Lines are
// resampled sharply (cubic up, area down), so small text keeps the gaps
// between its words.
runtime::Result<void> normalise_line(const Picture& crop, int height, int width, float* dst) {
  // The crop must not be empty, since its height divides. With height 48 and width 320, a 100 x 25
  // crop has ratio 4 and becomes 192 wide, leaving columns 192 to 319 as padding.
  const float ratio = static_cast<float>(crop.width) / static_cast<float>(crop.height);
  const int resized_w = std::min(width, static_cast<int>(std::ceil(static_cast<float>(height) * ratio)));
  auto resized = image_file::resize_picture(crop, std::max(resized_w, 1), height, image_file::Resample::Sharp);
  if (!resized) return runtime::Err(resized.error());
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  // Zero is mid-grey on the [-1, 1] scale, where black is -1 and white is 1. Filling first lets
  // the loop below stop at the resized width.
  std::fill(dst, dst + 3 * plane, 0.0f);
  for (int y = 0; y < height; ++y) {
    const auto* row = resized->row(y);
    for (int x = 0; x < resized->width; ++x)
      for (int c = 0; c < 3; ++c)
        dst[c * plane + static_cast<std::size_t>(y) * width + x] = (static_cast<float>(row[3 * x + c]) / 255.0f - 0.5f) / 0.5f;
  }
  return {};
}

// Indices of the crops from narrowest to widest shape. Lines of similar shape then share a batch
// and need little padding, while the crops themselves keep their places.
std::vector<std::size_t> order_by_ratio(const std::vector<Picture>& crops) {
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return static_cast<float>(crops[a].width) / crops[a].height < static_cast<float>(crops[b].width) / crops[b].height;
  });
  return order;
}

}  // namespace

// ---- public steps ----

DetectionSize detection_input_size(int width, int height, int limit_side) {
  // Large pictures shrink and small ones are not enlarged, apart from the rounding. With a limit
  // of 960, 1920 x 1080 is halved to 960 x 540, and 540 / 32 = 16.9 rounds to 17, giving 960 x
  // 544.
  const int longest = std::max(width, height);
  const float ratio = longest > limit_side ? static_cast<float>(limit_side) / static_cast<float>(longest) : 1.0f;
  auto to32 = [](float v) { return std::max(static_cast<int>(std::round(v / 32.0f)) * 32, 32); };
  return {to32(static_cast<float>(width) * ratio), to32(static_cast<float>(height) * ratio)};
}

void sort_reading_order(std::vector<std::vector<PointF>>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) {
    if (a[0].y != b[0].y) return a[0].y < b[0].y;
    return a[0].x < b[0].x;
  });
  // The sort by exact top edge can put the right-hand word of a slightly tilted line first. Each
  // box therefore moves back past neighbours on its line that start further right: tops 100 and
  // 105 with lefts 200 and 50 are swapped.
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
    // Testing before the decrement visits i down to 0 without wrapping the unsigned index.
    for (std::size_t j = i + 1; j-- > 0;) {
      if (std::fabs(boxes[j + 1][0].y - boxes[j][0].y) < 10 && boxes[j + 1][0].x < boxes[j][0].x) {
        std::swap(boxes[j], boxes[j + 1]);
      } else {
        break;
      }
    }
  }
}

runtime::Result<std::vector<std::string>> load_ocr_dictionary(const std::filesystem::path& file) {
  // A regular file of bounded size: a FIFO there stopped the engine's start
  // for good, a link to /dev/zero read without end.
  const platform::WholeFile read = platform::read_regular_file(file, kMaxDictionaryBytes);
  if (!read.ok()) return runtime::Err("cannot read the dictionary " + file.string());
  // An entry's position is its class number in the model, so blank lines in the file are kept too.
  // The word "blank" just fills slot 0, which decoding skips.
  std::vector<std::string> chars{"blank"};
  std::string line;
  std::istringstream in(read.bytes);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    chars.push_back(line);
  }
  // Only the placeholder is there, so the file held no line at all.
  if (chars.size() == 1) return runtime::Err("the dictionary " + file.string() + " is empty");
  chars.emplace_back(" ");
  return chars;
}

// Best classes 5 5 0 5 7 give the characters 5, 5 and 7: the first pair collapses, and the blank
// lets the next 5 count anew. Each kept character adds the score of the first step of its run.
// `characters` must match the model's class count, because it sets the row length.
DecodedLine ctc_greedy_decode(const float* probs, std::size_t steps, const std::vector<std::string>& characters) {
  DecodedLine out;
  const std::size_t classes = characters.size();
  std::size_t previous = 0;
  double total = 0;
  std::size_t kept = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = probs + t * classes;
    const std::size_t best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
    if (best != 0 && best != previous) {
      out.text += characters[best];
      total += row[best];
      ++kept;
    }
    // Updated for blanks as well; otherwise a doubled letter separated by a blank would collapse
    // into one.
    previous = best;
  }
  out.score = kept ? static_cast<float>(total / static_cast<double>(kept)) : 0.0f;
  return out;
}

// ---- the pipeline ----

struct OcrPipeline::Impl {
  PipelineConfig config;
  Session det;
  Session rec;
  std::optional<Session> cls;
  std::vector<std::string> characters;

  Impl(PipelineConfig c, Session d, Session r, std::optional<Session> k, std::vector<std::string> chars)
      : config(std::move(c)), det(std::move(d)), rec(std::move(r)), cls(std::move(k)), characters(std::move(chars)) {}

  // Turns crops that the classifier reads as upside down.
  runtime::Result<void> classify(std::vector<Picture>& crops) const {
    // The order stays valid while crops are turned in place, because a half turn leaves width and
    // height unchanged.
    const auto order = order_by_ratio(crops);
    const int batch = config.recognition_batch;
    for (std::size_t begin = 0; begin < order.size(); begin += batch) {
      const std::size_t n = std::min<std::size_t>(batch, order.size() - begin);
      const std::size_t per = 3ul * kClsHeight * kClsWidth;
      std::vector<float> input(n * per);
      for (std::size_t i = 0; i < n; ++i)
        if (auto ok = normalise_line(crops[order[begin + i]], kClsHeight, kClsWidth, &input[i * per]); !ok)
          return runtime::Err(ok.error());
      const std::int64_t shape[4] = {static_cast<std::int64_t>(n), 3, kClsHeight, kClsWidth};
      auto outputs = cls->run(input, shape);
      if (!outputs) return runtime::Err(outputs.error());
      const auto& out = outputs->front();
      if (out.element_count() < n * 2) return runtime::Err("unexpected classifier output shape");
      for (std::size_t i = 0; i < n; ++i) {
        // Two scores per crop, upright first. A crop is turned only on a confident answer, so a
        // doubtful one stays as it was cut.
        const float upright = out.data()[2 * i], flipped = out.data()[2 * i + 1];
        if (flipped > upright && flipped > kClsThreshold)
          if (auto turned = image_file::turn_picture(crops[order[begin + i]], image_file::Turn::Half); !turned)
            return runtime::Err(turned.error());
      }
    }
    return {};
  }

  // Returns one line per crop, in the order of `crops`; without crops no model run takes place.
  runtime::Result<std::vector<DecodedLine>> recognise(const std::vector<Picture>& crops) const {
    std::vector<DecodedLine> lines(crops.size());
    const auto order = order_by_ratio(crops);
    const int batch = config.recognition_batch;
    for (std::size_t begin = 0; begin < order.size(); begin += batch) {
      const std::size_t n = std::min<std::size_t>(batch, order.size() - begin);
      // The widest crop sets the width for its batch. Crops of 200 x 40 and 480 x 40 have ratios 5
      // and 12, so the width is 576 and the first fills 240 columns.
      float max_ratio = static_cast<float>(kRecBaseWidth) / kRecHeight;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& c = crops[order[begin + i]];
        max_ratio = std::max(max_ratio, static_cast<float>(c.width) / static_cast<float>(c.height));
      }
      // This cuts down while normalise_line rounds up, so its cap at `width` matters: a 701 x 100
      // crop gives 336 here and 337 there, one column past the buffer's row.
      const int width = static_cast<int>(kRecHeight * max_ratio);
      const std::size_t per = 3ul * kRecHeight * width;
      std::vector<float> input(n * per);
      for (std::size_t i = 0; i < n; ++i)
        if (auto ok = normalise_line(crops[order[begin + i]], kRecHeight, width, &input[i * per]); !ok)
          return runtime::Err(ok.error());
      const std::int64_t shape[4] = {static_cast<std::int64_t>(n), 3, kRecHeight, width};
      auto outputs = rec.run(input, shape);
      if (!outputs) return runtime::Err(outputs.error());
      const auto& out = outputs->front();
      const auto& dims = out.shape();
      if (dims.size() != 3 || static_cast<std::size_t>(dims[0]) != n || out.data() == nullptr)
        return runtime::Err("unexpected recognition output shape");
      // The decoder steps through the scores by the dictionary's size, so a mismatch would shift
      // every row after the first. The message subtracts the blank and the added space from both
      // counts.
      if (static_cast<std::size_t>(dims[2]) != characters.size())
        return runtime::Err("the dictionary has " + std::to_string(characters.size() - 2) +
                            " characters but the recognition model knows " + std::to_string(dims[2] - 2));
      const auto steps = static_cast<std::size_t>(dims[1]);
      // Written back through `order`, which undoes the sorting by shape.
      for (std::size_t i = 0; i < n; ++i)
        lines[order[begin + i]] = ctc_greedy_decode(out.data() + i * steps * characters.size(), steps, characters);
    }
    return lines;
  }

  runtime::Result<std::vector<TextRegion>> one(const ImageView& view) const {
    // A picture without pixels counts as one without text, not as an error.
    if (view.width <= 0 || view.height <= 0 || view.bgr == nullptr) return std::vector<TextRegion>{};
    const PictureView image(view.width, view.height, 3, view.bgr, view.stride);
    Detection detection{&det, config.detection_limit_side, config.detection_threshold, config.box_threshold,
                        config.unclip_ratio};
    auto boxes = detection.run(image);
    if (!boxes) return runtime::Err(boxes.error());
    sort_reading_order(*boxes);
    std::vector<Picture> crops;
    // Filled together with `crops`, so that skipping an empty crop leaves both aligned. The
    // outline keeps its place in the picture even when its crop is turned.
    std::vector<std::vector<PointF>> kept_boxes;
    for (auto& box : *boxes) {
      auto crop = crop_region(image, box);
      if (!crop) return runtime::Err(crop.error());
      if (crop->empty()) continue;
      crops.push_back(std::move(*crop));
      kept_boxes.push_back(std::move(box));
    }
    if (cls && !crops.empty())
      if (auto turned = classify(crops); !turned) return runtime::Err(turned.error());
    auto lines = recognise(crops);
    if (!lines) return runtime::Err(lines.error());
    std::vector<TextRegion> regions;
    for (std::size_t i = 0; i < crops.size(); ++i) {
      // A line scoring exactly drop_score stays. One that decoded to nothing scores 0 and goes
      // too, unless drop_score is 0.
      if ((*lines)[i].score < config.drop_score) continue;
      regions.push_back({std::move(kept_boxes[i]), std::move((*lines)[i].text), (*lines)[i].score});
    }
    return regions;
  }
};

OcrPipeline::OcrPipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
OcrPipeline::~OcrPipeline() = default;

runtime::Result<std::shared_ptr<const OcrPipeline>> OcrPipeline::build(const PipelineConfig& given) {
  PipelineConfig config = given;
  if (config.detection_limit_side <= 0) config.detection_limit_side = 960;
  if (config.detection_threshold <= 0) config.detection_threshold = 0.3f;
  if (config.box_threshold <= 0) config.box_threshold = 0.6f;
  if (config.unclip_ratio <= 0) config.unclip_ratio = 2.0f;
  // Zero is a real choice here, keeping every line, so only a negative value means unset.
  if (config.drop_score < 0) config.drop_score = 0.5f;
  // A batch of 0 would keep the loops in classify and recognise from advancing.
  if (config.recognition_batch <= 0) config.recognition_batch = 6;
  const ort_init::SessionOptions options{config.threads};

  auto det = Session::open(config.detection_model, options);
  if (!det) return runtime::Err("detection model: " + det.error());
  auto rec = Session::open(config.recognition_model, options);
  if (!rec) return runtime::Err("recognition model: " + rec.error());
  std::optional<Session> cls;
  if (!config.classifier_model.empty()) {
    auto opened = Session::open(config.classifier_model, options);
    if (!opened) return runtime::Err("angle classifier: " + opened.error());
    cls.emplace(std::move(*opened));
  }
  auto chars = load_ocr_dictionary(config.dictionary);
  if (!chars) return runtime::Err(chars.error());
  auto impl = std::make_unique<Impl>(std::move(config), std::move(*det), std::move(*rec), std::move(cls),
                                     std::move(*chars));
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<const OcrPipeline>(new OcrPipeline(std::move(impl)));
}

// Pictures are read one after another; if one fails, the results of those before it are discarded.
runtime::Result<std::vector<std::vector<TextRegion>>> OcrPipeline::recognize(const std::vector<ImageView>& images) const {
  std::vector<std::vector<TextRegion>> out;
  out.reserve(images.size());
  for (const auto& image : images) {
    auto regions = impl_->one(image);
    if (!regions) return runtime::Err(regions.error());
    out.push_back(std::move(*regions));
  }
  return out;
}

}  // namespace app_core::ocr

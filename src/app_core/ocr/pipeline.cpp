#include "app_core/ocr/pipeline.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include "app_core/ort_init/session.h"

namespace app_core::ocr {
namespace {

using ort_init::Session;

constexpr int kRecHeight = 48;
constexpr int kRecBaseWidth = 320;
constexpr int kClsHeight = 48;
constexpr int kClsWidth = 192;
constexpr float kClsThreshold = 0.9f;
constexpr std::size_t kMaxCandidates = 1000;
constexpr float kMinBoxSide = 3;

// ---- detection ----

// Corners of a contour's smallest rotated rectangle, ordered top-left,
// top-right, bottom-right, bottom-left; and the rectangle's shorter side.
std::vector<cv::Point2f> mini_box(const std::vector<cv::Point>& contour, float& short_side) {
  const cv::RotatedRect rect = cv::minAreaRect(contour);
  cv::Point2f p[4];
  rect.points(p);
  std::sort(p, p + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  const int i1 = p[1].y > p[0].y ? 0 : 1;
  const int i4 = p[1].y > p[0].y ? 1 : 0;
  const int i2 = p[3].y > p[2].y ? 2 : 3;
  const int i3 = p[3].y > p[2].y ? 3 : 2;
  short_side = std::min(rect.size.width, rect.size.height);
  return {p[i1], p[i2], p[i3], p[i4]};
}

// Mean probability inside the box, over the box's bounding rectangle.
float box_score(const cv::Mat& prob, const std::vector<cv::Point2f>& box) {
  float min_x = box[0].x, max_x = box[0].x, min_y = box[0].y, max_y = box[0].y;
  for (const auto& pt : box) {
    min_x = std::min(min_x, pt.x);
    max_x = std::max(max_x, pt.x);
    min_y = std::min(min_y, pt.y);
    max_y = std::max(max_y, pt.y);
  }
  const int w = prob.cols, h = prob.rows;
  const int x0 = std::clamp(static_cast<int>(std::floor(min_x)), 0, w - 1);
  const int x1 = std::clamp(static_cast<int>(std::ceil(max_x)), 0, w - 1);
  const int y0 = std::clamp(static_cast<int>(std::floor(min_y)), 0, h - 1);
  const int y1 = std::clamp(static_cast<int>(std::ceil(max_y)), 0, h - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
  std::vector<cv::Point> shifted;
  for (const auto& pt : box)
    shifted.emplace_back(static_cast<int>(pt.x - static_cast<float>(x0)), static_cast<int>(pt.y - static_cast<float>(y0)));
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted}, cv::Scalar(1));
  return static_cast<float>(cv::mean(prob(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

// Grows the box by area * ratio / perimeter with round joins (Clipper).
std::vector<cv::Point> unclip(const std::vector<cv::Point2f>& box, float ratio) {
  const double area = std::fabs(cv::contourArea(box));
  const double perimeter = cv::arcLength(box, true);
  if (perimeter <= 0) return {};
  const double distance = area * ratio / perimeter;
  ClipperLib::Path path;
  for (const auto& pt : box)
    path.emplace_back(static_cast<ClipperLib::cInt>(pt.x), static_cast<ClipperLib::cInt>(pt.y));
  ClipperLib::ClipperOffset offset;
  offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths grown;
  offset.Execute(grown, distance);
  if (grown.size() != 1) return {};
  std::vector<cv::Point> out;
  out.reserve(grown[0].size());
  for (const auto& pt : grown[0]) out.emplace_back(static_cast<int>(pt.X), static_cast<int>(pt.Y));
  return out;
}

// Corners ordered clockwise from the top-left.
std::vector<PointF> order_clockwise(std::vector<PointF> pts) {
  std::sort(pts.begin(), pts.end(), [](const PointF& a, const PointF& b) { return a.x < b.x; });
  PointF left[2] = {pts[0], pts[1]}, right[2] = {pts[2], pts[3]};
  if (left[0].y > left[1].y) std::swap(left[0], left[1]);
  if (right[0].y > right[1].y) std::swap(right[0], right[1]);
  return {left[0], right[0], right[1], left[1]};
}

float distance(const PointF& a, const PointF& b) { return std::hypot(a.x - b.x, a.y - b.y); }

struct Detection {
  const Session* session;
  int limit_side;
  float threshold;
  float box_threshold;
  float unclip_ratio;

  runtime::Result<std::vector<std::vector<PointF>>> run(const cv::Mat& image) const {
    const auto size = detection_input_size(image.cols, image.rows, limit_side);
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(size.width, size.height));
    // Planar float input, normalised per channel (the models' training order: B, G, R).
    static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
    const std::size_t plane = static_cast<std::size_t>(size.width) * size.height;
    std::vector<float> input(3 * plane);
    for (int y = 0; y < size.height; ++y) {
      const auto* row = resized.ptr<std::uint8_t>(y);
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
    if (dims.size() != 4 || out.data() == nullptr) return runtime::Err("unexpected detection output shape");
    const int ph = static_cast<int>(dims[2]), pw = static_cast<int>(dims[3]);
    cv::Mat prob(ph, pw, CV_32FC1, const_cast<float*>(out.data()));
    cv::Mat bitmap = prob > threshold;  // 0 or 255
    return boxes(prob, bitmap, image.cols, image.rows);
  }

  std::vector<std::vector<PointF>> boxes(const cv::Mat& prob, const cv::Mat& bitmap, int dest_w, int dest_h) const {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<std::vector<PointF>> out;
    const float sx = static_cast<float>(dest_w) / static_cast<float>(prob.cols);
    const float sy = static_cast<float>(dest_h) / static_cast<float>(prob.rows);
    const std::size_t n = std::min(contours.size(), kMaxCandidates);
    for (std::size_t i = 0; i < n; ++i) {
      float side = 0;
      const auto box = mini_box(contours[i], side);
      if (side < kMinBoxSide) continue;
      if (box_score(prob, box) < box_threshold) continue;
      const auto grown = unclip(box, unclip_ratio);
      if (grown.size() < 3) continue;
      const auto grown_box = mini_box(grown, side);
      if (side < kMinBoxSide + 2) continue;
      std::vector<PointF> scaled;
      for (const auto& pt : grown_box)
        scaled.push_back({std::clamp(std::round(pt.x * sx), 0.0f, static_cast<float>(dest_w)),
                          std::clamp(std::round(pt.y * sy), 0.0f, static_cast<float>(dest_h))});
      // Ordered, inside the picture, and big enough to hold a character.
      auto ordered = order_clockwise(std::move(scaled));
      for (auto& pt : ordered) {
        pt.x = std::clamp(pt.x, 0.0f, static_cast<float>(dest_w - 1));
        pt.y = std::clamp(pt.y, 0.0f, static_cast<float>(dest_h - 1));
      }
      if (static_cast<int>(distance(ordered[0], ordered[1])) <= 3 ||
          static_cast<int>(distance(ordered[0], ordered[3])) <= 3)
        continue;
      out.push_back(std::move(ordered));
    }
    return out;
  }
};

// The quadrilateral cut out and straightened; tall crops are turned upright.
cv::Mat crop_region(const cv::Mat& image, const std::vector<PointF>& box) {
  const int w = static_cast<int>(std::max(distance(box[0], box[1]), distance(box[2], box[3])));
  const int h = static_cast<int>(std::max(distance(box[0], box[3]), distance(box[1], box[2])));
  if (w <= 0 || h <= 0) return {};
  const cv::Point2f src[4] = {{box[0].x, box[0].y}, {box[1].x, box[1].y}, {box[2].x, box[2].y}, {box[3].x, box[3].y}};
  const cv::Point2f dst[4] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)},
                              {0, static_cast<float>(h)}};
  cv::Mat out;
  cv::warpPerspective(image, out, cv::getPerspectiveTransform(src, dst), cv::Size(w, h), cv::INTER_CUBIC,
                      cv::BORDER_REPLICATE);
  if (static_cast<float>(out.rows) / static_cast<float>(out.cols) >= 1.5f) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

// Resized to `height`, keeping its ratio up to `width`, scaled to [-1, 1]
// and padded with zeros on the right; written planar into `dst`.
void normalise_line(const cv::Mat& crop, int height, int width, float* dst) {
  const float ratio = static_cast<float>(crop.cols) / static_cast<float>(crop.rows);
  const int resized_w = std::min(width, static_cast<int>(std::ceil(static_cast<float>(height) * ratio)));
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(std::max(resized_w, 1), height));
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  std::fill(dst, dst + 3 * plane, 0.0f);
  for (int y = 0; y < height; ++y) {
    const auto* row = resized.ptr<std::uint8_t>(y);
    for (int x = 0; x < resized.cols; ++x)
      for (int c = 0; c < 3; ++c)
        dst[c * plane + static_cast<std::size_t>(y) * width + x] = (static_cast<float>(row[3 * x + c]) / 255.0f - 0.5f) / 0.5f;
  }
}

std::vector<std::size_t> order_by_ratio(const std::vector<cv::Mat>& crops) {
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return static_cast<float>(crops[a].cols) / crops[a].rows < static_cast<float>(crops[b].cols) / crops[b].rows;
  });
  return order;
}

}  // namespace

// ---- public steps ----

DetectionSize detection_input_size(int width, int height, int limit_side) {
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
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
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
  std::ifstream in(file, std::ios::binary);
  if (!in) return runtime::Err("cannot read the dictionary " + file.string());
  std::vector<std::string> chars{"blank"};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    chars.push_back(line);
  }
  if (chars.size() == 1) return runtime::Err("the dictionary " + file.string() + " is empty");
  chars.emplace_back(" ");
  return chars;
}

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
  runtime::Result<void> classify(std::vector<cv::Mat>& crops) const {
    const auto order = order_by_ratio(crops);
    const int batch = config.recognition_batch;
    for (std::size_t begin = 0; begin < order.size(); begin += batch) {
      const std::size_t n = std::min<std::size_t>(batch, order.size() - begin);
      const std::size_t per = 3ul * kClsHeight * kClsWidth;
      std::vector<float> input(n * per);
      for (std::size_t i = 0; i < n; ++i) normalise_line(crops[order[begin + i]], kClsHeight, kClsWidth, &input[i * per]);
      const std::int64_t shape[4] = {static_cast<std::int64_t>(n), 3, kClsHeight, kClsWidth};
      auto outputs = cls->run(input, shape);
      if (!outputs) return runtime::Err(outputs.error());
      const auto& out = outputs->front();
      if (out.element_count() < n * 2) return runtime::Err("unexpected classifier output shape");
      for (std::size_t i = 0; i < n; ++i) {
        const float upright = out.data()[2 * i], flipped = out.data()[2 * i + 1];
        if (flipped > upright && flipped > kClsThreshold) cv::rotate(crops[order[begin + i]], crops[order[begin + i]], cv::ROTATE_180);
      }
    }
    return {};
  }

  runtime::Result<std::vector<DecodedLine>> recognise(const std::vector<cv::Mat>& crops) const {
    std::vector<DecodedLine> lines(crops.size());
    const auto order = order_by_ratio(crops);
    const int batch = config.recognition_batch;
    for (std::size_t begin = 0; begin < order.size(); begin += batch) {
      const std::size_t n = std::min<std::size_t>(batch, order.size() - begin);
      float max_ratio = static_cast<float>(kRecBaseWidth) / kRecHeight;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& c = crops[order[begin + i]];
        max_ratio = std::max(max_ratio, static_cast<float>(c.cols) / static_cast<float>(c.rows));
      }
      const int width = static_cast<int>(kRecHeight * max_ratio);
      const std::size_t per = 3ul * kRecHeight * width;
      std::vector<float> input(n * per);
      for (std::size_t i = 0; i < n; ++i) normalise_line(crops[order[begin + i]], kRecHeight, width, &input[i * per]);
      const std::int64_t shape[4] = {static_cast<std::int64_t>(n), 3, kRecHeight, width};
      auto outputs = rec.run(input, shape);
      if (!outputs) return runtime::Err(outputs.error());
      const auto& out = outputs->front();
      const auto& dims = out.shape();
      if (dims.size() != 3 || static_cast<std::size_t>(dims[0]) != n || out.data() == nullptr)
        return runtime::Err("unexpected recognition output shape");
      if (static_cast<std::size_t>(dims[2]) != characters.size())
        return runtime::Err("the dictionary has " + std::to_string(characters.size() - 2) +
                            " characters but the recognition model knows " + std::to_string(dims[2] - 2));
      const auto steps = static_cast<std::size_t>(dims[1]);
      for (std::size_t i = 0; i < n; ++i)
        lines[order[begin + i]] = ctc_greedy_decode(out.data() + i * steps * characters.size(), steps, characters);
    }
    return lines;
  }

  runtime::Result<std::vector<TextRegion>> one(const ImageView& view) const {
    if (view.width <= 0 || view.height <= 0 || view.bgr == nullptr) return std::vector<TextRegion>{};
    const cv::Mat image(view.height, view.width, CV_8UC3, const_cast<std::uint8_t*>(view.bgr), view.stride);
    Detection detection{&det, config.detection_limit_side, config.detection_threshold, config.box_threshold,
                        config.unclip_ratio};
    auto boxes = detection.run(image);
    if (!boxes) return runtime::Err(boxes.error());
    sort_reading_order(*boxes);
    std::vector<cv::Mat> crops;
    std::vector<std::vector<PointF>> kept_boxes;
    for (auto& box : *boxes) {
      cv::Mat crop = crop_region(image, box);
      if (crop.empty()) continue;
      crops.push_back(std::move(crop));
      kept_boxes.push_back(std::move(box));
    }
    if (cls && !crops.empty())
      if (auto turned = classify(crops); !turned) return runtime::Err(turned.error());
    auto lines = recognise(crops);
    if (!lines) return runtime::Err(lines.error());
    std::vector<TextRegion> regions;
    for (std::size_t i = 0; i < crops.size(); ++i) {
      if ((*lines)[i].score < config.drop_score) continue;
      regions.push_back({std::move(kept_boxes[i]), std::move((*lines)[i].text), (*lines)[i].score});
    }
    return regions;
  }
};

OcrPipeline::OcrPipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OcrPipeline::~OcrPipeline() = default;

runtime::Result<std::shared_ptr<const OcrPipeline>> OcrPipeline::build(const PipelineConfig& given) {
  PipelineConfig config = given;
  if (config.detection_limit_side <= 0) config.detection_limit_side = 960;
  if (config.detection_threshold <= 0) config.detection_threshold = 0.3f;
  if (config.box_threshold <= 0) config.box_threshold = 0.6f;
  if (config.unclip_ratio <= 0) config.unclip_ratio = 2.0f;
  if (config.drop_score < 0) config.drop_score = 0.5f;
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
  return std::shared_ptr<const OcrPipeline>(new OcrPipeline(std::move(impl)));
}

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

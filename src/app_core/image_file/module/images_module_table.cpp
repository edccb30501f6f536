// The entry of libvelm_images.so (image_module.h): OpenCV's image decoding
// and the picture operations of the OCR pipeline. Self-contained: it calls
// nothing of the program that loads it.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "app_core/image_file/image_module.h"
#include "platform/module.h"

namespace app_core::image_file {
namespace {

// Runs `work`, turning what it throws into the error.
template <class Work>
auto guarded(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return runtime::Err(e.what());
  } catch (...) {
    return runtime::Err("unknown failure of the image library");
  }
}

int cv_type(int channels) { return CV_8UC(channels); }

// A header over the view's pixels (no copy).
cv::Mat mat_of(PictureView v) {
  return cv::Mat(v.height, v.width, cv_type(v.channels), const_cast<std::uint8_t*>(v.data), v.stride);
}

// A header over the picture's buffer; the picture must have its size set.
cv::Mat mat_of(Picture& p) { return cv::Mat(p.height, p.width, cv_type(p.channels), p.pixels.data()); }

// The matrix (8-bit) copied into a picture of packed rows.
Picture picture_of(const cv::Mat& m) {
  Picture p;
  if (m.empty()) return p;
  p.width = m.cols;
  p.height = m.rows;
  p.channels = m.channels();
  p.pixels.resize(static_cast<std::size_t>(p.width) * p.height * p.channels);
  cv::Mat target = mat_of(p);
  m.copyTo(target);
  return p;
}

// BGRA to RGBA where the pixels lie (cvtColor copies the whole picture
// first when asked to convert in place).
void swap_red_blue(cv::Mat& bgra) {
  for (int y = 0; y < bgra.rows; ++y) {
    unsigned char* p = bgra.ptr<unsigned char>(y);
    for (int x = 0; x < bgra.cols; ++x, p += 4) {
      if constexpr (std::endian::native == std::endian::little) {
        // One word a pixel, B the low byte: the compiler turns this into
        // vector code.
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(p, &v, 4);
      } else {
        std::swap(p[0], p[2]);
      }
    }
  }
}

runtime::Result<Picture> decode_color(std::span<const unsigned char> data) {
  return guarded([&]() -> runtime::Result<Picture> {
    if (data.empty()) return Picture{};
    const cv::Mat bytes(1, static_cast<int>(data.size()), CV_8UC1, const_cast<unsigned char*>(data.data()));
    return picture_of(cv::imdecode(bytes, cv::IMREAD_COLOR));
  });
}

runtime::Result<void> decode_rgba_into(std::span<const unsigned char> data, Picture& out) {
  return guarded([&]() -> runtime::Result<void> {
    // A header over the caller's buffer: a picture of 8-bit BGRA of that
    // size is decoded straight into it (the decoder makes a buffer of its
    // own for any other size or type).
    const bool fits = out.channels == 4 && out.width > 0 && out.height > 0 &&
                      out.pixels.size() == static_cast<std::size_t>(out.width) * out.height * 4;
    cv::Mat decoded = fits ? mat_of(out) : cv::Mat();
    const std::uint8_t* buffer = decoded.data;
    if (!data.empty()) {
      const cv::Mat bytes(1, static_cast<int>(data.size()), CV_8UC1, const_cast<unsigned char*>(data.data()));
      decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED, &decoded);
    } else {
      decoded.release();
    }
    if (decoded.empty()) {
      out = Picture{};
      return {};
    }
    if (buffer && decoded.data == buffer && decoded.type() == CV_8UC4) {
      swap_red_blue(decoded);
      return {};
    }
    if (decoded.depth() == CV_16U) {
      cv::Mat narrow;
      decoded.convertTo(narrow, CV_8U, 1.0 / 257.0);
      decoded = narrow;
    } else if (decoded.depth() != CV_8U) {
      return runtime::Err("unsupported sample depth");
    }
    const int channels = decoded.channels();
    if (channels != 1 && channels != 3 && channels != 4) return runtime::Err("unsupported channel count");
    static const int kToRgba[] = {0, cv::COLOR_GRAY2RGBA, 0, cv::COLOR_BGR2RGBA, cv::COLOR_BGRA2RGBA};
    cv::Mat rgba;
    cv::cvtColor(decoded, rgba, kToRgba[channels]);
    out = picture_of(rgba);
    return {};
  });
}

runtime::Result<void> shrink_rgba(PictureView in, Picture& out) {
  return guarded([&]() -> runtime::Result<void> {
    cv::Mat target = mat_of(out);
    cv::resize(mat_of(in), target, target.size(), 0, 0, cv::INTER_AREA);
    return {};
  });
}

// The filter of `how` for a picture going from `in` to `width` x `height`:
// `Sharp` is cubic unless both sides shrink or stay (then area averaging).
int filter_of(Resample how, PictureView in, int width, int height) {
  if (how == Resample::Bilinear) return cv::INTER_LINEAR;
  return width > in.width || height > in.height ? cv::INTER_CUBIC : cv::INTER_AREA;
}

runtime::Result<Picture> resize_picture(PictureView in, int width, int height, Resample how) {
  return guarded([&]() -> runtime::Result<Picture> {
    Picture out{width, height, in.channels, {}};
    out.pixels.resize(static_cast<std::size_t>(width) * height * in.channels);
    cv::Mat target = mat_of(out);
    cv::resize(mat_of(in), target, cv::Size(width, height), 0, 0, filter_of(how, in, width, height));
    return out;
  });
}

runtime::Result<Picture> straighten_quad(PictureView in, const Quad& box, int w, int h) {
  return guarded([&]() -> runtime::Result<Picture> {
    const cv::Point2f src[4] = {{box[0].x, box[0].y}, {box[1].x, box[1].y}, {box[2].x, box[2].y}, {box[3].x, box[3].y}};
    const cv::Point2f dst[4] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)},
                                {0, static_cast<float>(h)}};
    cv::Mat out;
    cv::warpPerspective(mat_of(in), out, cv::getPerspectiveTransform(src, dst), cv::Size(w, h), cv::INTER_CUBIC,
                        cv::BORDER_REPLICATE);
    return picture_of(out);
  });
}

runtime::Result<void> turn_picture(Picture& picture, Turn turn) {
  return guarded([&]() -> runtime::Result<void> {
    cv::Mat turned;
    cv::rotate(mat_of(picture), turned, turn == Turn::Half ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
    picture = picture_of(turned);
    return {};
  });
}

// ---- text boxes ----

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
Quad order_clockwise(std::vector<Point> pts) {
  std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.x < b.x; });
  Point left[2] = {pts[0], pts[1]}, right[2] = {pts[2], pts[3]};
  if (left[0].y > left[1].y) std::swap(left[0], left[1]);
  if (right[0].y > right[1].y) std::swap(right[0], right[1]);
  return {left[0], right[0], right[1], left[1]};
}

float distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

runtime::Result<std::vector<Quad>> text_boxes(const float* probabilities, int pw, int ph, const TextBoxSettings& s) {
  return guarded([&]() -> runtime::Result<std::vector<Quad>> {
    const cv::Mat prob(ph, pw, CV_32FC1, const_cast<float*>(probabilities));
    const cv::Mat bitmap = prob > s.threshold;  // 0 or 255
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<Quad> out;
    const int dest_w = s.dest_width, dest_h = s.dest_height;
    const float sx = static_cast<float>(dest_w) / static_cast<float>(prob.cols);
    const float sy = static_cast<float>(dest_h) / static_cast<float>(prob.rows);
    const std::size_t n = std::min(contours.size(), s.max_candidates);
    for (std::size_t i = 0; i < n; ++i) {
      float side = 0;
      const auto box = mini_box(contours[i], side);
      if (side < s.min_side) continue;
      if (box_score(prob, box) < s.box_threshold) continue;
      const auto grown = unclip(box, s.unclip_ratio);
      if (grown.size() < 3) continue;
      const auto grown_box = mini_box(grown, side);
      if (side < s.min_side + 2) continue;
      std::vector<Point> scaled;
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
      out.push_back(ordered);
    }
    return out;
  });
}

const ImagesModuleTable kTable{
    sizeof(ImagesModuleTable), decode_color, decode_rgba_into, shrink_rgba, resize_picture,
    straighten_quad,           turn_picture, text_boxes,
};

}  // namespace
}  // namespace app_core::image_file

VELMORA_MODULE_TABLE(app_core::image_file::kTable)

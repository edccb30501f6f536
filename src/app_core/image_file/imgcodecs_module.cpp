// The loadable module behind image_file.h: OpenCV's image decoding, with a C
// entry point so the program never links the codecs itself.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

namespace {

void copy_message(const char* what, char* error, std::size_t error_size) {
  if (!error || error_size == 0) return;
  std::strncpy(error, what, error_size - 1);
  error[error_size - 1] = '\0';
}

// Runs `decode`, turning what it throws into 1 and its text in `error`.
template <class Decode>
int guarded(Decode decode, char* error, std::size_t error_size) {
  try {
    return decode();
  } catch (const std::exception& e) {
    copy_message(e.what(), error, error_size);
    return 1;
  } catch (...) {
    copy_message("unknown failure of the image decoder", error, error_size);
    return 1;
  }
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

}  // namespace

// Decodes the picture file held in `data` into `out` as 8-bit BGR. Returns 0
// when the decoder ran (an empty `out` means the bytes are no picture it
// knows), 1 when it threw (its text in `error`).
extern "C" __attribute__((visibility("default"))) int velm_imgcodecs_decode_color(const unsigned char* data,
                                                                                   std::size_t size, cv::Mat* out,
                                                                                   char* error,
                                                                                   std::size_t error_size) {
  return guarded(
      [&] {
        if (size == 0) {
          out->release();
          return 0;
        }
        const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
        *out = cv::imdecode(bytes, cv::IMREAD_COLOR);
        return 0;
      },
      error, error_size);
}

// Decodes the picture file held in `data` into `out` as 8-bit RGBA, alpha
// kept (an opaque picture gets 255). An `out` the caller made of the right
// size and type is written in place. Returns 0 when the decoder ran (an
// empty `out` means the bytes are no picture it knows or are broken), 1 when
// it threw (its text in `error`). The caller has checked the declared size.
extern "C" __attribute__((visibility("default"))) int velm_imgcodecs_decode_rgba(const unsigned char* data,
                                                                                  std::size_t size, cv::Mat* out,
                                                                                  char* error,
                                                                                  std::size_t error_size) {
  return guarded([&] {
    // A header over the caller's buffer: a picture of 8-bit BGRA of that size
    // is decoded straight into it (the decoder makes a buffer of its own for
    // any other size or type).
    cv::Mat decoded = *out;
    if (size > 0) {
      const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
      decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED, &decoded);
    } else {
      decoded.release();
    }
    if (decoded.empty()) {
      out->release();
      return 0;
    }
    if (decoded.data == out->data && decoded.type() == CV_8UC4) {
      swap_red_blue(decoded);
      return 0;
    }
    if (decoded.depth() == CV_16U) {
      cv::Mat narrow;
      decoded.convertTo(narrow, CV_8U, 1.0 / 257.0);
      decoded = narrow;
    } else if (decoded.depth() != CV_8U) {
      copy_message("unsupported sample depth", error, error_size);
      return 1;
    }
    const int channels = decoded.channels();
    if (channels != 1 && channels != 3 && channels != 4) {
      copy_message("unsupported channel count", error, error_size);
      return 1;
    }
    // Into `out` (its own buffer when it has the right size already).
    static const int kToRgba[] = {0, cv::COLOR_GRAY2RGBA, 0, cv::COLOR_BGR2RGBA, cv::COLOR_BGRA2RGBA};
    out->create(decoded.rows, decoded.cols, CV_8UC4);
    cv::cvtColor(decoded, *out, kToRgba[channels]);
    return 0;
  }, error, error_size);
}

// Scales the RGBA picture `in` down to `out` (area averaging, as for a
// thumbnail); `out` has the target size and type already. Returns 0, or 1
// with the text in `error`.
extern "C" __attribute__((visibility("default"))) int velm_imgcodecs_shrink_rgba(const cv::Mat* in, cv::Mat* out,
                                                                                  char* error,
                                                                                  std::size_t error_size) {
  return guarded(
      [&] {
        cv::resize(*in, *out, out->size(), 0, 0, cv::INTER_AREA);
        return 0;
      },
      error, error_size);
}

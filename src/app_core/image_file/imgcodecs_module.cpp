// The loadable module behind image_file.h: OpenCV's image decoding, with a C
// entry point so the program never links the codecs itself.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstddef>
#include <cstring>
#include <exception>

namespace {

void copy_message(const char* what, char* error, std::size_t error_size) {
  if (!error || error_size == 0) return;
  std::strncpy(error, what, error_size - 1);
  error[error_size - 1] = '\0';
}

}  // namespace

// Decodes the picture file held in `data` into `out` as 8-bit BGR. Returns 0
// when the decoder ran (an empty `out` means the bytes are no picture it
// knows), 1 when it threw (its text in `error`).
extern "C" __attribute__((visibility("default"))) int velm_imgcodecs_decode_color(const unsigned char* data,
                                                                                   std::size_t size, cv::Mat* out,
                                                                                   char* error,
                                                                                   std::size_t error_size) {
  try {
    if (size == 0) {
      out->release();
      return 0;
    }
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
    *out = cv::imdecode(bytes, cv::IMREAD_COLOR);
    return 0;
  } catch (const std::exception& e) {
    copy_message(e.what(), error, error_size);
    return 1;
  } catch (...) {
    copy_message("unknown failure of the image decoder", error, error_size);
    return 1;
  }
}

#include "app_core/image_file/image_file.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace app_core::image_file {

namespace {

constexpr std::string_view kTarget = "app_core::image_file";

using ReadColor = int (*)(const char* path, cv::Mat* out, char* error, std::size_t error_size);

struct Codecs {
  ReadColor read_color = nullptr;
  std::string error;  // why they could not be loaded
};

// The module beside the running executable (an installed program), else the
// one this build made. Loaded once; never unloaded.
const Codecs& codecs() {
  static const Codecs loaded = [] {
    Codecs c;
    std::vector<std::string> places;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back((exe.parent_path() / VELMORA_IMGCODECS_MODULE_NAME).string());
    places.emplace_back(VELMORA_IMGCODECS_MODULE);
    for (const auto& place : places) {
      if (!std::filesystem::is_regular_file(place, ec)) continue;
      void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        c.error = ::dlerror();
        continue;
      }
      c.read_color = reinterpret_cast<ReadColor>(::dlsym(handle, "velm_imgcodecs_read_color"));
      if (c.read_color) {
        logging::info(kTarget, "image codecs loaded from {}", place);
        return c;
      }
      c.error = place + " has no velm_imgcodecs_read_color";
    }
    if (c.error.empty()) c.error = std::string("no ") + VELMORA_IMGCODECS_MODULE_NAME + " beside the program";
    logging::error(kTarget, "image codecs unavailable: {}", c.error);
    return c;
  }();
  return loaded;
}

}  // namespace

runtime::Result<cv::Mat> read_color(const std::string& path) {
  const Codecs& c = codecs();
  if (!c.read_color) return runtime::Err("the image decoder is not available: " + c.error);
  cv::Mat image;
  char error[512] = {0};
  if (c.read_color(path.c_str(), &image, error, sizeof error) != 0) return runtime::Err(std::string(error));
  return image;
}

}  // namespace app_core::image_file

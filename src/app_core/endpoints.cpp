#include "app_core/endpoints.h"

#include <cstdlib>

#include "text/utf8.h"

namespace app_core::endpoints {

namespace {

// A value that is not UTF-8 names no address: it counts as unset.
std::string address(const char* env_name, std::string url) {
  if (const char* env = std::getenv(env_name); env && *env && text::utf8::is_valid(env)) url = env;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string service_base_url() { return address("VELM_API_URL", kDefaultServiceBaseUrl); }

std::string ocr_model_cdn_url() { return address("VELMORA_OCR_MODEL_CDN", "https://cdn.velmora.app/ocr-models"); }

std::string ocr_model_mirror_url() {
  return address("VELMORA_OCR_MODEL_MIRROR", "https://mirror.velmora.app/ocr-models");
}

std::string ocr_model_release_url() {
  return address("VELMORA_OCR_MODEL_RELEASE",
                 "https://github.com/velmora-app/ocr-models/releases/download/v0.3.0");
}

}  // namespace app_core::endpoints

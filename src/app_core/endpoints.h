// Internet addresses the system talks to. Each has the system's default and an
// environment override, so tests point them at stand-in servers on 127.0.0.1.
// An override that is empty or not UTF-8 counts as unset.
#pragma once

#include <string>

namespace app_core::endpoints {

// Base address of the maker's service ("VELM_API_URL"), without a trailing "/".
inline constexpr const char* kDefaultServiceBaseUrl = "https://velmora.app";
std::string service_base_url();

// Sources of the OCR model files, each a base address without a trailing "/":
// the maker's content-delivery endpoint ("VELMORA_OCR_MODEL_CDN") and mirror
// ("VELMORA_OCR_MODEL_MIRROR"), both ending in "/ocr-models", and the models'
// public release, v0.3.0 ("VELMORA_OCR_MODEL_RELEASE").
std::string ocr_model_cdn_url();
std::string ocr_model_mirror_url();
std::string ocr_model_release_url();

}  // namespace app_core::endpoints

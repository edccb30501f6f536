/*
 * Decides where the model files live, which size and digest each must have, and whether a folder
 * holds a usable set. The environment can override sizes and digests through the same pair list
 * parser. model_file_fault is the single test of an installed file; the missing list, the fault
 * text and the yes/no answer are all built on it, so a change there changes all three.
 * check_model_file is the separate test for a file just downloaded, which can also compare a
 * digest.
 */
#include "app_core/ocr/model_files.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app_core/endpoints.h"
#include "app_core/net/download.h"
#include "app_core/ocr/records.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "shell/app.h"
#include "text/ascii.h"

namespace app_core::ocr {

namespace fs = std::filesystem;

runtime::Result<fs::path> ocr_models_dir(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return runtime::Err("Cannot resolve app data dir: " + dir.error());
  return *dir / "ocr_models";
}

fs::path default_ocr_models_dir() {
  fs::path data;
  // A relative XDG_DATA_HOME is ignored and HOME is tried, so the result does not depend on the
  // working directory by way of that variable.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = fs::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return data / "co.velmora.desktop" / "ocr_models";
}

namespace {

// "name=value,name=value" pairs.
std::vector<std::pair<std::string, std::string>> pairs(const char* text) {
  // Splits at commas, then at the first "=" of each item; items without one are dropped and spaces
  // are kept. "a=1,b,c=2=3" gives (a, 1) and (c, 2=3). Duplicates stay in order, so the readers
  // below take the first that suits them.
  std::vector<std::pair<std::string, std::string>> out;
  if (text == nullptr) return out;
  const std::string s = text;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto end = std::min(s.find(',', start), s.size());
    const auto item = s.substr(start, end - start);
    if (const auto eq = item.find('='); eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    // Without a further comma `end` is the text's length, so `start` passes it and the loop ends;
    // a trailing comma adds no item.
    start = end + 1;
  }
  return out;
}

}  // namespace

// The environment is read on every call, so a changed override takes effect without a restart. An
// unknown name gives 0, which the download takes as "size not known".
std::uint64_t expected_model_size(std::string_view name) {
  for (const auto& [file, bytes] : pairs(std::getenv("VELMORA_OCR_MODEL_SIZES"))) {
    if (file != name) continue;
    char* end = nullptr;
    const auto v = std::strtoull(bytes.c_str(), &end, 10);
    // The number must use up the whole value. "12x" or an empty value is passed over, and a later
    // pair for the same name or the built-in table decides.
    if (!bytes.empty() && end == bytes.c_str() + bytes.size()) return v;
  }
  for (const auto& entry : OCR_MODEL_FILES)
    if (entry.name == name) return entry.size;
  return 0;
}

namespace {

// Why one model file does not count as there; empty when it does. It must
// open for reading as a regular file (links followed), as the engine opens
// it, and have its size.
std::string model_file_fault(const fs::path& models_dir, std::string_view name) {
  const fs::path file = models_dir / std::string(name);
  // Opening the file, rather than only looking it up, also finds files that exist but may not be
  // read. The size below comes from this same open.
  const platform::RegularFile open = platform::open_regular_file(file);
  if (!open) {
    if (open.error == ENOENT || open.error == ENOTDIR) return "PaddleOCR model file not found: " + file.string();
    if (open.not_regular || open.error == EISDIR) return "PaddleOCR model file is not a regular file: " + file.string();
    return "PaddleOCR model file cannot be read: " + file.string() + " (" + platform::os_error_text(open.error) + ")";
  }
  const auto size = static_cast<std::uint64_t>(open.st.st_size);
  const std::uint64_t expected = expected_model_size(name);
  if (size == expected) return {};
  return fmt::format("PaddleOCR model file {} is {} bytes, not the {} bytes of the model set "
                     "(VELMORA_OCR_MODEL_SIZES names the sizes of another set)",
                     file.string(), size, expected);
}

}  // namespace

std::vector<std::string> missing_ocr_model_files(const fs::path& models_dir) {
  std::vector<std::string> out;
  for (const auto& entry : OCR_MODEL_FILES)
    if (!model_file_fault(models_dir, entry.name).empty()) out.emplace_back(entry.name);
  return out;
}

// Stops at the first fault in table order, while missing_ocr_model_files goes through the whole
// table.
std::string ocr_model_files_fault(const fs::path& models_dir) {
  for (const auto& entry : OCR_MODEL_FILES)
    if (auto fault = model_file_fault(models_dir, entry.name); !fault.empty()) return fault;
  return {};
}

bool paddle_models_present(const fs::path& models_dir) { return ocr_model_files_fault(models_dir).empty(); }

OcrModelSources OcrModelSources::from_environment() {
  OcrModelSources s;
  s.cdn = endpoints::ocr_model_cdn_url();
  s.mirror = endpoints::ocr_model_mirror_url();
  s.release = endpoints::ocr_model_release_url();
  // The digests are fixed when the sources are built, unlike the sizes, which are looked up anew
  // at each use.
  s.sha256 = pairs(std::getenv("VELMORA_OCR_MODEL_SHA256"));
  return s;
}

// The first pair for a name wins. A pair with an empty value gives the same answer as no pair, so
// no digest is compared.
std::string OcrModelSources::digest_of(const std::string& file) const {
  for (const auto& [name, hex] : sha256)
    if (name == file) return hex;
  return {};
}

std::string check_model_file(const fs::path& file, const std::string& name, const std::string& base,
                             std::uint64_t expected_size, std::string_view expected_sha256) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A file whose size cannot be read fails even when no size is expected. The downloader
  // recognises this text by its opening words, so they must stay in step.
  if (ec || (expected_size != 0 && size != expected_size)) return "size mismatch for " + name + " from " + base;
  if (!expected_sha256.empty()) {
    // A digest that cannot be computed counts as a mismatch, so a read error does not let the file
    // through.
    const auto digest = net::file_sha256(file);
    if (!digest || !text::ascii_iequals(*digest, expected_sha256))
      return "checksum mismatch for " + name + " from " + base;
  }
  return {};
}

}  // namespace app_core::ocr

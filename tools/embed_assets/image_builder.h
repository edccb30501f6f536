// Builds the embedded-file image (src/app_context/asset_image.h): Brotli
// streams of every file in a hash-and-displace perfect-hash table keyed by
// SipHash-1-3 (128-bit), as the runtime lookup expects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace embed_assets {

struct AssetFile {
  std::string key;    // "/" + path inside the export
  std::string bytes;  // content (or, for build_image_from_compressed, a Brotli stream)
};

struct BuildOptions {
  int quality = 11;          // Brotli quality 0..11
  unsigned threads = 0;      // 0: one per processor
  uint64_t seed = 0x5eed'f00d'cafe'0001ULL;  // fixed: the same export gives the same image
};

std::string brotli_compress(std::string_view data, int quality);

// Compresses every file, then lays out the table. Keys must be unique.
runtime::Result<std::string> build_image(std::vector<AssetFile> files, const BuildOptions& options);
// The same from already compressed streams.
runtime::Result<std::string> build_image_from_compressed(std::vector<AssetFile> files,
                                                         uint64_t seed);

// Reads an export folder. Regular files become entries; a symbolic link to a
// file inside the export is embedded under the link's own path; links that
// leave the export, dangle or name folders, and special files, are skipped
// with a warning. A file name that is not UTF-8 is an error.
struct ScanResult {
  std::vector<AssetFile> files;
  std::vector<std::string> warnings;
};
runtime::Result<ScanResult> scan_export(const std::filesystem::path& root);

bool is_valid_utf8(std::string_view text);

}  // namespace embed_assets

// The embedded interface files: a read-only perfect-hash table from URL path
// ("/index.html") to a Brotli stream, linked into the executable.
//
// `EmbeddedAssets` only points into the image; it is cheap to build and move,
// and any number of threads may look up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace app_context {

struct AssetImageEntry;

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;  // an empty table: every lookup answers nothing

  // Wraps an image laid out as asset_image.h describes. Checks the header and
  // that the tables lie inside `size`; entries are checked when they are read.
  static runtime::Result<EmbeddedAssets> from_image(const void* image, std::size_t size);

  std::size_t size() const { return entry_count_; }
  uint64_t hash_key() const { return key_; }
  std::size_t displacement_count() const { return disp_count_; }

  // The compressed bytes stored under `key` (exact key, "/" in front).
  std::optional<std::string_view> find_compressed(std::string_view key) const;
  // The decompressed file, or nothing for an absent key or a broken stream.
  std::optional<std::string> get(std::string_view key) const;
  // Every entry's key with its compressed bytes, in slot order.
  void for_each(const std::function<void(std::string_view key, std::string_view compressed)>& fn) const;

  // Content-security-policy hashes the shell adds to pages; both empty in
  // this build (the policy keeps its own script and style sources).
  const std::vector<std::string>& global_csp_hashes() const { return global_csp_hashes_; }
  std::vector<std::string> page_csp_hashes(std::string_view page_path) const { return {}; }

 private:
  std::optional<std::string_view> entry_key(std::size_t slot, std::string_view* data) const;

  const unsigned char* base_ = nullptr;
  std::size_t image_size_ = 0;
  uint64_t key_ = 0;
  const unsigned char* disps_ = nullptr;
  std::size_t disp_count_ = 0;
  const unsigned char* entries_ = nullptr;
  std::size_t entry_count_ = 0;
  std::vector<std::string> global_csp_hashes_;
};

// Decodes one complete Brotli stream; nothing when it does not decode.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// Resolves a request of the page protocol against the table: one trailing
// "/" dropped, percent-decoded, then the path itself, path + ".html",
// path + "/index.html" and "index.html" in turn. Gives the key that served
// and the decompressed bytes, or nothing (the asset-not-found case).
struct ResolvedAsset {
  std::string key;
  std::string bytes;
};
std::optional<ResolvedAsset> resolve_page_request(const EmbeddedAssets& assets,
                                                  std::string_view url_path);

}  // namespace app_context

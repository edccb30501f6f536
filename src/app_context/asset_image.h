// Layout of the embedded-file image that the build links into the executable.
//
// One read-only block, little-endian, 8-byte aligned parts:
//   header        AssetImageHeader
//   displacements disp_count pairs (d1, d2) of uint32
//   entries       entry_count AssetImageEntry, in slot order
//   payload       keys and Brotli streams, addressed by offsets from the
//                 start of the image
// Offsets stand where a pointer would; the image needs no relocation and is
// used in place: setting it up reads the header only.
#pragma once

#include <cstdint>

namespace app_context {

inline constexpr char kAssetImageMagic[8] = {'V', 'L', 'M', 'A', 'S', 'S', 'E', 'T'};
inline constexpr uint32_t kAssetImageVersion = 1;

struct AssetImageHeader {
  char magic[8];
  uint32_t version;
  uint32_t reserved;
  uint64_t key;  // K, the hash key of the table
  uint64_t disp_count;
  uint64_t entry_count;
  uint64_t disps_offset;
  uint64_t entries_offset;
  uint64_t total_size;
};
static_assert(sizeof(AssetImageHeader) == 64);

struct AssetImageEntry {
  uint64_t key_offset;
  uint64_t key_length;
  uint64_t data_offset;
  uint64_t data_length;
};
static_assert(sizeof(AssetImageEntry) == 32);

}  // namespace app_context

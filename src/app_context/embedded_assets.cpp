#include "app_context/embedded_assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "app_context/asset_image.h"
#include "app_context/siphash.h"
#include "runtime/log.h"
#include "text/percent.h"

namespace app_context {
namespace {

constexpr std::string_view kTarget = "app_core::embedded_assets";

uint64_t read_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t read_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `offset + length <= size` without overflow.
bool fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

runtime::Result<EmbeddedAssets> EmbeddedAssets::from_image(const void* image, std::size_t size) {
  if (image == nullptr || size < sizeof(AssetImageHeader))
    return runtime::Err("embedded file table is too short");
  AssetImageHeader h;
  std::memcpy(&h, image, sizeof h);
  if (std::memcmp(h.magic, kAssetImageMagic, sizeof h.magic) != 0)
    return runtime::Err("embedded file table has no valid header");
  if (h.version != kAssetImageVersion)
    return runtime::Err("embedded file table has an unknown version");
  if (h.total_size != size) return runtime::Err("embedded file table size does not match");
  if ((h.entry_count == 0) != (h.disp_count == 0))
    return runtime::Err("embedded file table has displacements without entries");
  if (h.disp_count > size / 8 || !fits(h.disps_offset, h.disp_count * 8, size))
    return runtime::Err("embedded file table displacements lie outside the table");
  if (h.entry_count > size / sizeof(AssetImageEntry) ||
      !fits(h.entries_offset, h.entry_count * sizeof(AssetImageEntry), size))
    return runtime::Err("embedded file table entries lie outside the table");
  EmbeddedAssets a;
  a.base_ = static_cast<const unsigned char*>(image);
  a.image_size_ = size;
  a.key_ = h.key;
  a.disps_ = a.base_ + h.disps_offset;
  a.disp_count_ = h.disp_count;
  a.entries_ = a.base_ + h.entries_offset;
  a.entry_count_ = h.entry_count;
  return a;
}

std::optional<std::string_view> EmbeddedAssets::entry_key(std::size_t slot,
                                                          std::string_view* data) const {
  const unsigned char* e = entries_ + slot * sizeof(AssetImageEntry);
  uint64_t key_off = read_u64(e), key_len = read_u64(e + 8);
  uint64_t data_off = read_u64(e + 16), data_len = read_u64(e + 24);
  if (!fits(key_off, key_len, image_size_) || !fits(data_off, data_len, image_size_))
    return std::nullopt;
  if (data) *data = {reinterpret_cast<const char*>(base_ + data_off), data_len};
  return std::string_view(reinterpret_cast<const char*>(base_ + key_off), key_len);
}

std::optional<std::string_view> EmbeddedAssets::find_compressed(std::string_view key) const {
  if (disp_count_ == 0) return std::nullopt;
  PhfHashes h = phf_hashes(key_, key);
  const unsigned char* d = disps_ + (h.g % disp_count_) * 8;
  uint32_t slot = phf_displace(h.f1, h.f2, read_u32(d), read_u32(d + 4)) % entry_count_;
  std::string_view data;
  auto stored = entry_key(slot, &data);
  if (!stored || *stored != key) return std::nullopt;
  return data;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  auto compressed = find_compressed(key);
  if (!compressed) return std::nullopt;
  return brotli_decompress(*compressed);
}

void EmbeddedAssets::for_each(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (std::size_t i = 0; i < entry_count_; ++i) {
    std::string_view data;
    if (auto k = entry_key(i, &data)) fn(*k, data);
  }
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  unsigned char in_buf[4096];
  unsigned char out_buf[4096];
  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = in_buf;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (pos == compressed.size()) break;  // truncated stream
      // Move what the decoder has not taken yet to the front, then refill.
      std::memmove(in_buf, next_in, avail_in);
      std::size_t take = std::min(sizeof in_buf - avail_in, compressed.size() - pos);
      std::memcpy(in_buf + avail_in, compressed.data() + pos, take);
      pos += take;
      avail_in += take;
      next_in = in_buf;
    }
    std::size_t avail_out = sizeof out_buf;
    uint8_t* next_out = out_buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(out_buf), sizeof out_buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  // Bytes after the end of the stream make it invalid as well.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || pos != compressed.size())
    return std::nullopt;
  return out;
}

std::optional<ResolvedAsset> resolve_page_request(const EmbeddedAssets& assets,
                                                  std::string_view url_path) {
  // Only the path reaches the table; a query or fragment never names a file.
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string path = text::percent_decode(url_path, text::PlusIs::Literal);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    std::string key = "/" + candidates[i];
    if (auto bytes = assets.get(key)) return ResolvedAsset{std::move(key), std::move(*bytes)};
    if (i + 1 < std::size(candidates))
      logging::debug(kTarget, "asset {} not found; fallback to {}", logging::quoted(key),
                     logging::quoted("/" + candidates[i + 1]));
  }
  return std::nullopt;
}

}  // namespace app_context

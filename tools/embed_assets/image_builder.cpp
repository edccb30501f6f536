/*
 * Packs a folder of files into one binary image whose entries are found by key through a perfect
 * hash. scan_export collects the files, build_image replaces their bytes with Brotli streams on
 * several threads, and build_image_from_compressed searches for a hash table and writes header,
 * displacement pairs, entries, then names and streams. Slots come from app_context's phf
 * functions, so a lookup must use the same functions, key and table lengths. For one set of files,
 * seed and quality the steps are deterministic, whatever the thread count.
 */
#include "image_builder.h"

#include <brotli/encode.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "app_context/asset_image.h"
#include "app_context/siphash.h"

namespace embed_assets {
namespace {

using app_context::AssetImageEntry;
using app_context::AssetImageHeader;

// The bucket count rounds up: 11 files give (11 + 4) / 5 = 3 buckets. A larger value stores fewer
// pairs but makes each bucket harder to place.
constexpr std::size_t kLambda = 5;  // average keys per displacement pair

// Advances the caller's state, so each call yields another candidate hash key, and the same seed
// repeats the same series.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// disps is indexed by bucket. slots holds each file index exactly once, because n keys fill n
// slots with no gaps.
struct Table {
  uint64_t key = 0;
  std::vector<std::pair<uint32_t, uint32_t>> disps;
  std::vector<uint32_t> slots;  // slot -> index of the file
};

// One attempt with hash key `key`; false when some bucket finds no free
// displacement.
bool try_generate(const std::vector<AssetFile>& files, uint64_t key, Table& out) {
  const std::size_t n = files.size();
  const std::size_t buckets_len = (n + kLambda - 1) / kLambda;
  std::vector<app_context::PhfHashes> hashes(n);
  std::vector<std::vector<uint32_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = app_context::phf_hashes(key, files[i].key);
    buckets[hashes[i].g % buckets_len].push_back(static_cast<uint32_t>(i));
  }
  std::vector<uint32_t> order(buckets_len);
  for (std::size_t i = 0; i < buckets_len; ++i) order[i] = static_cast<uint32_t>(i);
  // The fullest buckets go first, while most slots are still free; single keys fit into the gaps
  // left over. The stable sort keeps ties in bucket order, so the result is reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<uint32_t> map(n, kEmpty);
  // Holds the generation in which a slot was last claimed. Raising the generation drops all
  // earlier claims without clearing the array; it is raised before first use, so the initial zeros
  // never match.
  std::vector<uint64_t> try_map(n, 0);
  uint64_t generation = 0;
  std::vector<std::pair<uint32_t, uint32_t>> disps(buckets_len, {0, 0});
  std::vector<std::pair<uint32_t, uint32_t>> placed;
  const uint32_t table_len = static_cast<uint32_t>(n);

  for (uint32_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool done = false;
    for (uint32_t d1 = 0; d1 < table_len && !done; ++d1) {
      for (uint32_t d2 = 0; d2 < table_len && !done; ++d2) {
        ++generation;
        placed.clear();
        bool ok = true;
        for (uint32_t k : bucket) {
          uint32_t idx = app_context::phf_displace(hashes[k].f1, hashes[k].f2, d1, d2) % table_len;
          // A pair fails if a slot belongs to an earlier bucket or was just claimed by another key
          // of this same bucket.
          if (map[idx] != kEmpty || try_map[idx] == generation) {
            ok = false;
            break;
          }
          try_map[idx] = generation;
          placed.emplace_back(idx, k);
        }
        if (!ok) continue;
        disps[b] = {d1, d2};
        // The map is written only once the whole bucket fits, so a rejected pair leaves nothing to
        // undo.
        for (auto [idx, k] : placed) map[idx] = k;
        done = true;
      }
    }
    if (!done) return false;
  }
  out.key = key;
  out.disps = std::move(disps);
  out.slots = std::move(map);
  return true;
}

// Does no bounds check: the image must already be at least at + size bytes long.
void put(std::string& image, std::size_t at, const void* data, std::size_t size) {
  if (size == 0) return;
  std::memcpy(image.data() + at, data, size);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
std::size_t align8(std::size_t v) { return (v + 7) & ~std::size_t{7}; }

}  // namespace

// An empty result means failure. It can't be mistaken for success, since even empty input
// compresses to a stream of at least one byte.
std::string brotli_compress(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the stream's length, hence the resize
  // afterwards.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

runtime::Result<std::string> build_image(std::vector<AssetFile> files, const BuildOptions& options) {
  if (options.quality < 0 || options.quality > 11)
    return runtime::Err(fmt::format("Brotli quality must be 0..11, not {}", options.quality));
  // hardware_concurrency may return 0, so at least one thread is assumed. The next line caps the
  // count at one per file: 8 threads for 3 files become 3.
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, std::max<std::size_t>(1, files.size()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The atomic counter hands each index to one worker, so the files can be rewritten in place
    // without a lock.
    for (std::size_t i; (i = next++) < files.size();) {
      std::string c = brotli_compress(files[i].bytes, options.quality);
      if (c.empty()) failed = true;
      files[i].bytes = std::move(c);
    }
  };
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread runs work() too.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The joins must come before failed and files are read, since workers write to both until they
  // finish.
  for (auto& t : pool) t.join();
  if (failed) return runtime::Err("Brotli compression failed");
  return build_image_from_compressed(std::move(files), options.seed);
}

runtime::Result<std::string> build_image_from_compressed(std::vector<AssetFile> files,
                                                         uint64_t seed) {
  // File indexes are stored as uint32_t, with UINT32_MAX marking an empty slot, so the count must
  // stay below that.
  if (files.size() > UINT32_MAX / 2) return runtime::Err("too many files for one table");
  {
    // Equal keys hash alike under every hash key, so no displacement could ever separate them and
    // all attempts would be wasted.
    std::set<std::string_view> seen;
    for (const auto& f : files)
      if (!seen.insert(f.key).second) return runtime::Err(fmt::format("duplicate key {}", f.key));
  }
  Table table;
  if (!files.empty()) {
    uint64_t state = seed;
    bool ok = false;
    for (int attempt = 0; attempt < 64 && !ok; ++attempt)
      ok = try_generate(files, splitmix64(state), table);
    if (!ok) return runtime::Err("no perfect hash found for this key set");
  }

  const std::size_t disps_offset = sizeof(AssetImageHeader);
  const std::size_t entries_offset = align8(disps_offset + table.disps.size() * 8);
  // Names and streams follow the entries in slot order, the order they are
  // written in; the padding before each stream depends on where the one
  // before ended, so the layout is worked out once, in that order.
  std::vector<AssetImageEntry> entries(table.slots.size());
  std::size_t at = entries_offset + files.size() * sizeof(AssetImageEntry);
  for (std::size_t slot = 0; slot < table.slots.size(); ++slot) {
    const AssetFile& f = files[table.slots[slot]];
    AssetImageEntry& e = entries[slot];
    // Only streams are aligned. An 11-byte name at 200 ends at 211, its stream starts at 216, and
    // if that has 30 bytes the next name starts at 246.
    e.key_offset = at;
    e.key_length = f.key.size();
    at = align8(at + f.key.size());
    e.data_offset = at;
    e.data_length = f.bytes.size();
    at += f.bytes.size();
  }
  const std::size_t total = align8(at);

  // Zero filling also sets the padding bytes, which nothing below writes.
  std::string image(total, '\0');
  AssetImageHeader h{};
  std::memcpy(h.magic, app_context::kAssetImageMagic, sizeof h.magic);
  h.version = app_context::kAssetImageVersion;
  h.key = table.key;
  h.disp_count = table.disps.size();
  h.entry_count = files.size();
  // With no files both offsets are 0 and the image holds just the header, padded to 8 bytes.
  h.disps_offset = table.disps.empty() ? 0 : disps_offset;
  h.entries_offset = files.empty() ? 0 : entries_offset;
  h.total_size = total;
  put(image, 0, &h, sizeof h);
  for (std::size_t i = 0; i < table.disps.size(); ++i) {
    uint32_t pair[2] = {table.disps[i].first, table.disps[i].second};
    put(image, disps_offset + i * 8, pair, 8);
  }
  for (std::size_t slot = 0; slot < table.slots.size(); ++slot) {
    const AssetFile& f = files[table.slots[slot]];
    const AssetImageEntry& e = entries[slot];
    put(image, e.key_offset, f.key.data(), f.key.size());
    put(image, e.data_offset, f.bytes.data(), f.bytes.size());
    put(image, entries_offset + slot * sizeof e, &e, sizeof e);
  }
  return image;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point allowed for each length, which rejects overlong forms: C0 AF decodes to
    // 0x2F, below 0x80.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

namespace {

std::string printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

bool read_file(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Compares whole path components, so "/out-old" is not inside "/out" as a plain prefix test would
// say. Both paths must be canonical.
bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

}  // namespace

// Links that can't be used and special files are skipped with a warning; a name that is not UTF-8
// or a file that can't be opened ends the scan with an error.
runtime::Result<ScanResult> scan_export(const std::filesystem::path& root_in) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(root_in, ec);
  if (ec || !fs::is_directory(root, ec))
    return runtime::Err(fmt::format("export folder {} does not exist or is not a folder",
                                    root_in.string()));
  ScanResult result;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return runtime::Err(fmt::format("cannot read {}: {}", root.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return runtime::Err(fmt::format("cannot read {}: {}", root.string(), ec.message()));
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    if (!is_valid_utf8(rel))
      return runtime::Err(fmt::format("file name is not UTF-8: {}", printable(rel)));
    fs::path source = p;
    // Links are tested first because is_directory and is_regular_file follow them and would hide
    // where they lead.
    if (it->is_symlink(ec)) {
      fs::path target = fs::canonical(p, ec);
      if (ec) {
        result.warnings.push_back(fmt::format("skipping {}: the link leads nowhere", rel));
        ec.clear();
        continue;
      }
      if (!inside(root, target)) {
        result.warnings.push_back(fmt::format("skipping {}: the link leads outside the export", rel));
        continue;
      }
      if (!fs::is_regular_file(target, ec)) {
        result.warnings.push_back(fmt::format("skipping {}: the link does not name a file", rel));
        continue;
      }
      // Only the source changes: the key keeps the link's own path, so a link and its target
      // inside the export become two entries.
      source = target;
    } else if (it->is_directory(ec)) {
      continue;
    } else if (!it->is_regular_file(ec)) {
      result.warnings.push_back(fmt::format("skipping {}: not a regular file", rel));
      continue;
    }
    AssetFile f;
    f.key = "/" + rel;
    if (!read_file(source, f.bytes)) return runtime::Err(fmt::format("cannot read {}", rel));
    result.files.push_back(std::move(f));
  }
  // Directory iteration has no specified order; sorting keeps file indexes, and with them the
  // table, the same between runs.
  std::sort(result.files.begin(), result.files.end(),
            [](const AssetFile& a, const AssetFile& b) { return a.key < b.key; });
  return result;
}

}  // namespace embed_assets

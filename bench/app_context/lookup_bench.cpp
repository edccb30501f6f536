// Embedded lookup + decompression of a 1 MB script among 3,180 keys, against
// reading the uncompressed script from a file in the page cache (its size,
// then one read): what shipping the files beside the program would cost a
// page instead. That is the closing line: the price of carrying the
// interface compressed inside the executable is the Brotli decode, some
// fifteen plain reads (2 ms against 0.13 ms for the script), and the goal
// holds it there: at most 20. Before it, against the same Brotli stream
// found in a hash map in memory and decoded with the same decoder: both
// sides spend nearly all their time in that decode, so that ratio sits at 1
// and only shows that the table's own lookup adds nothing to it.
// Each side's answer is checked once against the script before timing.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <unordered_map>

#include "app_context/embedded_assets.h"
#include "image_builder.h"
#include "ratio_reporter.h"

namespace {

constexpr const char* kKey = "/_next/static/chunks/0f3a9c1d2e4b5a6c.js";

// Script-like text: identifiers, punctuation and numbers, so Brotli
// compresses it the way it compresses a real bundle (about 4:1).
std::string make_script(std::size_t size) {
  static const char* words[] = {"function", "return", "const", "let", "var", "this", "props",
                                "state", "useEffect", "useState", "React", "createElement",
                                "undefined", "null", "true", "false", "window", "document"};
  std::mt19937 rng(1);
  std::string s;
  s.reserve(size + 64);
  while (s.size() < size) {
    s += words[rng() % 18];
    s += "_";
    s += std::to_string(rng() % 5000);
    s += "(a,b){";
    s += (rng() % 3 == 0) ? "\n" : ";";
  }
  s.resize(size);
  return s;
}

struct Fixture {
  std::string image;
  app_context::EmbeddedAssets assets;
  std::string script;
  std::unordered_map<std::string, std::string> compressed_by_key;  // the peer's table
  std::filesystem::path plain_file;
  std::size_t raw_size = 0;

  Fixture() {
    script = make_script(1 << 20);
    raw_size = script.size();
    std::vector<embed_assets::AssetFile> files = {{kKey, script}};
    for (int i = 0; i < 3179; ++i)  // a full-size key set around it
      files.push_back({fmt::format("/_next/static/chunks/{:05d}.js", i), "x"});
    embed_assets::BuildOptions opts;
    opts.quality = 11;
    image = *embed_assets::build_image(std::move(files), opts);
    assets = *app_context::EmbeddedAssets::from_image(image.data(), image.size());
    assets.for_each([&](std::string_view key, std::string_view bytes) {
      compressed_by_key.emplace(std::string(key), std::string(bytes));
    });
    plain_file = std::filesystem::temp_directory_path() / fmt::format("velmora-bench-{}.js", getpid());
    std::ofstream(plain_file, std::ios::binary) << script;
  }
  ~Fixture() { std::filesystem::remove(plain_file); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::optional<std::string> embedded() { return fixture().assets.get(kKey); }

std::optional<std::string> hash_map_decompress() {
  const auto& table = fixture().compressed_by_key;
  auto it = table.find(kKey);
  if (it == table.end()) return std::nullopt;
  return app_context::brotli_decompress(it->second);
}

// The file read whole the quick way: its size, then one read into a buffer
// of that size (a character-at-a-time stream read took longer than the
// Brotli decode itself).
std::optional<std::string> plain_file_read() {
  const int fd = ::open(fixture().plain_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (ssize_t n; got < bytes.size() && (n = ::read(fd, bytes.data() + got, bytes.size() - got)) > 0;)
      got += static_cast<std::size_t>(n);
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

void embedded_lookup() { benchmark::DoNotOptimize(embedded()); }
void hash_map_lookup() { benchmark::DoNotOptimize(hash_map_decompress()); }
void plain_read() { benchmark::DoNotOptimize(plain_file_read()); }

void BM_EmbeddedLookup(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) embedded_lookup();
  state.SetBytesProcessed(state.iterations() * f.raw_size);
}
BENCHMARK(BM_EmbeddedLookup)->Unit(benchmark::kMicrosecond);

void BM_HashMapDecompress(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) hash_map_lookup();
  state.SetBytesProcessed(state.iterations() * f.raw_size);
}
BENCHMARK(BM_HashMapDecompress)->Unit(benchmark::kMicrosecond);

void BM_PlainFileRead(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) plain_read();
  state.SetBytesProcessed(state.iterations() * f.raw_size);
}
BENCHMARK(BM_PlainFileRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string& script = fixture().script;
  bench_support::check_result(embedded() == script, "the embedded lookup did not answer the script");
  bench_support::check_result(hash_map_decompress() == script, "the hash map did not answer the script");
  bench_support::check_result(plain_file_read() == script, "the plain file did not hold the script");
  return run_with_ratios(argc, argv,
                         {{"embedded lookup of a 1 MB script", "hash-map lookup + the same Brotli decode",
                           embedded_lookup, hash_map_lookup, 200, bench_support::time_at_most(1.05)},
                          {"embedded lookup of a 1 MB script", "plain file read of the uncompressed script",
                           embedded_lookup, plain_read, 200, bench_support::time_at_most(20)}});
}

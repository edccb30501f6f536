// Embedded lookup + decompression of a 1 MB script, against reading the same
// Brotli stream from a file and decoding it with the same decoder.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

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
  std::filesystem::path file;
  std::size_t raw_size = 0;

  Fixture() {
    std::string script = make_script(1 << 20);
    raw_size = script.size();
    std::vector<embed_assets::AssetFile> files = {{kKey, script}};
    for (int i = 0; i < 3179; ++i)  // a full-size key set around it
      files.push_back({fmt::format("/_next/static/chunks/{:05d}.js", i), "x"});
    embed_assets::BuildOptions opts;
    opts.quality = 11;
    image = *embed_assets::build_image(std::move(files), opts);
    assets = *app_context::EmbeddedAssets::from_image(image.data(), image.size());
    auto compressed = assets.find_compressed(kKey);
    file = std::filesystem::temp_directory_path() / fmt::format("velmora-bench-{}.js.br", getpid());
    std::ofstream(file, std::ios::binary).write(compressed->data(), compressed->size());
  }
  ~Fixture() { std::filesystem::remove(file); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void embedded_lookup() {
  auto bytes = fixture().assets.get(kKey);
  benchmark::DoNotOptimize(bytes->data());
}

void disk_read_decompress() {
  std::ifstream in(fixture().file, std::ios::binary);
  std::string compressed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bytes = app_context::brotli_decompress(compressed);
  benchmark::DoNotOptimize(bytes->data());
}

void BM_EmbeddedLookup(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) embedded_lookup();
  state.SetBytesProcessed(state.iterations() * f.raw_size);
}
BENCHMARK(BM_EmbeddedLookup)->Unit(benchmark::kMicrosecond);

void BM_DiskReadDecompress(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) disk_read_decompress();
  state.SetBytesProcessed(state.iterations() * f.raw_size);
}
BENCHMARK(BM_DiskReadDecompress)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return run_with_ratios(argc, argv,
                         {{"embedded lookup of a 1 MB script", "disk read + Brotli decode", embedded_lookup,
                           disk_read_decompress}});
}

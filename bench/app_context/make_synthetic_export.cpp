// Writes an export of the full size: N files of random bytes (so compression
// cannot shrink them) summing to TOTAL bytes, one of them 4,482,591 bytes as
// the largest file of the real export, laid out like it.
//
//   make_synthetic_export DIR N TOTAL
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: make_synthetic_export DIR FILES TOTAL_BYTES\n", stderr);
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path dir = argv[1];
  long files = std::atol(argv[2]);
  long long total = std::atoll(argv[3]);
  const long long largest = 4482591;
  if (files < 2 || total < largest + files) return 2;
  fs::remove_all(dir);
  std::mt19937_64 rng(2026);
  long long rest = total - largest;
  for (long i = 0; i < files; ++i) {
    std::string rel;
    if (i == 0) rel = "index.html";
    else if (i == 1) rel = "_next/static/chunks/largest.js";
    else if (i % 3 == 0) rel = "locales/l" + std::to_string(i % 17) + "/ns" + std::to_string(i) + ".json";
    else rel = "_next/static/chunks/" + std::to_string(rng()) + ".js";
    long long size = i == 1 ? largest : rest / (files - 1) + (i == files - 1 ? rest % (files - 1) : 0);
    fs::create_directories((dir / rel).parent_path());
    std::string data(static_cast<std::size_t>(size), '\0');
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
      unsigned long long v = rng();
      data.replace(k, 8, reinterpret_cast<const char*>(&v), 8);
    }
    std::ofstream(dir / rel, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  return 0;
}

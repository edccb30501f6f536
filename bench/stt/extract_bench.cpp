// Unpacking a model archive: our in-process layer (libarchive, with its path
// checks) against `tar xjf` and against the peer, tar with a parallel bzip2
// (`tar -I lbzip2 -xf`, what a user unpacking a big .tar.bz2 on a
// many-core machine reaches for), on the same .tar.bz2, all warmed once,
// then each pair in interleaved rounds (bench/support/ratio.h; `--rounds N`). Default archive:
// about 32 MB of model-like data (a small speech model's archive; bzip2
// reads only a few megabytes a second on a loaded machine, and the run
// unpacks the archive 39 times); `--quick`: about 20 MB; `--mb N`:
// about N MB. Each side's last unpacked folder is checked once against the
// archive's files, byte for byte. Prints the median of the rounds' time
// ratios, ours / tar xjf, then last ours / tar -I lbzip2; goal <= 1.05.
#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app_core/stt/extract.h"
#include "platform/process.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFnvStart = 14695981039346656037ull;

std::uint64_t fnv1a(std::uint64_t hash, const char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  return hash;
}

// The hash of every file in `folder`, by its name (folders and links are
// named with a hash of 0: an archive of files has none).
std::map<std::string, std::uint64_t> hashes_of(const fs::path& folder) {
  std::map<std::string, std::uint64_t> out;
  std::vector<char> buf(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (!entry.is_regular_file() || entry.is_symlink()) {
      out[name] = 0;
      continue;
    }
    std::uint64_t hash = kFnvStart;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      hash = fnv1a(hash, buf.data(), static_cast<std::size_t>(in.gcount()));
    out[name] = hash;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 32;
  int rounds = bench_support::kMinRounds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") mb = 20;
    if (a == "--mb" && i + 1 < argc) mb = std::strtoul(argv[++i], nullptr, 10);
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  // Removed however the run ends, also when a failed or wrong side ends it.
  const test_support::TempDir folder("velmora-extract-bench");
  const fs::path& dir = folder.path();
  const fs::path archive_path = dir / "model.tar.bz2";

  // Files of quantised-weight-like bytes (compressible, not trivially so),
  // each with the FNV-1a hash of its bytes, by name, to check what each
  // side unpacked.
  std::map<std::string, std::uint64_t> expected;
  {
    archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, archive_path.c_str());
    std::mt19937 rng(7);
    std::vector<char> chunk(1 << 20);
    const std::size_t files = std::max<std::size_t>(1, mb / 64);
    for (std::size_t f = 0; f < files; ++f) {
      const std::size_t size_mb = std::max<std::size_t>(1, mb / files);
      archive_entry* e = archive_entry_new();
      const std::string name = "part" + std::to_string(f) + ".onnx";
      archive_entry_set_pathname(e, ("model-dir/" + name).c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(size_mb << 20));
      archive_write_header(a, e);
      std::uint64_t hash = kFnvStart;
      for (std::size_t m = 0; m < size_mb; ++m) {
        for (auto& c : chunk) c = static_cast<char>(rng() % 16);
        hash = fnv1a(hash, chunk.data(), chunk.size());
        archive_write_data(a, chunk.data(), chunk.size());
      }
      expected[name] = hash;
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
  std::printf("archive: %.1f MB compressed, ~%zu MB unpacked\n",
              static_cast<double>(fs::file_size(archive_path)) / 1048576.0, mb);

  // Each side unpacks into a fresh folder of its own: the last run's folder
  // is removed first, on both sides alike.
  const fs::path a = dir / "ours", b = dir / "tar", c = dir / "lbzip2";
  auto fresh = [](const fs::path& p) {
    fs::remove_all(p);
    fs::create_directories(p);
  };
  auto ours = [&] {
    fresh(a);
    return static_cast<bool>(app_core::stt::extract_in_process(archive_path, a));
  };
  auto tar_into = [&](const fs::path& into, std::vector<std::string> how) {
    return [&archive_path, into, how, &fresh] {
      fresh(into);
      std::vector<std::string> argv = {"tar"};
      argv.insert(argv.end(), how.begin(), how.end());
      argv.insert(argv.end(), {archive_path.string(), "-C", into.string(), "--strip-components=1"});
      auto run = platform::run_captured(argv, {}, std::chrono::hours(1));
      return run && run->status.success();
    };
  };
  const auto tar_xjf = tar_into(b, {"xjf"});
  const auto tar_lbzip2 = tar_into(c, {"-I", "lbzip2", "-xf"});
  // All warm (the archive in the page cache, the programs and the library loaded).
  bench_support::seconds_of_checked(ours);
  bench_support::seconds_of_checked(tar_xjf);
  if (!tar_lbzip2()) {
    std::fprintf(stderr, "tar -I lbzip2 failed: is lbzip2 installed (scripts/setup-deps.sh)?\n");
    return 1;
  }
  const auto plain = bench_support::interleave_checked(rounds, ours, tar_xjf);
  const auto parallel = bench_support::interleave_checked(rounds, ours, tar_lbzip2);
  // Each side's last folder, checked once: the archive's files, byte for byte.
  for (const auto& [into, side] : {std::pair{a, "in-process extraction"}, std::pair{b, "tar xjf"},
                                   std::pair{c, "tar -I lbzip2 -xf"}}) {
    bench_support::check_result(hashes_of(into) == expected,
                                std::string(side) + " did not unpack the archive's files as they are");
  }
  std::printf("ours %.3f s, tar xjf %.3f s (medians of %d interleaved rounds)\n", plain.subject_median(),
              plain.peer_median(), plain.rounds);
  std::printf("ours %.3f s, tar -I lbzip2 -xf %.3f s (medians of %d interleaved rounds)\n", parallel.subject_median(),
              parallel.peer_median(), parallel.rounds);
  bench_support::print_ratio("in-process extraction", "tar xjf", plain.ratio());
  bench_support::print_closing_ratio("in-process extraction", "tar -I lbzip2 -xf", parallel.ratio(),
                                     bench_support::time_at_most(1.05));
  return 0;
}

// A tiny llama-architecture GGUF chat model for tests and benchmarks, written
// by tests/fixtures/llm/make_tiny_gguf.py with the llama.cpp source's gguf-py
// and a real vocabulary; it answers every prompt with one word, repeated.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace test_support {

struct LlamaBuild {
  std::filesystem::path dir;  // <deps>/llama.cpp-<digest>
  std::filesystem::path server() const { return dir / "bin" / "llama-server"; }
  std::filesystem::path gguf_py() const { return dir / "src" / "gguf-py"; }
  std::filesystem::path vocab(const std::string& name = "llama-spm") const {
    return dir / "src" / "models" / ("ggml-vocab-" + name + ".gguf");
  }
};

// Writes `out` (the model answering with `word`, a token of the vocabulary,
// "▁" for a leading blank). False when the script failed.
inline bool write_tiny_gguf(const LlamaBuild& build, const std::filesystem::path& script,
                            const std::filesystem::path& out, const std::string& word = "\xE2\x96\x81hello") {
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string cmd = "PYTHONPATH=" + quote(build.gguf_py().string()) + " /usr/bin/python3 " +
                          quote(script.string()) + " " + quote(out.string()) + " " +
                          quote(build.vocab().string()) + " " + quote(word) + " >/dev/null";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(out);
}

// The same model kept in `cache_dir` across test processes: written once
// (to a unique temporary name, then renamed) and reused while the script
// is unchanged. The path, or empty when the script failed.
inline std::filesystem::path cached_tiny_gguf(const LlamaBuild& build, const std::filesystem::path& script,
                                              const std::filesystem::path& cache_dir,
                                              const std::string& word = "\xE2\x96\x81hello") {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto stamp = fs::last_write_time(script, ec).time_since_epoch().count();
  std::string tag;
  for (unsigned char c : word) tag += "0123456789abcdef"[c >> 4], tag += "0123456789abcdef"[c & 15];
  const fs::path path = cache_dir / ("tiny-" + tag + "-" + std::to_string(stamp) + ".gguf");
  if (fs::exists(path, ec)) return path;
  fs::create_directories(cache_dir, ec);
  const fs::path tmp = cache_dir / ("tiny-" + std::to_string(::getpid()) + "-" + tag + ".tmp");
  if (!write_tiny_gguf(build, script, tmp, word)) return {};
  fs::rename(tmp, path, ec);
  return ec ? fs::path() : path;
}

// A copy of the cached model at `out`.
inline bool copy_tiny_gguf(const LlamaBuild& build, const std::filesystem::path& script,
                           const std::filesystem::path& cache_dir, const std::filesystem::path& out,
                           const std::string& word = "\xE2\x96\x81hello") {
  const auto cached = cached_tiny_gguf(build, script, cache_dir, word);
  std::error_code ec;
  return !cached.empty() &&
         std::filesystem::copy_file(cached, out, std::filesystem::copy_options::overwrite_existing, ec) && !ec;
}

}  // namespace test_support

// A tiny llama-architecture GGUF chat model for tests and benchmarks, written
// by tests/fixtures/llm/make_tiny_gguf.py with the llama.cpp source's gguf-py
// and a real vocabulary; it answers every prompt with one word, repeated.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace test_support

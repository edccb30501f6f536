/*
 * Walks the top-level protobuf fields of a model file and collects its key and value entries.
 * read_onnx_metadata drives a Reader that shares the stream's position: each tag gives a field
 * number and a wire type, and the type decides how far to move on. Metadata entries are loaded and
 * handed to parse_entry, while other length-delimited fields, the graph among them, are seeked
 * over. The map is returned only if the whole walk succeeds and both a version and a graph were
 * met.
 */
#include "app_core/stt/onnx_meta.h"

#include <cstdint>
#include <fstream>
#include <optional>

#include "text/utf8.h"

namespace app_core::stt {

namespace {

// One protobuf wire-format reader over a file.
class Reader {
 public:
  explicit Reader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}
  std::uint64_t pos() { return static_cast<std::uint64_t>(in_.tellg()); }
  bool at_end() { return pos() >= size_; }
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    // Seven bits per byte, lowest group first; the high bit means more follow. Bytes 0xAC 0x02
    // give 44 + (2 << 7) = 300. Ten bytes without an end fail.
    for (int shift = 0; shift < 64; shift += 7) {
      int c = in_.get();
      if (c == EOF) return std::nullopt;
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    return std::nullopt;
  }
  bool skip(std::uint64_t n) {
    // Seeking past the end of a file raises no error, so the length is tested first. Subtracting
    // avoids the overflow that pos() + n could have.
    if (n > size_ - pos()) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    return static_cast<bool>(in_);
  }
  std::optional<std::string> bytes(std::uint64_t n) {
    // The cap keeps a corrupt length from causing a huge allocation.
    if (n > size_ - pos() || n > (64u << 20)) return std::nullopt;
    std::string s(n, '\0');
    if (!in_.read(s.data(), static_cast<std::streamsize>(n))) return std::nullopt;
    return s;
  }

 private:
  std::ifstream& in_;
  std::uint64_t size_;
};

// Parses one StringStringEntryProto held in `msg`.
bool parse_entry(const std::string& msg, std::string& key, std::string& value) {
  std::size_t i = 0;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && i < msg.size(); shift += 7) {
      unsigned char c = static_cast<unsigned char>(msg[i++]);
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  while (i < msg.size()) {
    std::uint64_t tag = 0, len = 0;
    // Only length-delimited fields are accepted. Tag 10 is field 1, the key; tag 18 is field 2,
    // the value. Other numbers are passed over, and a repeated field replaces the earlier one.
    if (!varint(tag) || (tag & 7) != 2 || !varint(len) || len > msg.size() - i) return false;
    std::string field = msg.substr(i, len);
    i += len;
    if ((tag >> 3) == 1) key = std::move(field);
    else if ((tag >> 3) == 2) value = std::move(field);
  }
  return true;
}

}  // namespace

runtime::Result<std::map<std::string, std::string>> read_onnx_metadata(const std::filesystem::path& path) {
  const std::string name = text::utf8::lossy(path.native());
  std::error_code ec;
  // Some platforms let a stream open a folder, so this is ruled out first.
  if (!std::filesystem::is_regular_file(path, ec)) return runtime::Err(name + ": cannot open");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return runtime::Err(name + ": cannot open");
  std::ifstream in(path, std::ios::binary);
  if (!in) return runtime::Err(name + ": cannot open");
  Reader r(in, size);
  std::map<std::string, std::string> meta;
  bool saw_version = false, saw_graph = false;
  while (!r.at_end()) {
    auto tag = r.varint();
    if (!tag) return runtime::Err(name + ": truncated");
    const std::uint64_t field = *tag >> 3;
    switch (*tag & 7) {
      case 0: {
        if (!r.varint()) return runtime::Err(name + ": truncated");
        if (field == 1) saw_version = true;
        break;
      }
      case 1:
        if (!r.skip(8)) return runtime::Err(name + ": truncated");
        break;
      case 5:
        if (!r.skip(4)) return runtime::Err(name + ": truncated");
        break;
      case 2: {
        auto len = r.varint();
        if (!len) return runtime::Err(name + ": truncated");
        if (field == 14) {
          auto msg = r.bytes(*len);
          std::string key, value;
          if (!msg || !parse_entry(*msg, key, value)) return runtime::Err(name + ": truncated");
          // On a duplicate key the later entry wins.
          meta[key] = value;
        } else {
          if (field == 7) saw_graph = true;
          if (!r.skip(*len)) return runtime::Err(name + ": truncated");
        }
        break;
      }
      default:
        return runtime::Err(name + ": not an ONNX model");
    }
    // Protobuf has no field 0. This catches zero-filled files, whose bytes would otherwise read as
    // valid tag and value pairs.
    if (field == 0) return runtime::Err(name + ": not an ONNX model");
  }
  // An empty file also ends here, since the loop never runs.
  if (!saw_version || !saw_graph) return runtime::Err(name + ": not an ONNX model");
  return meta;
}

}  // namespace app_core::stt

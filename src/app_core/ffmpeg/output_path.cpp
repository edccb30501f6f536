#include "app_core/ffmpeg/output_path.h"

#include <system_error>

namespace app_core::ffmpeg {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

runtime::Result<fs::path> resolve_output_path(std::string_view given, const fs::path& base_dir) {
  auto refuse = [&] { return runtime::Err("输出路径不合法: " + std::string(given)); };
  std::string text(given);
  if (text.rfind("file://", 0) == 0) {
    std::string_view rest = std::string_view(given).substr(7);
    if (rest.rfind("localhost/", 0) == 0) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return refuse();
    text = percent_decoded(rest);
  } else if (text.rfind("file:", 0) == 0) {
    text.erase(0, 5);
  }
  if (text.empty() || text.find('\0') != std::string::npos || text.back() == '/') return refuse();
  fs::path path(text);
  if (path.filename() == "." || path.filename() == "..") return refuse();
  if (path.is_relative()) {
    fs::path base = base_dir;
    if (base.empty() || base.is_relative()) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return refuse();
      base = cwd / base;
    }
    path = base / path;
  }
  path = path.lexically_normal();
  if (path.filename().empty() || path == path.root_path()) return refuse();
  return path;
}

std::string output_arg_for_ffmpeg(const fs::path& file) {
  fs::path absolute = file;
  if (absolute.is_relative()) {
    std::error_code ec;
    absolute = fs::absolute(file, ec);
  }
  return "file:" + absolute.lexically_normal().string();
}

}  // namespace app_core::ffmpeg

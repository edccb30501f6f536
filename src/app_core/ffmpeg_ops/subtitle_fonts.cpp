/*
 * Turns the subtitle options into a font file, a rewritten ASS copy and filter text for FFmpeg.
 * resolve_subtitle_font picks an entry of the constant table kFonts, and resolve_fonts_dir finds a
 * file for it along with the family name that goes with that file. That family, not the requested
 * name, belongs in preprocess_ass_file, which passes each line through rewrite_ass_style_line.
 * build_preview_subtitle_filter then takes the copy's path and the font's folder and escapes both
 * for the filter graph.
 */
#include "app_core/ffmpeg_ops/subtitle_fonts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "app_core/ffmpeg_ops/editing_common.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "app_core/file_ops/local_fs.h"
#include "platform/owned_folder.h"
#include "platform/random_id.h"
#include "platform/regular_file.h"
#include "text/utf8.h"
#include "runtime/log.h"

namespace app_core::ffmpeg_ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::ffmpeg_ops";

struct ShippedFont {
  // Serves three ways: as an accepted `fontName`, as the stem of the ".ttf" file, and as the
  // family reported when that file is found.
  std::string_view name;
  std::string_view display;
  std::string_view language;    // chosen by this code, or empty
  std::string_view stand_in;    // family of the system font that stands in
};
// Order matters: the first entry is the fallback of resolve_subtitle_font. An entry with an empty
// language is never matched by a code, so "zh" ends at the fallback and jf-openhuninn-2.1 is
// reached only by name.
constexpr ShippedFont kFonts[] = {
    {"NotoSansSC-Regular", "思源黑体", "", "Noto Sans CJK SC"},
    {"NotoSansJP-Regular", "思源黑体 JP", "ja", "Noto Sans CJK JP"},
    {"NotoSansKR-Regular", "思源黑体 KR", "ko", "Noto Sans CJK KR"},
    {"jf-openhuninn-2.1", "jf open 粉圓 2.1", "", "Noto Sans CJK TC"},
    {"Roboto-Regular", "Roboto", "en", "Noto Sans CJK SC"},
};

// The font `file` in `folder`, resolved, when no other user can have put it
// there or change it before FFmpeg reads it: the folder (libass reads every
// font in it) and each folder above it, walked without following a link
// (platform::open_unchangeable_folder), and the file itself. The reason
// otherwise, which names the folder or file.
runtime::Result<fs::path> trusted_font_file(const fs::path& folder, const std::string& file) {
  auto open = platform::open_unchangeable_folder(folder);
  if (!open) return runtime::Err(open.error());
  if (auto why = platform::why_others_can_change_file(*open, file)) return runtime::Err(*why);
  // Built from the opened folder's own path, so callers go on with this result and not with the
  // path they passed in.
  return open->path() / file;
}

// The font at `candidate` when it is there and trusted; a font that is there
// but another user's to change is passed over with a warning.
std::optional<fs::path> usable_font(const fs::path& candidate) {
  // Absence is normal while several places are tried in turn, so it is not logged.
  if (!detail::entry_exists(candidate)) return std::nullopt;
  auto trusted = trusted_font_file(candidate.parent_path(), candidate.filename().string());
  if (trusted) return *trusted;
  logging::warn(kTarget, "Font not used, another user could change it: {}", trusted.error());
  return std::nullopt;
}

SubtitleFont font_of(const ShippedFont& f) { return {std::string(f.name), std::string(f.name) + ".ttf"}; }


// The whole file as bytes. Errors: "无法打开 ASS 文件: ..." (a FIFO, device
// or socket is refused without waiting for a writer) or "无法读取 ASS 文件内容:
// ..." (a folder), with the system's text and its number.
runtime::Result<std::string> read_ass_file(const std::string& path) {
  platform::WholeFile file = platform::read_regular_file(path, SIZE_MAX);
  if (file.ok()) return std::move(file.bytes);
  if (file.not_regular) return runtime::Err("无法打开 ASS 文件: " + std::string(platform::kNotRegularFileText));
  // EISDIR alone gets the reading text; every other error number is reported as a failure to open.
  const char* what = file.error == EISDIR ? "无法读取 ASS 文件内容: " : "无法打开 ASS 文件: ";
  return runtime::Err(what + file_ops::os_error_text(file.error));
}

// One pass, so the backslashes it adds are not escaped again. Going byte by byte keeps UTF-8
// whole, because the special characters are ASCII and no byte of a multi-byte character is.
std::string escape_chars(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool is_shipped_font_name(std::string_view name) {
  for (const auto& f : kFonts) {
    // An exact, case-sensitive match: "Roboto" is accepted, "roboto" is not.
    if (name == f.name || name == f.display) return true;
  }
  return false;
}

SubtitleFont resolve_subtitle_font(const BurnSubtitlesOptions& options) {
  // An unknown name is no error, the language still decides: "Arial" with "ja" gives
  // NotoSansJP-Regular.
  if (options.font_name) {
    for (const auto& f : kFonts) {
      if (*options.font_name == f.name || *options.font_name == f.display) return font_of(f);
    }
  }
  // Longer tags are not shortened: "en-US" falls through to the first entry.
  if (options.language && options.language->size() == 2) {
    for (const auto& f : kFonts) {
      if (!f.language.empty() && *options.language == f.language) return font_of(f);
    }
  }
  return font_of(kFonts[0]);
}

std::vector<fs::path> default_system_fonts() {
  return {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
          "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
          "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc"};
}

runtime::Result<FontLocation> resolve_fonts_dir(const shell::App& app, const SubtitleFont& font,
                                                const std::vector<fs::path>& system_fonts, bool log_search) {
  auto resources = app.path().resource_dir();
  // A failure here, or of the working folder below, ends the search at once; the system fonts are
  // not tried.
  if (!resources) return runtime::Err("Failed to resolve font path: " + resources.error());
  fs::path bundled = *resources / "resources" / "fonts" / font.file;
  if (log_search) logging::info(kTarget, "Trying bundled font path: {}", bundled.string());
  if (auto found = usable_font(bundled)) {
    if (log_search) logging::info(kTarget, "Found bundled font at: {}", found->string());
    return FontLocation{*found, font.name};
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return runtime::Err("Failed to get current directory: " + file_ops::os_error_text(ec));
  if (log_search) logging::info(kTarget, "Current directory: {}", cwd.string());
  fs::path dev = cwd / "resources" / "fonts" / font.file;
  if (log_search) logging::info(kTarget, "Trying development font path: {}", dev.string());
  if (auto found = usable_font(dev)) {
    if (log_search) logging::info(kTarget, "Found development font at: {}", found->string());
    return FontLocation{*found, font.name};
  }
  // Diagnostics only: a folder that cannot be opened just leaves out the listing, and the search
  // goes on.
  if (log_search) {
    logging::error(kTarget, "Font file not found in development path: {}", dev.string());
    const fs::path folder = dev.parent_path();
    fs::directory_iterator entries(folder, ec);
    if (!ec) {
      logging::info(kTarget, "Directory contents of {}:", folder.string());
      for (const auto& entry : entries) logging::info(kTarget, "  {}", entry.path().string());
    }
  }
  for (const auto& candidate : system_fonts.empty() ? default_system_fonts() : system_fonts) {
    const auto found = usable_font(candidate);
    if (!found) continue;
    for (const auto& f : kFonts) {
      if (f.name == font.name) {
        logging::info(kTarget, "Shipped font {} not found, using the system font {} ({})", font.file,
                      found->string(), f.stand_in);
        return FontLocation{*found, std::string(f.stand_in)};
      }
    }
  }
  return runtime::Err("Font file not found: " + font.file);
}

std::string rewrite_ass_style_line(std::string_view line, std::string_view font_name) {
  std::string_view head = line;
  for (std::size_t i = 0; i < line.size();) {
    // decode moves `i` past the character, so its start is kept to let `head` begin at the first
    // one that is not white space. A blank line leaves `head` empty and is returned as it came.
    std::size_t at = i;
    if (!text::utf8::is_white_space(text::utf8::decode(line, i))) {
      head = line.substr(at);
      break;
    }
    head = line.substr(i);
  }
  if (head.size() < 6) return std::string(line);
  std::string lower;
  for (char c : head.substr(0, 6)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "style:") return std::string(line);
  // Split from the whole line, not from `head`, so indentation survives in field 0. "Style:
  // Default,Arial,48" gives "Style: Default", "Arial" and "48", and only the second is replaced.
  // The pass at i == line.size() closes the last field, even an empty one.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() <= 2) return std::string(line);
  // Trimmed for the comparison only. A style that already names an accepted font keeps it, even
  // when it differs from `font_name`.
  if (is_shipped_font_name(text::utf8::trim(fields[1]))) return std::string(line);
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += i == 1 ? std::string(font_name) : std::string(fields[i]);
  }
  return out;
}

runtime::Result<std::string> preprocess_ass_file(const std::string& ass_path, std::string_view font_name,
                                                 const fs::path& into) {
  logging::info(kTarget, "预处理 ASS 文件: {}", ass_path);
  auto read = read_ass_file(ass_path);
  if (!read) return runtime::Err(read.error());
  const std::string& text = *read;
  // Checked before the split, as the line rewriting decodes UTF-8.
  if (!text::utf8::is_valid(text)) return runtime::Err("无法读取 ASS 文件内容: stream did not contain valid UTF-8");
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    // Lines end in LF, CRLF or a lone CR (an editor of old Mac files).
    std::size_t nl = text.find_first_of("\r\n", pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    // The break goes before every line but the first, so "a\r\nb\n" becomes "a\nb": endings turn
    // into LF, blank lines between others stay, and a final line end is dropped.
    if (!first) out += '\n';
    out += rewrite_ass_style_line(line, font_name);
    first = false;
    if (nl == std::string::npos) break;
    // CRLF is skipped as one break; taken as two it would add an empty line after each line.
    pos = nl + (text.compare(nl, 2, "\r\n") == 0 ? 2 : 1);
  }
  std::error_code ec;
  fs::path dir = into.empty() ? fs::temp_directory_path(ec) : into;
  if (ec) dir = "/tmp";
  fs::path copy = dir / ("sub" + platform::random_uuid_hex() + ".ass");
  if (!text::utf8::is_valid(copy.string())) return runtime::Err("无法创建临时文件路径");
  if (auto w = write_whole_file(copy, out); !w) {
    ::unlink(copy.c_str());  // no cut-off copy stays behind
    return runtime::Err("无法写入临时 ASS 文件: " + w.error());
  }
  logging::info(kTarget, "已创建预处理后的 ASS 文件: {}", copy.string());
  // The copy stays on disk after success; nothing here removes it, so that falls to the caller.
  return copy.string();
}

std::string escape_filter_option(std::string_view value) { return escape_chars(value, "\\':"); }
std::string escape_filter_in_graph(std::string_view filter) { return escape_chars(filter, "\\'[],;"); }

std::string build_preview_subtitle_filter(const std::string& ass_path, const std::string& fonts_dir,
                                          std::optional<double> preview_offset) {
  // The option values are escaped first, then the whole filter, so a ":" in a path becomes "\:"
  // and then "\\:". The ":" before fontsdir is added between the two steps and stays a plain
  // separator.
  std::string base = escape_filter_in_graph("ass=filename=" + escape_filter_option(ass_path) +
                                            ":fontsdir=" + escape_filter_option(fonts_dir));
  // Dividing seconds by TB gives ticks: 2 s at a time base of 1/1000 adds 2000. Frames thus reach
  // the ass filter at the later time, whose subtitles it draws. The prefix is added after
  // escaping, so its comma still separates two filters.
  if (preview_offset && std::isfinite(*preview_offset) && *preview_offset > 0.04) {
    return "setpts=PTS+" + fixed_text(*preview_offset, 3) + "/TB," + base;
  }
  return base;
}

}  // namespace app_core::ffmpeg_ops

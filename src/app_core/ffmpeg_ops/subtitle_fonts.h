// Subtitle fonts, ASS preparation and the text of subtitle filters.
//
// Five fonts ship in "resources/fonts"; a burn or preview picks one from its
// options, rewrites the styles of an ASS file to it and points FFmpeg's
// subtitle filters at its folder. Where the shipped file is missing (a
// system without the bundled fonts), the system's Noto Sans CJK, which
// covers every script of the five, stands in under its own family name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg_ops/records.h"
#include "runtime/result.h"
#include "shell/app.h"

namespace app_core::ffmpeg_ops {

struct SubtitleFont {
  std::string name;  // e.g. "NotoSansSC-Regular"
  std::string file;  // e.g. "NotoSansSC-Regular.ttf"
};

// `fontName` when it is one of the ten accepted names, else by `language`
// ("ja", "ko", "en"; any other two-letter code or none: the SC font).
SubtitleFont resolve_subtitle_font(const BurnSubtitlesOptions& options);
bool is_shipped_font_name(std::string_view name);

// A font file found for a subtitle font, and the family name the styles
// must carry for libass to pick it from the file's folder.
struct FontLocation {
  std::filesystem::path file;
  std::string family;
};
// The shipped file under the resource folder, else under the working
// folder's "resources/fonts", else the system stand-in (`system_fonts`, in
// order). Errors: "Failed to resolve font path: ...", "Failed to get current
// directory: ...", "Font file not found: <file>". A burn logs each place
// it tries (`log_search`): "Trying bundled font path: ...", "Found bundled
// font at: ...", "Current directory: ...", "Trying development font path:
// ...", "Found development font at: ...", and, when neither holds the file,
// the error "Font file not found in development path: ..." with the
// folder's entries ("Directory contents of ...:", then "  <entry>").
runtime::Result<FontLocation> resolve_fonts_dir(const shell::App& app, const SubtitleFont& font,
                                                const std::vector<std::filesystem::path>& system_fonts = {},
                                                bool log_search = false);
// Where Debian and its relatives put the CJK font that stands in.
std::vector<std::filesystem::path> default_system_fonts();

// One line of an ASS file: a "Style:" line of more than two fields whose
// font is not an accepted name gets `font_name` as its font.
std::string rewrite_ass_style_line(std::string_view line, std::string_view font_name);

// A rewritten copy of the ASS file at `ass_path` in the temporary folder
// ("sub<32 hex>.ass"), created private; in `into` instead when given (a
// private folder the caller holds, which no one else can change while
// FFmpeg reads the copy). Errors: "无法打开 ASS 文件: ...",
// "无法读取 ASS 文件内容: ...", "无法写入临时 ASS 文件: ...".
runtime::Result<std::string> preprocess_ass_file(const std::string& ass_path, std::string_view font_name,
                                                 const std::filesystem::path& into = {});

// FFmpeg's two levels of filter escaping: an option value inside one
// filter's arguments ("\", "'" and ":"), then one filter inside a graph
// ("\", "'", "[", "]", "," and ";"). Any file name passes through them as
// plain text.
std::string escape_filter_option(std::string_view value);
std::string escape_filter_in_graph(std::string_view filter);

// "ass=filename=...:fontsdir=..." for one graph, with "setpts=PTS+<s>/TB,"
// before it when the offset is finite and above 0.04 s.
std::string build_preview_subtitle_filter(const std::string& ass_path, const std::string& fonts_dir,
                                          std::optional<double> preview_offset);

}  // namespace app_core::ffmpeg_ops

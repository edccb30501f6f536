/*
 * Maps a path to a content type through a constant table searched by extension. The lookup cuts
 * the extension out of the last path component, lowers its ASCII letters and runs a binary search,
 * so it depends on the table being in byte order with lowercase keys. The order is checked while
 * compiling; the letter case is not, and a key with a capital would never match. Nothing here
 * opens the file: the name alone decides.
 */
#include "app_core/media_server/mime_types.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace app_core::media_server {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Sorted by extension. Media, subtitle and image rows first matter most: the
// web view picks its decoder by them.
constexpr auto kTypes = std::to_array<Row>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ac3", "audio/ac3"},
    {"aif", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"amr", "audio/amr"},
    {"apng", "image/apng"},
    {"asf", "video/x-ms-asf"},
    {"ass", "text/x-ssa"},
    {"au", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"caf", "audio/x-caf"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"dng", "image/x-adobe-dng"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dts", "audio/vnd.dts"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"f4v", "video/mp4"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h264", "video/h264"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"jsonl", "application/jsonl"},
    {"jxl", "image/jxl"},
    {"lrc", "text/plain"},
    {"m1v", "video/mpeg"},
    {"m2a", "audio/mpeg"},
    {"m2ts", "video/mp2t"},
    {"m2v", "video/mpeg"},
    {"m3a", "audio/mpeg"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "audio/x-mpegurl"},
    {"m4a", "audio/m4a"},
    {"m4b", "audio/mp4"},
    {"m4p", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mj2", "video/mj2"},
    {"mjs", "application/javascript"},
    {"mk3d", "video/x-matroska"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"movie", "video/x-sgi-movie"},
    {"mp2", "audio/mpeg"},
    {"mp2a", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mp4a", "audio/mp4"},
    {"mp4v", "video/mp4"},
    {"mpd", "application/dash+xml"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpg4", "video/mp4"},
    {"mpga", "audio/mpeg"},
    {"mts", "video/mp2t"},
    {"mxf", "application/mxf"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"ogx", "application/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"qt", "video/quicktime"},
    {"ra", "audio/x-pn-realaudio"},
    {"ram", "audio/x-pn-realaudio"},
    {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia-vbr"},
    {"rtf", "application/rtf"},
    {"snd", "audio/basic"},
    {"spx", "audio/ogg"},
    {"srt", "application/x-subrip"},
    {"ssa", "text/x-ssa"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vob", "video/x-ms-vob"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"wave", "audio/wav"},
    {"wax", "audio/x-ms-wax"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wm", "video/x-ms-wm"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
    {"zip", "application/zip"},
});

// Strict comparison of neighbours, so a duplicate extension fails as well as a misplaced one. The
// order is by bytes: digits come before letters ("7z" before "aac") and a prefix before its longer
// forms ("mp4", "mp4a", "mp4v").
constexpr bool sorted() {
  for (std::size_t i = 1; i < kTypes.size(); ++i)
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  return true;
}
// Stops the build on a misplaced row, which would otherwise make the binary search miss some
// extensions without any sign at run time.
static_assert(sorted(), "the content-type table must stay sorted by extension");

}  // namespace

// For "/media/Clip.MP4" the name is "Clip.MP4", the extension "MP4" becomes "mp4", and the answer
// is "video/mp4". With several dots the last one counts: "a.tar.gz" gives "application/gzip". The
// returned view points at a string literal, so it stays valid after `path` is gone.
std::string_view content_type_for_path(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole path.
  // Cutting here also keeps a dot in a directory name from counting: "/v1.mp4/clip" has no
  // extension.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string ext(name.substr(dot + 1));
  // Empty for a name that ends in a dot, such as "clip.". The longest key has 5 characters, so the
  // cap of 16 hides no row; a longer key would need it raised.
  if (ext.empty() || ext.size() > 16) return kDefault;
  // Lowers A to Z by hand, independent of the locale; other bytes, UTF-8 ones included, stay as
  // they are.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), std::string_view(ext),
                             [](const Row& row, std::string_view key) { return row.first < key; });
  // lower_bound gives the first row not below the key, which need not be a match: "mp5" lands on
  // "mpd" and falls back to the default. The end check comes first because a key above "zip"
  // leaves no row to read.
  return it != kTypes.end() && it->first == ext ? it->second : kDefault;
}

}  // namespace app_core::media_server

// No road around the cache sub-folder rule: outside file_ops, no source
// joins a cache sub-folder's name to a path itself. Each cache user opens
// its folder through `file_ops::open_cache_subfolder` (or, for a walk,
// `own_cache_subfolder_path`), which never takes a folder another user made
// first, so a new road that builds the path on its own fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A path joined with one of the cache's sub-folder names, as a literal or
// by the constants that hold them.
const std::regex kJoin(
    R"re(/\s*(kPlaybackFolder|kPlaybackAudioFolder|"(audio_transcription|playback|playback_audio|screenshots|subtitles|transcode)"))re");

// Files that may, each with its reason. Keep it short.
struct Allowed {
  std::string_view file;  // relative to src/
  std::string_view reason;
};
constexpr Allowed kAllowed[] = {
    {"app_core/file_ops/folders.cpp",
     "the rule itself, and the default screenshot folder under application data, which is no cache root"},
};

TEST(CacheRoads, NoSourceJoinsACacheSubfolderNameToAPathItself) {
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "src";
  std::vector<std::string> hits;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string relative = entry.path().lexically_relative(src).string();
    bool allowed = false;
    for (const auto& a : kAllowed) allowed = allowed || relative == a.file;
    if (allowed) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const auto comment = line.find("//");
      const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
      if (std::regex_search(code, kJoin)) hits.push_back(relative + ":" + std::to_string(number) + ": " + line);
    }
  }
  std::string listed;
  for (const auto& h : hits) listed += h + "\n";
  EXPECT_TRUE(hits.empty()) << "cache sub-folders reached by a path of their own (use file_ops::open_cache_subfolder):\n"
                            << listed;
}

}  // namespace

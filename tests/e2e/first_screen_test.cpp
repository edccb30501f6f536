// The README's first screen, run as a newcomer runs it: its shell block, as
// written, in bash from the repository's folder (only the scratch folder and
// the harness's place put in), takes a spoken clip to a text file and an SRT
// file through the invoke harness, one request after another.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// The first fenced "sh" block of the README's section `heading`.
std::string first_sh_block(const std::string& heading) {
  const std::string text = read_file(VELMORA_README);
  const auto at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const auto end = text.find("\n## ", at + heading.size() + 2);
  const auto open = text.find("\n```sh\n", at);
  if (open == std::string::npos || (end != std::string::npos && open > end)) return {};
  const auto close = text.find("\n```", open + 7);
  return text.substr(open + 7, close - open - 7);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(FirstScreen, TheRecipeTakesALocalFileToTextAndSrt) {
  std::string block = first_sh_block("## Two roads: `velm` and the invoke harness");
  ASSERT_FALSE(block.empty()) << "the README's first screen has no shell recipe";
  test_support::TempDir dir("velmora-first-screen");
  const fs::path scratch = dir / "first";
  block = replaced(block, "/tmp/first", scratch.string());
  block = replaced(block, "build/tools/invoke/invoke", VELMORA_INVOKE_PROGRAM);
  platform::SpawnOptions options;
  options.working_dir = VELMORA_SOURCE_DIR;
  options.set_env = {{"VELMORA_DEPS_DIR", VELMORA_TEST_DEPS_DIR}};
  const auto run = platform::run_captured({"/bin/bash", "-c", block}, options, std::chrono::seconds(300));
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
  EXPECT_EQ(read_file(scratch / "clip.txt"), "link to note.\n");
  // One cue: its number, its times from the clip's start, its text.
  const std::string srt = read_file(scratch / "clip.srt");
  EXPECT_EQ(srt.rfind("1\n00:00:00,000 --> 00:00:0", 0), 0u) << srt;
  EXPECT_TRUE(srt.ends_with("\nlink to note.\n\n")) << srt;
}

}  // namespace

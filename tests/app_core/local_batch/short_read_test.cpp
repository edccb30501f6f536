// A digest is of the whole file or there is none: the real program, its
// read of the file made to end early (strace answers one read with 0, as a
// file cut while it is read does), answers a failure naming it.
#include <gtest/gtest.h>

#include "support/invoke_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(ShortReads, AReadThatEndsBeforeTheFilesLengthGivesNoDigest) {
  if (!test_support::strace_can_inject()) GTEST_SKIP() << "strace cannot inject faults here";
  const struct {
    const char* command;
    const char* when;  // the read answered with 0
    const char* says;  // what the failure names
  } rows[] = {
      {"local_batch_file_sha256", "2", "the file changed while it was read"},
      {"local_batch_file_sha256", "1", "the file changed while it was read"},
      {"local_batch_source_meta", "2", "the file changed while it was read"},
      {"file_fingerprint", "1", "failed to fill whole buffer"},
  };
  test_support::TempDir home;
  const fs::path media = home / "talk.mp3";
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  test_support::write_file(media, bytes);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " read " + row.when);
    const Json request = {{"command", row.command}, {"args", {{"path", media.string()}}}};
    auto whole = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {request});
    ASSERT_EQ(whole.replies.size(), 1u) << whole.stderr_text;
    EXPECT_TRUE(whole.replies[0].contains("ok")) << whole.replies[0].dump();

    auto cut = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {request},
                                        {std::string("read:retval=0:when=") + row.when}, media);
    ASSERT_EQ(cut.replies.size(), 1u) << cut.stderr_text;
    ASSERT_TRUE(cut.replies[0].contains("error")) << cut.replies[0].dump();
    EXPECT_NE(cut.replies[0]["error"].dump().find(row.says), std::string::npos) << cut.replies[0].dump();
  }
  fs::remove_all(home / "tmp");
}

}  // namespace

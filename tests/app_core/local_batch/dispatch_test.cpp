// The local batch commands through the application's dispatch, with the
// real FFprobe on media made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_core/lib/dispatch.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

using Json = nlohmann::ordered_json;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Drives the commands through a headless application, built anew for each test with its home in a
// subfolder of t_. The media made by the tests sits beside that home and not in it.
class LocalBatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(t_ / "home"));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless_->app(), command, std::move(args), std::chrono::seconds(60));
  }
  // Callers pass only the inputs and the output; the program name and common flags are put in
  // front. The result is false both when FFmpeg cannot be run and when it exits with an error.
  bool make_media(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    auto run = platform::run_captured(args, {}, std::chrono::seconds(60));
    return run && run->status.success();
  }
  // Declared before headless_ so that the application is destroyed first, while its home still
  // exists.
  TempDir t_;
  std::optional<shell::HeadlessApp> headless_;
};

}  // namespace

// The commands differ in how they fail: a recording date that cannot be found is a null success,
// while a digest that cannot be computed is an error.
TEST_F(LocalBatchCommands, ScanDigestAndDates) {
  const fs::path dated = t_ / "media" / "dated.m4a";
  const fs::path old = t_ / "media" / "old.m4a";
  fs::create_directories(dated.parent_path());
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=0.5", "-metadata",
                          "creation_time=2015-07-01T10:00:00.000000Z", dated.string()}));
  // A creation time of exactly 1970 is zero on the Unix clock. It is treated as no date, so the
  // query for this file below expects null and not 0.
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=0.5", "-metadata",
                          "creation_time=1970-01-01T00:00:00Z", old.string()}));
  write_file(t_ / "media" / "notes.txt", "not media");

  Json scan = call("local_batch_scan_folder", {{"path", (t_ / "media").string()}, {"recursive", true}});
  // Three files are in the folder and two are listed: notes.txt is left out. The check is fatal
  // because the first entry is indexed next.
  ASSERT_EQ(scan["ok"].size(), 2u) << scan.dump();
  EXPECT_EQ(scan["ok"][0]["name"], "dated.m4a");
  // ordered_json keeps keys in the order received, so joining them checks the names and their
  // order in the reply together.
  const std::string keys = [&] {
    std::string k;
    for (auto& [key, v] : scan["ok"][0].items()) k += key + ",";
    return k;
  }();
  EXPECT_EQ(keys, "path,name,relativeDir,sizeBytes,mtimeMs,birthtimeMs,");
  EXPECT_TRUE(call("local_batch_scan_folder", {{"path", "x"}}).contains("error"));

  // 2015-07-01 10:00:00 UTC is 1435744800 seconds after the epoch, and the reply is in
  // milliseconds.
  EXPECT_EQ(call("local_batch_media_recorded_at", {{"path", dated.string()}}).dump(), R"({"ok":1435744800000})");
  EXPECT_EQ(call("local_batch_media_recorded_at", {{"path", old.string()}}).dump(), R"({"ok":null})");
  EXPECT_EQ(call("local_batch_media_recorded_at", {{"path", (t_ / "missing.mp4").string()}}).dump(), R"({"ok":null})");
  // Nor does anything that is not a file: a pipe is not waited on.
  ASSERT_EQ(::mkfifo((t_ / "pipe.mp4").c_str(), 0600), 0);
  // Opening the pipe could block for want of a writer and /dev/zero never ends, so a prompt null
  // means that neither was read as media.
  for (const fs::path& odd : {t_ / "pipe.mp4", fs::path("/dev/zero"), t_ / "media"})
    EXPECT_EQ(call("local_batch_media_recorded_at", {{"path", odd.string()}}).dump(), R"({"ok":null})") << odd;

  // A text file still has a digest and a modification time; only its recording date is null.
  Json meta = call("local_batch_source_meta", {{"path", (t_ / "media" / "notes.txt").string()}});
  ASSERT_TRUE(meta.contains("ok")) << meta.dump();
  // SHA-256 is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(meta["ok"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(meta["ok"]["mtimeMs"].is_number());
  EXPECT_TRUE(meta["ok"]["recordedAtMs"].is_null());
  EXPECT_EQ(call("local_batch_source_meta", {{"path", dated.string()}})["ok"]["recordedAtMs"], 1435744800000);

  EXPECT_EQ(call("local_batch_file_sha256", {{"path", (t_ / "media" / "notes.txt").string()}})["ok"],
            meta["ok"]["sha256"]);
  // Hashing /dev/zero would never finish, so it has to be refused by its type before any reading.
  EXPECT_EQ(call("local_batch_file_sha256", {{"path", "/dev/zero"}}).dump(),
            R"({"error":"无法打开 /dev/zero: not a regular file"})");
}

TEST_F(LocalBatchCommands, MatchSpeakers) {
  // {1,0} is nearly parallel to Ann's {1,0.1}, with a cosine of about 0.995, and at right angles
  // to Bo's vector, so it gives 0; {0,1} matches Bo exactly and gives 1. The empty embedding keeps
  // its place in the reply as null.
  Json reply = call("local_batch_match_speakers",
                    {{"embeddings", {{1, 0}, {0, 1}, Json::array()}},
                     {"known", {{{"name", "Ann"}, {"embedding", {1, 0.1}}}, {{"name", "Bo"}, {"embedding", {0, 1}}}}}});
  EXPECT_EQ(reply.dump(), R"({"ok":[0,1,null]})");
  // A null threshold is accepted like an absent one, and with no known speakers there is nothing
  // to match.
  EXPECT_EQ(call("local_batch_match_speakers", {{"embeddings", {{1, 0}}}, {"known", Json::array()}, {"threshold", nullptr}})
                .dump(),
            R"({"ok":[null]})");
  // A known speaker without an embedding fails the whole call and is not skipped.
  EXPECT_TRUE(call("local_batch_match_speakers", {{"embeddings", {{1, 0}}}, {"known", {{{"name", "x"}}}}}).contains("error"));
}

// Stills at chosen times with real FFmpeg on a video whose seconds have
// different colours, and screenshots saved from data URLs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <thread>

#include "app_core/lib/dispatch.h"
#include "app_core/stills/screenshots.h"
#include "app_core/stills/thumbnails.h"
#include "shell/headless.h"
#include "support/generated_media.h"
#include "support/http_server.h"
#include "support/shared_folder.h"
#include "support/temp_dir.h"
#include "support/dispatch_call.h"

namespace {

using namespace app_core::stills;
using Json = nlohmann::ordered_json;
using test_support::make_colour_video;
using test_support::TempDir;
namespace fs = std::filesystem;

class Screenshots : public ::testing::Test {
 protected:
  // root_ is declared before headless_, so it already exists when its path is used in this
  // initialiser, and it is removed only after the app is gone.
  Screenshots() : headless_(shell::AppConfig{}, shell::Paths::under(root_ / "app")) {
    headless_.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  }
  // Batch stills are refused while no window exists, so tests call this before asking for them. A
  // failure throws, which gtest reports as a failed test instead of letting later checks fail for
  // an unrelated reason.
  void open_content_window() {
    if (auto w = headless_.app().create_window("main", {}); !w) throw std::runtime_error(w.error());
  }
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless_.app(), command, std::move(args), std::chrono::seconds(120));
  }
  TempDir root_;
  shell::HeadlessApp headless_;
};

TEST(ScreenshotText, FilterGraphsSeeksAndStrictBase64) {
  // The seek is the earliest time of the batch, wherever it stands in the list: {12.5, 5} gives 5.
  // A time of 0.2 counts as 1 second, so {0.2, 12.5} starts at 1.0, while 0.7 alone gives a seek
  // of 0.
  EXPECT_EQ(batch_seek({12.5, 5}), 5.0);
  EXPECT_EQ(batch_seek({0.2, 12.5}), 1.0);
  EXPECT_EQ(batch_seek({0.7}), 0.0);
  // Times in the graph are relative to the seek: with a seek of 5, the time 5 becomes 0 and 12.5
  // becomes 7.5. Each window is 0.2 s wide, and the prev_t term drops a frame whose predecessor
  // had already reached the window's start, so one window yields one frame. At 25 frames a second
  // it would otherwise let through about five.
  EXPECT_EQ(batch_filter_graph({5, 12.5}, 5),
            "[0:v]select='(gte(t,0.000000)*lt(t,0.200000)*not(gte(prev_t,0.000000)))+"
            "(gte(t,7.500000)*lt(t,7.700000)*not(gte(prev_t,7.500000)))',settb=1/1000[shots]");
  // Without a second argument nothing is subtracted, so the 0.2 that counts as 1 second keeps its
  // window at 1.0 to 1.2.
  EXPECT_EQ(batch_filter_graph({0.2}),
            "[0:v]select='gte(t,1.000000)*lt(t,1.200000)*not(gte(prev_t,1.000000))',settb=1/1000[shots]");
  // 3725.25 s is 3600 + 120 + 5.25, hence 01:02:05.250. The very early 0.2 and the negative time
  // both fall back to one second.
  EXPECT_EQ(seek_text(3725.25), "01:02:05.250");
  EXPECT_EQ(seek_text(0.2), "00:00:01.000");
  EXPECT_EQ(seek_text(-7), "00:00:01.000");
  // The hash takes the path as written: a difference in case alone gives another value.
  EXPECT_NE(video_path_hash("/v/a.mp4"), video_path_hash("/v/A.mp4"));
  EXPECT_EQ(video_path_hash("/v/a.mp4"), video_path_hash("/v/a.mp4"));

  // The symbol numbers are byte values: 10 is the newline, 32 the space and 118 the letter v that
  // follows padding. A single symbol carries 6 bits, too few for a byte, so Z=== fails on its
  // length. In Zh== the two symbols carry 12 bits for one byte, so the last four must be zero, but
  // h is 33, or 100001 in binary, and leaves 0001 over.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"abc", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm=v", "Invalid symbol 118, offset 3."},
      {"Z===", "Invalid input length: 1"},
      {"Zh==", "Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001."},
  };
  for (const auto& [in, error] : bad) {
    auto r = base64_decode_strict(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), error) << in;
  }
  EXPECT_EQ(base64_decode_strict("Zm9vYmFy").value(), "foobar");
  EXPECT_EQ(base64_decode_strict("").value(), "");
}

TEST_F(Screenshots, BatchStillsShowTheirFramesAndAreReusedOnlyWhenWhole) {
  const fs::path video = root_ / "colours.mp4";
  make_colour_video(video);
  ASSERT_TRUE(fs::exists(video));
  // The times are unsorted, 2.5 comes twice, 0.2 is early enough to be moved to second 1, and 100
  // lies past the end of the video.
  const Json args = {{"videoPath", video.string()}, {"timestamps", {2.5, 0.5, 3.5, 2.5, 0.2, 100}}};
  // The same arguments succeed below once a window exists, so the missing window alone causes this
  // refusal.
  EXPECT_EQ(call("generate_batch_screenshots", args), Json({{"error", "No content window available"}}));
  open_content_window();

  Json first = call("generate_batch_screenshots", args);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // Rows come back in ascending order of time, and a repeated time keeps a row of its own that
  // names the same file. The 0.2 row shows green because its frame is taken at 1 s, yet the
  // timestamp and file name keep the requested 0.2. An empty colour marks the time that cannot be
  // rendered; it fails only its own row, not the batch.
  const struct {
    double time;
    std::string name, colour;
  } expected[] = {{0.2, "screenshot_0.2s.jpg", "green"}, {0.5, "screenshot_0.5s.jpg", "red"},
                  {2.5, "screenshot_2.5s.jpg", "blue"},  {2.5, "screenshot_2.5s.jpg", "blue"},
                  {3.5, "screenshot_3.5s.jpg", "white"}, {100, "screenshot_100.0s.jpg", ""}};
  ASSERT_EQ(first["ok"].size(), std::size(expected));
  fs::path folder;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Json& row = first["ok"][i];
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["timestamp"].get<double>(), expected[i].time);
    EXPECT_EQ(row["filename"], expected[i].name);
    if (expected[i].colour.empty()) {
      EXPECT_EQ(row["success"], false);
      EXPECT_EQ(row["file_path"], "");
      EXPECT_EQ(row["error"], "Screenshot file not found after generation");
      continue;
    }
    EXPECT_EQ(row["success"], true);
    EXPECT_EQ(row["error"], nullptr);
    // Each successful row overwrites this, so after the loop it holds the folder of the 3.5 s
    // still, which the steps below damage and inspect.
    folder = fs::path(row["file_path"].get<std::string>()).parent_path();
    EXPECT_EQ(test_support::picture_colour(row["file_path"].get<std::string>()), expected[i].colour);
  }
  EXPECT_EQ(folder.filename(), "video_" + std::to_string(video_identity_hash(video.string())));

  // A still cut short (a killed run) is rendered again; whole ones are reused.
  const fs::path white = folder / "screenshot_3.5s.jpg";
  const std::string whole = test_support::read_file(white);
  // Half of the bytes still begin like a JPEG, so checking that the file exists or how it starts
  // would not be enough to notice the cut.
  test_support::write_file(white, whole.substr(0, whole.size() / 2));
  // The modification time shows reuse: rendering the 0.5 s still again would replace the file and
  // change it.
  const auto red_time = fs::last_write_time(folder / "screenshot_0.5s.jpg");
  // So is the scratch folder of a killed call: the next call removes it.
  test_support::write_file(folder / ".render-Ab12Cd" / "shot0.jpg", whole.substr(0, 10));
  Json second = call("generate_batch_screenshots", {{"videoPath", video.string()}, {"timestamps", {3.5, 0.5}}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"][0]["success"], true);
  EXPECT_EQ(second["ok"][1]["success"], true);
  EXPECT_TRUE(is_complete_jpeg(white));
  EXPECT_EQ(test_support::picture_colour(white), "white");
  EXPECT_EQ(fs::last_write_time(folder / "screenshot_0.5s.jpg"), red_time);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // The exact set covers several rules at once: the planted .render- folder is gone, the failed
  // 100 s time left no file, and the stills at 0.2 and 2.5, not asked for in the second call, were
  // kept.
  EXPECT_EQ(names, (std::set<std::string>{"screenshot_0.2s.jpg", "screenshot_0.5s.jpg", "screenshot_2.5s.jpg",
                                          "screenshot_3.5s.jpg"}));
}

// A cache root the user chose in a shared folder, where another user made
// "screenshots" and the video's stills folder first and put a still of
// theirs there: theirs is never answered, and the user's stills go to a
// private folder beside theirs, where they cannot read or change them.
TEST_F(Screenshots, AnotherUsersStillsFolderInASharedCacheIsNeverUsed) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path video = root_ / "colours.mp4";
  make_colour_video(video);
  // Their still is plain white, while the user's video is red at 0.5 s and blue at 2.5 s, so the
  // colour of an answered picture tells whose it is.
  const fs::path their_still = root_ / "theirs.jpg";
  ASSERT_TRUE(platform::run_captured({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=white:s=64x48",
                                      "-frames:v", "1", "-y", their_still.string()},
                                     {}, std::chrono::seconds(60))
                  ->status.success());
  open_content_window();
  const std::string video_folder = "video_" + std::to_string(video_identity_hash(video.string()));
  for (const auto& c : test_support::kSharedCases) {
    SCOPED_TRACE(c.name());
    // Set before the shared folder is made, so the folder and everything written in this round are
    // created under this mask.
    test_support::ScopedUmask umask(c.umask);
    test_support::SharedFolder shared(c.kind);
    // Points the app's cache at the shared folder. It is rewritten in each round, so the command
    // has to pick up the new root although the app object stays the same.
    test_support::write_file(*headless_.app().path().app_data_dir() / "cache_config.json",
                             Json({{"custom_cache_dir", shared.path().string()}}).dump());
    // Exactly the path the command would use for this video under the chosen root, so the 2.5 s
    // request meets the planted file by name, while the 0.5 s request would only have to create a
    // new one there.
    const fs::path theirs = shared / "screenshots" / video_folder;
    ASSERT_TRUE(test_support::other_user_plants(shared.offer(their_still), theirs / "screenshot_2.5s.jpg"));

    Json got = call("generate_batch_screenshots", {{"videoPath", video.string()}, {"timestamps", {2.5, 0.5}}});
    ASSERT_TRUE(got.contains("ok")) << got.dump();
    ASSERT_EQ(got["ok"].size(), 2u);
    const struct {
      std::string name, colour;
    } expected[] = {{"screenshot_0.5s.jpg", "red"}, {"screenshot_2.5s.jpg", "blue"}};
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& row = got["ok"][i];
      SCOPED_TRACE(row.dump());
      ASSERT_EQ(row["success"], true);
      const fs::path still = row["file_path"].get<std::string>();
      // The number goes on the "screenshots" level, not on the video's folder, so the whole tree
      // below screenshots.2 belongs to the user.
      EXPECT_EQ(still, shared / "screenshots.2" / video_folder / expected[i].name);
      EXPECT_EQ(test_support::picture_colour(still.string()), expected[i].colour);
      EXPECT_EQ(test_support::owner_of(still), static_cast<long>(::geteuid()));
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(theirs)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"screenshot_2.5s.jpg"}) << "nothing of the user's in their folder";
    // Byte equality shows that their still was not replaced or rewritten, which the list of names
    // alone would not reveal.
    EXPECT_EQ(test_support::read_file(theirs / "screenshot_2.5s.jpg"), test_support::read_file(their_still));
  }
}

TEST_F(Screenshots, RefusedVideoPaths) {
  open_content_window();
  const struct {
    std::string path, error;
  } cases[] = {
      {"blob:http://x/1", "Invalid video path: blob URLs cannot be processed by FFmpeg. Please use a local file path."},
      {"data:video/mp4;base64,AA==", "Invalid video path: data URLs cannot be processed by FFmpeg. Please use a local file path."},
      {"", "Failed to get video filename"},
      {"/", "Failed to get video filename"},
      {"/videos/..", "Failed to get video filename"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("generate_batch_screenshots", {{"videoPath", c.path}, {"timestamps", {1}}}), Json({{"error", c.error}}));
  // An empty list of times is answered before the path is looked at: this blob path would
  // otherwise give the error from the table above.
  EXPECT_EQ(call("generate_batch_screenshots", {{"videoPath", "blob:x"}, {"timestamps", Json::array()}}),
            Json({{"ok", Json::array()}}));
  // Ten thousand times would hold one FFmpeg run for minutes: refused at once.
  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back(i * 0.5);
  // The limit is on the number of times, and it is checked ahead of any work on the video: the
  // file is missing, yet the answer speaks of the 10000 times against the 1000 allowed.
  EXPECT_EQ(call("generate_batch_screenshots", {{"videoPath", (root_ / "missing.mp4").string()}, {"timestamps", many}}),
            Json({{"error", "截图时间点过多: 10000 个，最多 1000 个"}}));
  // A file without a picture: every time gets its failed row, and so does a
  // time no video reaches.
  Json far = call("generate_batch_screenshots", {{"videoPath", (root_ / "missing.mp4").string()}, {"timestamps", {1e300}}});
  ASSERT_TRUE(far.contains("ok")) << far.dump();
  // An impossible time is refused in its own row while the command as a whole still answers ok.
  EXPECT_EQ(far["ok"][0]["error"], "Invalid timestamp");
  Json none = call("generate_batch_screenshots", {{"videoPath", (root_ / "missing.mp4").string()}, {"timestamps", {1, 2}}});
  ASSERT_TRUE(none.contains("ok")) << none.dump();
  for (const auto& row : none["ok"]) {
    EXPECT_EQ(row["success"], false);
    EXPECT_TRUE(row["error"].is_string());
  }
}

// The interface names local files: an address given as a video path is a
// file name (one that does not exist), never something FFmpeg or FFprobe
// fetches, on every road of the stills. A signed address fetched there would
// also have stood whole on the tool's command line, without any protocol
// whitelist.
TEST_F(Screenshots, AnAddressGivenAsAVideoPathIsNeverFetched) {
  const fs::path video = root_ / "colours.mp4";
  make_colour_video(video);
  const std::string bytes = test_support::read_file(video);
  // The server would deliver a real, playable video, so a fetch would end in a picture and not in
  // an error that looks like the expected one. The handler reads bytes by reference, so bytes is
  // declared first and outlives the server.
  test_support::HttpServer server(
      [&](const test_support::HttpRequest& req, test_support::HttpConnection& c) { test_support::serve_bytes(req, c, bytes); });
  open_content_window();
  const std::string address = server.url("/colours.mp4?X-Amz-Signature=SIGNEDSECRET&token=SIGNEDSECRET");
  // The two commands report the failure differently: the thumbnail fails as a whole, the batch
  // answers ok with a failed row for each time.
  Json thumb = call("generate_video_thumbnail", {{"videoPath", address}, {"timestampSeconds", 1.5}});
  EXPECT_TRUE(thumb.contains("error")) << thumb.dump().substr(0, 200);
  Json batch = call("generate_batch_screenshots", {{"videoPath", address}, {"timestamps", {0.5, 2.5}}});
  ASSERT_TRUE(batch.contains("ok")) << batch.dump().substr(0, 200);
  for (const auto& row : batch["ok"]) EXPECT_EQ(row["success"], false) << row.dump();
  EXPECT_EQ(server.requests().size(), 0u);
  // Counted apart from the requests, so a connection opened and dropped before sending a request
  // is noticed as well.
  EXPECT_EQ(server.connections(), 0u);
}

namespace {
std::string cjk_stem() {
  std::string stem;
  // Each of these characters takes 3 bytes in UTF-8, so the stem is 240 bytes. With " (2).png" it
  // reaches 248, still below the 255 bytes that common Linux file systems allow for a name.
  for (int i = 0; i < 80; ++i) stem += "截";
  return stem;
}
}  // namespace

TEST_F(Screenshots, ManualScreenshotsAreImagesUnderFreeNames) {
  const fs::path video = root_ / "colours.mp4";
  make_colour_video(video);
  test_support::command_output("ffmpeg -nostdin -v error -ss 2.5 -i '" + video.string() + "' -frames:v 1 -y '" + (root_ / "f.png").string() + "'");
  test_support::command_output("ffmpeg -nostdin -v error -ss 2.5 -i '" + video.string() + "' -frames:v 1 -y '" + (root_ / "f.jpg").string() + "'");
  const std::string png = base64_encode(test_support::read_file(root_ / "f.png"));
  const std::string jpg = base64_encode(test_support::read_file(root_ / "f.jpg"));
  // The results of the FFmpeg commands are not looked at, so this stops the test if no PNG was
  // made.
  ASSERT_FALSE(png.empty());

  // The rows run in order and share a folder, so the second a/b? finds its name taken and gets the
  // number 2. The slash and question mark become underscores, outer spaces and the final dot of a
  // stem are dropped, and an empty stem becomes "screenshot". The extension follows the text
  // before the comma, with case counting: the capital IMAGE/JPEG row holds JPEG bytes but is named
  // .png. Blanks around the base64 text are accepted, unlike the newline inside it that is refused
  // further down.
  const struct {
    std::string url, stem, name;
  } saved[] = {
      {"data:image/png;base64," + png, "a/b?", "a_b_.png"},
      {"data:image/png;base64," + png, "a/b?", "a_b_ (2).png"},
      {"data:image/jpeg;base64,  " + jpg + "\n", "  Frame at 2.5s. ", "Frame at 2.5s.jpg"},
      {"DATA:IMAGE/JPEG;base64," + jpg, "caps", "caps.png"},
      {"image/jpg," + jpg, "", "screenshot.jpg"},
      // The longest stems kept whole: 80 Chinese characters (a 244-byte
      // name, 248 with its number) and 80 ASCII ones.
      {"data:image/png;base64," + png, cjk_stem(), cjk_stem() + ".png"},
      {"data:image/png;base64," + png, cjk_stem(), cjk_stem() + " (2).png"},
      {"data:image/png;base64," + png, std::string(80, 'a'), std::string(80, 'a') + ".png"},
  };
  fs::path folder;
  for (const auto& s : saved) {
    Json r = call("save_manual_screenshot", {{"dataUrl", s.url}, {"fileStem", s.stem}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    fs::path path = r["ok"].get<std::string>();
    folder = path.parent_path();
    EXPECT_EQ(path.filename(), s.name);
    EXPECT_EQ(test_support::picture_colour(path), "blue");
  }
  EXPECT_EQ(folder.filename(), "Velmora");

  // What the decoded bytes are decides, not the declared type: the SVG text decodes without error
  // and is still refused under image/png, as is an empty payload. The last row has 65 * 1048576
  // characters, a multiple of four and so valid base64; it decodes to zero bytes that are no
  // picture either, so its error shows that size is checked first.
  const struct {
    std::string url, error;
  } refused[] = {
      {"no comma here", "截图数据格式不对"},
      {"data:image/png;base64,abc", "截图数据解码失败: Invalid padding"},
      {"data:image/png;base64,Zm9v\nYmFy", "截图数据解码失败: Invalid symbol 10, offset 4."},
      {"data:image/png;base64,", "截图数据不是图片"},
      {"data:image/png;base64," + base64_encode("<svg onload=alert(1)>"), "截图数据不是图片"},
      {"data:image/png;base64," + std::string(65u << 20, 'A'), "截图数据过大"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(call("save_manual_screenshot", {{"dataUrl", r.url}, {"fileStem", "x"}}), Json({{"error", r.error}}));

  // Writers racing for one name each get their own file.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  // The vector must not grow while they run.
  std::vector<Json> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = call("save_manual_screenshot", {{"dataUrl", "image/png," + png}, {"fileStem", "race"}}); });
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  // A failed call has no "ok" and adds an empty string. Two writers given the same file would
  // leave fewer than 8 entries, so the two checks below separate a clash from a failure.
  for (const auto& r : results) paths.insert(r.value("ok", std::string()));
  EXPECT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths.count(""), 0u);
}

}  // namespace

// Another video copied to the same path (or the file changed in place) is
// never answered from the stills of the one before.
TEST_F(Screenshots, AnotherVideoAtTheSamePathIsNotAnsweredFromTheCache) {
  open_content_window();
  const fs::path video = root_ / "talk.mp4";
  // Three seconds of one colour, so the still at 1.5 s tells which video it came from. The other
  // video has the same size, rate and length and differs in its colour.
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "color=red:s=160x120:r=25:d=3", "-c:v", "libx264",
                                        "-pix_fmt", "yuv420p", video.string()}));
  const fs::path other = root_ / "other.mp4";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "color=blue:s=160x120:r=25:d=3", "-c:v", "libx264",
                                        "-pix_fmt", "yuv420p", other.string()}));
  const Json args = {{"videoPath", video.string()}, {"timestamps", {1.5}}};
  Json first = call("generate_batch_screenshots", args);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(test_support::picture_colour(first["ok"][0]["file_path"].get<std::string>()), "red");
  // The same file again is answered from the cache.
  EXPECT_EQ(call("generate_batch_screenshots", args), first);
  // Saved now, because the next step overwrites the video's content. Being a separate file, the
  // copy brings another inode when it is renamed back.
  fs::copy_file(video, root_ / "red-again.mp4");
  // On an error it returns the whole reply in place of a colour, so the failed comparison prints
  // the cause.
  auto colour_now = [&] {
    Json again = call("generate_batch_screenshots", args);
    return again.contains("ok") ? test_support::picture_colour(again["ok"][0]["file_path"].get<std::string>())
                                : again.dump();
  };
  // Another video copied over it in place (the same inode)...
  fs::copy_file(other, video, fs::copy_options::overwrite_existing);
  EXPECT_EQ(colour_now(), "blue");
  // ... and the first one back by a rename (another inode).
  fs::rename(root_ / "red-again.mp4", video);
  // Now the blue still is the stale one: going back to the earlier picture must not be answered
  // from the step just before.
  EXPECT_EQ(colour_now(), "red");
}

// An FFmpeg that ends well but leaves its stills cut (a full disk, a killed
// writer): no cut still is answered or kept, and the row names the cause.
TEST_F(Screenshots, AStillFfmpegLeftCutSaysItIsCut) {
  open_content_window();
  const fs::path video = root_ / "colours.mp4";
  make_colour_video(video);
  const fs::path fake = root_ / "bin" / "ffmpeg";
  // Runs the real FFmpeg with the same arguments and passes on its exit code if it fails. The last
  // argument is the output, whose file: prefix is stripped to find its folder; each JPEG there is
  // then cut to 40 % of its size, and the script reports success.
  test_support::write_file(fake,
                           "#!/bin/bash\n/usr/bin/ffmpeg \"$@\" || exit\nout=\"${@: -1}\"; out=\"${out#file:}\"\n"
                           "for f in \"$(dirname \"$out\")\"/*.jpg; do [ -f \"$f\" ] || continue; "
                           "s=$(stat -c %s \"$f\"); truncate -s $((s * 4 / 10)) \"$f\"; done\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  // The variable is set around this call alone, so the video above was made by the real FFmpeg and
  // later tests get it again.
  Json got = call("generate_batch_screenshots", {{"videoPath", video.string()}, {"timestamps", {1.5, 2.5}}});
  ::unsetenv("VELM_FFMPEG_PATH");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  ASSERT_EQ(got["ok"].size(), 2u) << got.dump();
  for (const Json& row : got["ok"]) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["success"], false);
    EXPECT_EQ(row["file_path"], "");
    EXPECT_EQ(row["error"], "Screenshot file is cut after generation: not a whole JPEG");
  }
  // Failed rows carry no path, so the stills folder is found by its name somewhere below the app's
  // root.
  const std::string folder = "video_" + std::to_string(video_identity_hash(video.string()));
  std::set<std::string> left;
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "app")) {
    if (e.path().parent_path().filename() == folder) left.insert(e.path().filename().string());
    found = found || e.path().filename() == folder;
  }
  // Without this, the empty set below would also pass if the folder had been given another name or
  // had not been made.
  EXPECT_TRUE(found);
  // Directories are collected too, so a leftover scratch folder would fail this just as a cut
  // still would.
  EXPECT_EQ(left, std::set<std::string>{});
}

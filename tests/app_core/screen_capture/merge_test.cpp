// The chunk merge through the dispatch with real FFmpeg on chunks made
// here, the naming rules of the chunks, the device listing's lines and the
// configuration's debug text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "app_core/screen_capture/devices.h"
#include "capture_app.h"
#include "support/generated_media.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/other_user.h"
#include "text/utf8.h"

using namespace capture_test;
using namespace app_core::screen_capture;
using namespace std::chrono_literals;

namespace {

// The chunks are encoded once and shared by the whole suite, so a test may read them but must not
// change or remove them. Whatever a test writes belongs in its own dir_.
class Merge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite can remove the folder when the suite ends, not at
    // program exit.
    media_ = new test_support::TempDir("velmora-chunks");
    // Three one-second chunks with sound, named as unkindly as a folder can.
    const char* names[] = {"it's chunk 0.mp4", "back\\slash 1.mp4", "  blank name 2.mp4"};
    for (int i = 0; i < 3; ++i) {
      const std::string path = (*media_ / names[i]).string();
      // A failed assertion here returns from the function, so chunks_ then holds just the chunks
      // made before it.
      ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f",
                                            "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "libx264",
                                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                            path}));
      // The order of this list is the order in which the merge tests join the chunks.
      chunks_.push_back(path);
    }
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    // The concat lists go to this test's own temporary folder.
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The folder has to exist before a merge runs, and expect_nothing_left() reads it without an
    // error code, so it would throw if the folder were missing.
    fs::create_directories(dir_ / "tmp");
    capture_.emplace(dir_ / "home");
  }
  void TearDown() override {
    // The application goes first, while TMPDIR still names this test's folder. The variable
    // belongs to the whole process, so it is unset for the tests that follow.
    capture_.reset();
    ::unsetenv("TMPDIR");
  }
  // Gives back the whole answer, an object with "ok" or "error", so that refusals can be checked
  // as well as results.
  Json merge(Json chunks, const std::string& output) {
    return capture_->call("merge_recording_chunks", Json{{"chunkPaths", std::move(chunks)}, {"outputPath", output}});
  }
  // Nothing of a merge is left behind: no list, no partial output.
  void expect_nothing_left(const fs::path& output_folder) {
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    // With an error code a missing output folder gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(output_folder, ec))
      EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
  }

  static test_support::TempDir* media_;
  static std::vector<std::string> chunks_;
  test_support::TempDir dir_{"velmora-merge"};
  std::optional<CaptureApp> capture_;
};
test_support::TempDir* Merge::media_ = nullptr;
std::vector<std::string> Merge::chunks_;

TEST_F(Merge, ChunksWithQuotesBlanksAndBackslashesJoinIntoOneFile) {
  const std::string output = (dir_ / "out" / "merged.mp4").string();
  fs::create_directories(dir_ / "out");
  // The old text is no video, so the duration and stream checks below can pass only if the file
  // was really replaced.
  test_support::write_file(output, "an older file that is replaced");
  EXPECT_EQ(merge(chunks_, output), (Json{{"ok", output}}));
  auto duration = test_support::media_duration(output);
  ASSERT_TRUE(duration);
  // Three chunks of one second each. The margin leaves room for the sound, which AAC stores in
  // whole frames of 1024 samples and which therefore rarely ends exactly on the second.
  EXPECT_NEAR(*duration, 3.0, 0.3);
  EXPECT_EQ(test_support::stream_types(output), (std::vector<std::string>{"video", "audio"}));
  expect_nothing_left(dir_ / "out");
  // A merge leaves its source chunks in place.
  for (const auto& c : chunks_) EXPECT_TRUE(fs::exists(c));
}

// Chunks whose edit list presents less than their packets hold (a copy cut
// with "-ss 1.5 -c copy", from the key frame before the cut) or more (a
// leading empty edit): the concat demuxer's join of them is taken, as long
// as it plays, and it holds every chunk's picture and sound.
TEST_F(Merge, ChunksCarryingAnEditListJoinIntoOneFile) {
  // At 25 frames a second x264's default key frame interval of 250 frames is 10 s, so the key
  // frames fall at 0 and 10 s. A copy cut at 1.5 s therefore has to carry packets from 0 on and
  // hide the first 1.5 s through its edit list.
  const fs::path whole = dir_ / "whole.mp4";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=11.5", "-f",
                                        "lavfi", "-i", "sine=duration=11.5", "-c:v", "libx264", "-preset",
                                        "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", whole.string()}));
  struct Case {
    std::string name;
    std::vector<std::string> cut;  // how each chunk is made from the whole
  } cases[] = {
      {"a copy cut 1.5 s in", {"-ss", "1.5", "-i", whole.string(), "-c", "copy"}},
      {"a leading empty edit", {"-i", whole.string(), "-t", "5", "-c", "copy", "-output_ts_offset", "3"}},
  };
  // Numbers the files of each case, and is raised only once the output is named, so that chunks
  // and output of one case share a number and no case overwrites another's.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    for (int i = 0; i < 2; ++i) {
      const std::string chunk = (dir_ / ("edited" + std::to_string(n) + "_" + std::to_string(i) + ".mp4")).string();
      std::vector<std::string> args = c.cut;
      // The output name goes last because each cut ends in options that apply to it.
      args.push_back(chunk);
      ASSERT_TRUE(test_support::make_media(args));
      chunks.push_back(chunk);
    }
    const std::string output = (dir_ / ("joined" + std::to_string(n++) + ".mp4")).string();
    EXPECT_EQ(merge(chunks, output), (Json{{"ok", output}}));
    // Each chunk's picture as it presents it: its packets within its edit.
    const double chunk_picture = std::min(test_support::packet_span(chunks[0], "v").value_or(0),
                                          test_support::media_duration(chunks[0]).value_or(0));
    // The smaller of packet span and duration is what a chunk surely shows. For a chunk with 5 s
    // of packets the join needs at least 2 * 5 - 0.2 = 9.8 s of picture, so losing one chunk fails
    // while a few frames at the seam do not.
    EXPECT_GE(test_support::packet_span(output, "v").value_or(0), 2 * chunk_picture - 0.2) << output;
    EXPECT_EQ(test_support::stream_types(output), (std::vector<std::string>{"video", "audio"}));
    expect_nothing_left(dir_.path());
  }
}

TEST_F(Merge, OneChunkIsItsOwnMergeAndNothingIsWritten) {
  const std::string output = (dir_ / "never.mp4").string();
  // The answer is the chunk's own path and not the output asked for, so a caller has to use the
  // path it gets back.
  EXPECT_EQ(merge({chunks_[1]}, output), (Json{{"ok", chunks_[1]}}));
  // A lone relative path is handed back as it came, though the same kind of path is refused when
  // there are two chunks: the single chunk is answered before the path checks apply.
  EXPECT_EQ(merge({"relative/chunk.mp4"}, output), (Json{{"ok", "relative/chunk.mp4"}}));
  EXPECT_FALSE(fs::exists(output));
}

// Refused merges answer at once, write nothing and leave nothing.
TEST_F(Merge, BadInputIsRefusedBeforeFfmpegRuns) {
  fs::create_directories(dir_ / "a folder");
  const std::string fifo = (dir_ / "a fifo.mp4").string();
  // Opening a fifo to read waits until someone writes to it, so this row would hang if the chunk
  // were opened before its type was checked.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string output = (dir_ / "out.mp4").string();
  const std::string c0 = chunks_[0], c1 = chunks_[1];
  // Just the start of each error is compared, since most of the messages go on to name the path
  // concerned.
  struct Case {
    std::string name;
    Json chunks;
    std::string output;
    std::string answer_start;
  } cases[] = {
      {"no chunks", Json::array(), output, "No chunks to merge"},
      {"relative path", {c0, "chunk 1.mp4"}, output, "Chunk path is not absolute: \"chunk 1.mp4\""},
      {"web address", {c0, "http://127.0.0.1:9/x.mp4"}, output, "Chunk path is not absolute: "},
      {"line feed", {c0, c1 + "\nfile '/etc/passwd'"}, output, "Chunk path holds a control character: "},
      {"missing chunk", {c0, (dir_ / "gone.mp4").string()}, output, "Chunk not found: "},
      {"folder", {c0, (dir_ / "a folder").string()}, output, "Not a regular file: "},
      {"fifo", {c0, fifo}, output, "Not a regular file: "},
      {"output is a chunk", {c0, c1}, c1, "Output path is one of the chunks: "},
      {"output spelled as a chunk", {c0, c1}, (fs::path(c1).parent_path() / "." / fs::path(c1).filename()).string(),
       "Output path is one of the chunks: "},
      {"output in a missing folder", {c0, c1}, (dir_ / "missing" / "out.mp4").string(), "Output folder does not exist: "},
      {"output is a folder", {c0, c1}, (dir_ / "a folder").string(), "Output path is a folder: "},
  };
  // Two rows deserve care when the checks change. The line feed would add a second "file" line to
  // the concat list, which is read line by line. The output with "/./" in it differs from the
  // chunk's path as text but is the same file, so a plain comparison of strings would miss it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = merge(c.chunks, c.output);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.answer_start)) << answer["error"];
    EXPECT_FALSE(fs::exists(output));
    expect_nothing_left(dir_.path());
  }
  // Two rows name a chunk as their output, so this also shows that a refused merge did not remove
  // it.
  for (const auto& c : chunks_) EXPECT_TRUE(fs::exists(c));
}

// A failed FFmpeg keeps the file that was at the output, and the list is gone.
TEST_F(Merge, FailedMergeKeepsTheOldOutput) {
  test_support::write_file(dir_ / "not media.mp4", "this is no video at all\n");
  const std::string output = (dir_ / "kept.mp4").string();
  test_support::write_file(output, "keep me");
  // The first chunk is good and only the second is not, so the failure comes from FFmpeg and not
  // from the checks on the paths.
  Json answer = merge({chunks_[0], (dir_ / "not media.mp4").string()}, output);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("FFmpeg merge failed: ")) << answer["error"];
  // The old words can survive only if FFmpeg does not write straight to the output path.
  EXPECT_EQ(test_support::read_file(output), "keep me");
  expect_nothing_left(dir_.path());
}

// A "chunk" that is itself a concat list or a playlist naming a web address
// cannot make FFmpeg reach it: only files are allowed.
TEST_F(Merge, NoChunkReachesAnotherProtocol) {
  // The server answers every request with 404 and keeps a record of it; that record is what the
  // test is about.
  test_support::LoopbackServer server([](const test_support::HttpRequest&, test_support::Connection& c) {
    c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // Both files are named .mp4 but hold text that FFmpeg can recognise by content as a list, so the
  // name alone would not keep it from following the address.
  test_support::write_file(dir_ / "nested.mp4", "ffconcat version 1.0\nfile '" + server.url("/a.mp4") + "'\n");
  test_support::write_file(dir_ / "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                                     server.url("/b.ts") + "\n#EXT-X-ENDLIST\n");
  for (const char* name : {"nested.mp4", "playlist.mp4"}) {
    SCOPED_TRACE(name);
    Json answer = merge({chunks_[0], (dir_ / name).string()}, (dir_ / "out.mp4").string());
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
  }
  // The errors above prove little, since a 404 would fail the merge too. Only an empty record
  // shows that no request was made.
  EXPECT_TRUE(server.requests().empty());
}

// Another user renames the merge's private folder in a temporary folder
// every user may change (not sticky) away as FFmpeg starts, and puts one of
// theirs at its name with a list naming only the first chunk (a loose list
// file is swapped the same way): FFmpeg still reads the list the program
// wrote, and the merge holds all three chunks.
TEST_F(Merge, AListFolderRenamedAwayAsFfmpegStartsIsNeverRead) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  // The mode is set with chmod after the folder is made because the umask would trim it. Without
  // the sticky bit any user may rename entries here, which the swap depends on.
  const fs::path tmp = shared / "tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 0777);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const fs::path theirs = shared / "theirs.mp4";
  // This copy lies where the other user's list can name it. A merge that read that list would last
  // about 1 s instead of 3, so the duration tells which list was used.
  fs::copy_file(chunks_[0], theirs);
  const fs::path fake = dir_ / "bin" / "ffmpeg";
  test_support::write_file(
      fake, "#!/bin/bash\nsetpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '"
            "t=$1; c=$2; for d in \"$t\"/velmora_concat_* \"$t\"/ffmpeg_concat_*; do "
            "case \"$d\" in *.gone) continue;; esac; "
            "if [ -d \"$d\" ]; then mv \"$d\" \"$d.gone\" && mkdir \"$d\" && "
            "printf \"file %s\\n\" \"$c\" > \"$d/list.txt\"; "
            "else mv \"$d\" \"$d.gone\" && printf \"file %s\\n\" \"$c\" > \"$d\"; fi; "
            "chmod -R a+rwX \"$d\"; done' _ '" +
                tmp.string() + "' '" + theirs.string() + "' 2>/dev/null\nexec /usr/bin/ffmpeg \"$@\"\n");
  // A freshly written file is not executable, and the program could not start it.
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
  const std::string output = (dir_ / "whole.mp4").string();
  const Json answer = merge(chunks_, output);
  ::unsetenv("VELM_FFMPEG_PATH");
  ASSERT_EQ(answer, (Json{{"ok", output}}));
  auto duration = test_support::media_duration(output);
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 3.0, 0.3);
  // The script hides its errors, so a swap that matched nothing would let the test pass without
  // testing anything. A ".gone" entry proves that a rename took place.
  bool renamed = false;
  for (const auto& e : fs::directory_iterator(tmp)) renamed = renamed || e.path().extension() == ".gone";
  EXPECT_TRUE(renamed) << "the other user renamed nothing away";
}

// ---- naming ----

TEST(ChunkNames, AThousandChunksSortByNumberAndOnlyThisRecordingsCount) {
  test_support::TempDir dir;
  const std::string stem = "recording_20260116_143005";
  // Numbers 0 to 1000 cross from three digits to four. Sorted as text, "_1000" would come before
  // "_101"; sorted by number it comes last.
  std::vector<int> numbers(1001);
  for (int i = 0; i <= 1000; ++i) numbers[i] = i;
  // The files are created in a mixed order so that the order of creation cannot pass for sorting,
  // and the fixed seed makes a failure repeat.
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
  for (int n : numbers) {
    char name[64];
    // The width of three is a minimum: 7 gives "_007" and 1000 gives "_1000".
    std::snprintf(name, sizeof name, "%s_%03d.mp4", stem.c_str(), n);
    test_support::write_file(dir / name, "");
  }
  // Each name breaks the pattern in one way: a word for the number, a capital extension, no
  // digits, a letter after the digits, the stem of another recording, no number part, and text
  // after the extension.
  for (const char* other : {"recording_20260116_143005_merged.mp4", "recording_20260116_143005_001.MP4",
                            "recording_20260116_143005_.mp4", "recording_20260116_143005_12a.mp4",
                            "recording_20260116_143006_000.mp4", "recording_20260116_143005.mp4",
                            "recording_20260116_143005_5.mp4.part"})
    test_support::write_file(dir / other, "");
  fs::create_directories(dir / (stem + "_2000.mp4"));  // a folder is no chunk

  auto chunks = list_recording_chunks(dir.path(), stem);
  ASSERT_EQ(chunks.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%03d.mp4", stem.c_str(), i);
    ASSERT_EQ(chunks[i], dir / name) << i;
  }
  // A folder that does not exist gives an empty list and no exception.
  EXPECT_TRUE(list_recording_chunks(dir / "missing", stem).empty());
}

// The stop's listing names every entry it looks at, chunk or not.
TEST(ChunkNames, TheStopsListingLogsEveryEntryItChecks) {
  test_support::TempDir dir;
  const std::string stem = "recording_20260116_143005";
  for (const char* name : {"recording_20260116_143005_000.mp4", "notes.txt", "recording_20260116_143005_001.mp4"})
    test_support::write_file(dir / name, "");
  test_support::LogCapture log;
  // The third argument turns the logging on. It changes what is logged and not what is returned:
  // three entries are checked, two are chunks.
  EXPECT_EQ(list_recording_chunks(dir.path(), stem, true).size(), 2u);
  for (const char* name : {"recording_20260116_143005_000.mp4", "notes.txt", "recording_20260116_143005_001.mp4"})
    EXPECT_NE(log.text().find(std::string("Checking file: ") + name + "\n"), std::string::npos) << log.text();
  // The same call without that argument stays silent, so other callers do not fill the log.
  test_support::LogCapture quiet;
  (void)list_recording_chunks(dir.path(), stem);
  EXPECT_EQ(quiet.text().find("Checking file"), std::string::npos);
}

TEST(ChunkNames, SegmentPatternKeepsPercentSignsLiteral) {
  // Every percent sign is doubled, even in text that looks like a number pattern, because the
  // muxer formats the whole path and turns "%%" back into "%". The real "%03d" must therefore be
  // added after the escaping, or it would become plain text.
  EXPECT_EQ(escape_segment_pattern("/r/100%/a%03d b"), "/r/100%%/a%%03d b");
  EXPECT_EQ(escape_segment_pattern("/plain"), "/plain");
}

TEST(DeviceListing, SourceLinesAreTakenAsPrinted) {
  // Lines count only after the heading, and keep their leading star or blanks; just the line end,
  // "\r\n" included, is removed. The message that no sources can be listed is not taken for a
  // source.
  struct Case {
    std::string name, listing;
    std::vector<std::string> lines;
  } cases[] = {
      {"default and others",
       "Auto-detected sources for pulse:\n* out.monitor [Monitor of Out] (none)\n  mic [Mic] (none)\r\n",
       {"* out.monitor [Monitor of Out] (none)", "  mic [Mic] (none)"}},
      {"last line without a line end", "Auto-detected sources for pulse:\n  mic [Mic] (none)", {"  mic [Mic] (none)"}},
      {"no sound server", "Auto-detected sources for pulse:\nCannot list sources.\n", {}},
      {"nothing", "", {}},
      {"lines before the heading", "* stray [x]\nAuto-detected sources for pulse:\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_source_lines(c.listing), c.lines) << c.name;
}

// The listing is FFmpeg's whole one: an FFmpeg a signal ended after some of
// its lines is a failure, never a shorter list.
TEST(DeviceListing, AnFfmpegEndedMidListingIsAFailure) {
  test_support::TempDir dir;
  app_core::ffmpeg::ToolContext ctx;
  ctx.settings.exe_dir = dir.path();
  // With the path search off and the fixed folders cleared, only the script in this folder can be
  // found, so an installed FFmpeg cannot answer in its place.
  ctx.settings.search_path = false;
  ctx.settings.fixed_dirs.clear();
  // Both rows print the same complete source line, so only the way the program ends can make the
  // results differ.
  const std::string head = "printf 'Auto-detected sources for pulse:\\n* out.monitor [Monitor of Out] (none)\\n'\n";
  const struct {
    std::string rest;
    std::string want;  // the lines joined, or the error
  } rows[] = {
      {"exit 0", "* out.monitor [Monitor of Out] (none)"},
      {"kill -SEGV $$", "FFmpeg could not list the sources: ended by signal SIGSEGV (Segmentation fault)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rest);
    test_support::write_file(dir / "ffmpeg", "#!/bin/sh\n" + head + row.rest + "\n");
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    auto listed = list_capture_devices(ctx);
    // The error is trimmed because it is compared whole, and blanks or a line end around it do not
    // matter here.
    std::string got = listed ? "" : std::string(text::utf8::trim(listed.error()));
    if (listed)
      for (const auto& line : *listed) got += (got.empty() ? "" : "\n") + line;
    EXPECT_EQ(got, row.want);
  }
}

TEST(RecordingConfigDebug, OneLineWithEveryFieldInOrder) {
  // Fields absent from the JSON take their defaults, as the empty object shows. Quotes,
  // backslashes, tabs and line feeds come out escaped, which keeps the text on one line whatever
  // the folder or quality holds.
  struct Case {
    Json json;
    std::string text;
  } cases[] = {
      {Json::object(),
       "RecordingConfig { output_dir: \"\", record_microphone: true, record_system_audio: false, "
       "chunk_duration_seconds: 300, quality: \"medium\", fps: 30 }"},
      {{{"fps", 60}},
       "RecordingConfig { output_dir: \"\", record_microphone: true, record_system_audio: false, "
       "chunk_duration_seconds: 300, quality: \"medium\", fps: 60 }"},
      {{{"output_dir", "C:\\rec"}, {"quality", "hi\"gh"}, {"record_system_audio", true}},
       "RecordingConfig { output_dir: \"C:\\\\rec\", record_microphone: true, record_system_audio: true, "
       "chunk_duration_seconds: 300, quality: \"hi\\\"gh\", fps: 30 }"},
      {{{"output_dir", "a\tb\nc"}, {"chunk_duration_seconds", 0}},
       "RecordingConfig { output_dir: \"a\\tb\\nc\", record_microphone: true, record_system_audio: false, "
       "chunk_duration_seconds: 0, quality: \"medium\", fps: 30 }"},
  };
  for (const auto& c : cases) {
    auto config = records::from_json<RecordingConfig>(c.json);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(recording_config_debug(*config), c.text);
  }
}

}  // namespace

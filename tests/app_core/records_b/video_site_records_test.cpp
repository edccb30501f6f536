// Video-site records: JSON forms, the DownloadOptions reader, the format
// filters, the browser table and the set of watched login platforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "app_core/yt_dlp/records.h"
#include "roundtrip.h"

namespace {

using namespace app_core::yt_dlp;
using records_test::read_arg;
using records_test::round_trip;
using records_test::RoundTripCase;

// Covers the video-site records from their JSON forms to the functions that work beside them.
// Table rows are read and written back or read as a command argument, while the format filters and
// the browser list are called directly with made-up input. These tests keep no state between rows.
// The login watcher test differs: its functions share a set of platform names that outlasts each
// call, so the order of its steps matters and it removes its own names at the end.
TEST(VideoSiteRecords, RoundTripFromFixtureJson) {
  // A missing optional value comes back as a null key. The map `validatedPlatforms` goes in as
  // youtube, bilibili and comes out in name order, while the list `savedPlatforms` keeps the order
  // it was given. Key styles differ between records, as in `savedPlatforms` and `best_url`, and
  // must stay as they are for the text to match. The numbers probe both ends: a `view_count` at
  // the unsigned 64-bit maximum and a `filesize` of -1.
  const RoundTripCase cases[] = {
      {"state without cookies", round_trip<YtdlpState>(),
       R"({"installed":false,"savedPlatforms":[],"validatedPlatforms":{}})",
       R"({"installed":false,"savedPlatforms":[],"validatedPlatforms":{}})"},
      {"state with platforms", round_trip<YtdlpState>(),
       R"({"installed":true,"savedPlatforms":["youtube","bilibili"],"validatedPlatforms":{"youtube":true,"bilibili":false}})",
       R"({"installed":true,"savedPlatforms":["youtube","bilibili"],"validatedPlatforms":{"bilibili":false,"youtube":true}})"},
      {"browser", round_trip<BrowserInfo>(), R"({"id":"firefox","installed":true,"reliability":"high"})",
       R"({"id":"firefox","installed":true,"reliability":"high"})"},
      {"playback without formats", round_trip<PlaybackUrlInfo>(),
       R"({"title":"Unknown","formats":[],"best_url":"https://cdn/v.mp4"})",
       R"({"title":"Unknown","duration":null,"thumbnail":null,"video_url":null,"audio_url":null,"best_url":"https://cdn/v.mp4","formats":[]})"},
      {"playback with a format", round_trip<PlaybackUrlInfo>(),
       R"({"title":"T","duration":61,"thumbnail":"t.jpg","video_url":"v","audio_url":"a","best_url":"b",
           "formats":[{"url":"v","format_id":"137","ext":"mp4","width":1920,"height":1080,"vcodec":"avc1","acodec":"none","filesize":-1,"tbr":4400.5}]})",
       R"({"title":"T","duration":61.0,"thumbnail":"t.jpg","video_url":"v","audio_url":"a","best_url":"b","formats":[{"url":"v","format_id":"137","ext":"mp4","width":1920,"height":1080,"vcodec":"avc1","acodec":"none","filesize":-1,"tbr":4400.5}]})"},
      {"format with nothing but its url", round_trip<VideoFormat>(),
       R"({"url":"u","format_id":"","ext":""})",
       R"({"url":"u","format_id":"","ext":"","width":null,"height":null,"vcodec":null,"acodec":null,"filesize":null,"tbr":null})"},
      {"video info", round_trip<VideoInfo>(), R"({"title":"T","description":"line\nline"})",
       R"({"title":"T","duration":null,"thumbnail":null,"description":"line\nline"})"},
      {"playlist", round_trip<PlaylistResult>(),
       R"({"success":true,"videos":[{"id":"42","url":"https://x/42","title":"","view_count":18446744073709551615}],"error":null,"needs_auth":false,"used_cookies":true})",
       R"({"success":true,"videos":[{"id":"42","url":"https://x/42","title":"","thumbnail":null,"duration":null,"uploader":null,"uploader_url":null,"upload_date":null,"view_count":18446744073709551615,"live_status":null}],"error":null,"needs_auth":false,"used_cookies":true})"},
      {"playlist needing sign-in", round_trip<PlaylistResult>(),
       R"({"success":false,"videos":[],"error":"Sign in to confirm","needs_auth":true,"used_cookies":false})",
       R"({"success":false,"videos":[],"error":"Sign in to confirm","needs_auth":true,"used_cookies":false})"},
      {"audio download", round_trip<DownloadResult>(),
       R"({"success":true,"file_path":"/d/a.mp3","duration":3.5,"file_size":1024})",
       R"({"success":true,"file_path":"/d/a.mp3","duration":3.5,"file_size":1024,"error":null})"},
      {"subtitles absent keep their key", round_trip<SubtitleResult>(),
       R"({"success":false,"error":"no_subtitles"})",
       R"({"success":false,"subtitles":null,"language":null,"file_path":null,"error":"no_subtitles"})"},
      {"subtitles", round_trip<SubtitleResult>(),
       R"({"success":true,"subtitles":[{"text":"a","start":0,"duration":1.5}],"language":"en","file_path":"/c/s.srt","error":null})",
       R"({"success":true,"subtitles":[{"text":"a","start":0.0,"duration":1.5}],"language":"en","file_path":"/c/s.srt","error":null})"},
      {"playback cache miss", round_trip<PlaybackCacheStatus>(), R"({"exists":false})",
       R"({"exists":false,"path":null,"file_size":null})"},
      {"playback cache hit", round_trip<PlaybackCacheStatus>(),
       R"({"exists":true,"path":"/c/playback/abc.mp4","file_size":1000001})",
       R"({"exists":true,"path":"/c/playback/abc.mp4","file_size":1000001})"},
  };
  records_test::expect_round_trips(cases);
}

TEST(VideoSiteRecords, NonFiniteFloatsAreNull) {
  // Only the bad number turns into null; the finite start beside it is still written as 1.0.
  EXPECT_EQ(records::to_json(SubtitleEntry{"x", 1.0, std::nan("")}),
            R"({"text":"x","start":1.0,"duration":null})");
  // A new record already has the title "Unknown", while its other optional values are empty. The
  // infinite duration is set but written as null, so a reader of the text cannot tell it from an
  // absent one.
  PlaybackUrlInfo info;
  info.duration = INFINITY;
  EXPECT_EQ(records::to_json(info),
            R"({"title":"Unknown","duration":null,"thumbnail":null,"video_url":null,"audio_url":null,"best_url":null,"formats":[]})");
}

// An object needs `url` and `audio_only`, and the other keys may be missing. Unknown keys are
// skipped: `outputPath` is not the key `output_path`, so that row still writes null for it, and
// `AUDIO_ONLY` with the value 1 does no harm. The array form goes by position and needs all six
// places, so five values fail even though the missing last one is optional.
TEST(VideoSiteRecords, DownloadOptionsArgument) {
  struct Case {
    const char* args;
    const char* expected;
  } cases[] = {
      {R"({"options":{"url":"https://v/1","audio_only":false}})",
       R"({"url":"https://v/1","output_path":null,"quality":null,"cookies_file":null,"audio_only":false,"platform":null})"},
      {R"({"options":{"url":"u","outputPath":"/x.mp4","audio_only":true,"quality":"720P","AUDIO_ONLY":1}})",
       R"({"url":"u","output_path":null,"quality":"720P","cookies_file":null,"audio_only":true,"platform":null})"},
      {R"({"options":["u","/o.mp4","1080p","/c.txt",false,"youtube"]})",
       R"({"url":"u","output_path":"/o.mp4","quality":"1080p","cookies_file":"/c.txt","audio_only":false,"platform":"youtube"})"},
      {R"({"options":["u",null,null,null,true,null]})",
       R"({"url":"u","output_path":null,"quality":null,"cookies_file":null,"audio_only":true,"platform":null})"},
      {R"({"options":["u",null,null,null,true]})",
       "error: invalid args `options` for command `ytdlp_download_video`: invalid length 5, "
       "expected struct DownloadOptions with 6 elements"},
      {R"({"options":["u",null,null,null,true,null,0]})",
       "error: invalid args `options` for command `ytdlp_download_video`: invalid length 7, "
       "expected fewer elements in array"},
      {R"({"options":{"url":"u"}})",
       "error: invalid args `options` for command `ytdlp_download_video`: missing field "
       "`audio_only`"},
      {R"({"options":{"audio_only":true}})",
       "error: invalid args `options` for command `ytdlp_download_video`: missing field `url`"},
      {R"({"options":{"url":"u","audio_only":"true"}})",
       "error: invalid args `options` for command `ytdlp_download_video`: invalid type: string "
       "\"true\", expected a boolean"},
      {R"({"options":{"url":null,"audio_only":true}})",
       "error: invalid args `options` for command `ytdlp_download_video`: invalid type: null, "
       "expected a string"},
      {R"({"options":"u"})",
       "error: invalid args `options` for command `ytdlp_download_video`: invalid type: string "
       "\"u\", expected struct DownloadOptions"},
      {R"({"options":5.0})",
       "error: invalid args `options` for command `ytdlp_download_video`: invalid type: floating "
       "point `5.0`, expected struct DownloadOptions"},
  };
  for (const auto& c : cases) {
    // Many rows expect nearly the same message, so the trace shows which arguments were read.
    SCOPED_TRACE(c.args);
    EXPECT_EQ(read_arg<DownloadOptions>("ytdlp_download_video", "options", c.args), c.expected);
  }
  // JSON text can repeat a key; a parsed call cannot. From JSON text a long
  // array fails at the reader's "trailing characters".
  using records_test::text_error;
  // Both values are the same "u", so it is the repetition itself that is refused, not a conflict
  // between values.
  EXPECT_THAT(text_error<DownloadOptions>(R"({"url":"u","url":"u","audio_only":true})"),
              testing::StartsWith("duplicate field `url` at line 1 column "));
  // The first six places already make a complete record; the seventh is what fails.
  EXPECT_THAT(text_error<DownloadOptions>(R"(["u",null,null,null,true,null,0])"),
              testing::StartsWith("trailing characters at line 1 column "));
}

// The rows fix three rules. A video format has a video codec and fits the height limit, whatever
// its audio. An audio-only format has an audio codec and no video codec, and height plays no part.
// A combined format has both codecs and fits the limit. A codec is missing when it is absent or
// exactly "none"; "None" in another case counts as a real codec.
TEST(VideoSiteRecords, FormatFilters) {
  // Sets the codecs and the height that the rows vary, plus a placeholder url; the remaining
  // fields keep their defaults.
  auto make = [](std::optional<std::string> v, std::optional<std::string> a,
                std::optional<std::int32_t> h) {
    VideoFormat f;
    f.url = "u";
    f.vcodec = std::move(v);
    f.acodec = std::move(a);
    f.height = h;
    return f;
  };
  struct Case {
    const char* name;
    VideoFormat format;
    // The limit is inclusive: a height of 720 passes 720 and 721 does not. An unknown height
    // passes even a limit of 0, and negative numbers get no special treatment, so -5 fits -5.
    std::int32_t limit;
    // These are not exclusive classes: a format with both codecs within the limit is `video` and
    // `combined` at once.
    bool video, audio_only, combined;
  } cases[] = {
      {"video only at the limit", make("avc1", "none", 720), 720, true, false, false},
      {"one pixel above the limit", make("avc1", "mp4a", 721), 720, false, false, false},
      {"no height passes any limit", make("vp9", "opus", std::nullopt), 0, true, false, true},
      {"combined", make("avc1", "mp4a", 480), 720, true, false, true},
      {"vcodec none", make("none", "mp4a", std::nullopt), 1080, false, true, false},
      {"vcodec absent", make(std::nullopt, "mp4a", 360), 1080, false, true, false},
      {"codec None counts as present", make("None", "NONE", 100), 1080, true, false, true},
      {"no codecs", make(std::nullopt, std::nullopt, 100), 1080, false, false, false},
      {"acodec none", make("avc1", "none", std::nullopt), 1080, true, false, false},
      {"negative height", make("avc1", "mp4a", -5), -5, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fits_video_format(c.format, c.limit), c.video);
    // Takes no limit, so a height can never rule out an audio-only format.
    EXPECT_EQ(is_audio_only_format(c.format), c.audio_only);
    EXPECT_EQ(fits_combined_format(c.format, c.limit), c.combined);
  }
}

TEST(VideoSiteRecords, SupportedBrowsers) {
  // The check for an installed browser is passed in, so the result does not depend on the machine
  // running the test. It answers yes for one id only, which shows that each row gets its own
  // answer.
  const auto list = supported_browsers([](std::string_view id) { return id == "brave"; });
  // The order of the list is part of the result. It is not alphabetical, and an installed browser
  // does not move up: brave stays third. The adjacent literals join into one string without
  // spaces, as the compact form requires.
  EXPECT_EQ(records::to_json(list),
            R"([{"id":"firefox","installed":false,"reliability":"high"},)"
            R"({"id":"edge","installed":false,"reliability":"low"},)"
            R"({"id":"brave","installed":true,"reliability":"medium"},)"
            R"({"id":"chrome","installed":false,"reliability":"low"},)"
            R"({"id":"chromium","installed":false,"reliability":"low"},)"
            R"({"id":"vivaldi","installed":false,"reliability":"medium"},)"
            R"({"id":"opera","installed":false,"reliability":"medium"},)"
            R"({"id":"safari","installed":false,"reliability":"low"}])");
}

// Follows one platform name through its whole cycle: unwatched, claimed by one of many threads,
// refused to a second start, released, and claimed again.
TEST(VideoSiteRecords, OneLoginWatcherPerPlatform) {
  // A name used only for this test keeps it apart from real platforms, since the watched set is
  // shared by all callers.
  const std::string platform = "records_b_test_platform";
  // Confirms the starting point: a name left over in the set would make every start below fail.
  EXPECT_FALSE(is_login_platform_watched(platform));
  // Many concurrent starts for one platform: exactly one wins.
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Each thread makes a single attempt, so out of 16 calls one may return true and 15 must return
  // false.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      // Testing and adding the name must be one step inside the call. If they were separate, two
      // threads could both find the name free and both win. The counter is atomic because several
      // threads might add to it at once.
      if (watch_login_platform(platform)) started.fetch_add(1);
    });
  // The threads use `started` and `platform` by reference, so they must finish before the count is
  // read and before those locals go away. Destroying a thread that was not joined would also end
  // the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  // The 15 refused calls must not have disturbed the winner's entry.
  EXPECT_TRUE(is_login_platform_watched(platform));
  EXPECT_FALSE(watch_login_platform(platform));        // duplicate start
  EXPECT_TRUE(watch_login_platform(platform + "-2"));  // other platforms are independent
  // One release is enough after one successful and many refused starts: the set records that a
  // name is present, not how often it was asked for.
  unwatch_login_platform(platform);
  EXPECT_FALSE(is_login_platform_watched(platform));
  EXPECT_TRUE(watch_login_platform(platform));  // a new watcher may start after the end
  // Both names are removed, so running the test again in the same process finds the set as it was
  // at the start.
  unwatch_login_platform(platform);
  unwatch_login_platform(platform + "-2");
}

}  // namespace

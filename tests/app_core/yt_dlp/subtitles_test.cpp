// Subtitles: SRT and WebVTT reading on real-world shapes, the track listing
// and choice, the files kept for reuse, the error reading, and the download
// with Debian's yt-dlp fetching <track> subtitles from a page on 127.0.0.1.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "app_core/yt_dlp/subtitles.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "fixture.h"
#include "support/shared_folder.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/small_tmpfs.h"
#include "support/static_http_server.h"
#include "support/track_subtitle_page.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The list is flattened to one string so that a single EXPECT_EQ checks texts, starts, durations,
// order and count together. Whole seconds print without decimals, so a cue "A" from 1 s to 2 s
// reads "[A|1|1]" and an empty list reads "".
std::string entries_text(const std::vector<SubtitleEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += fmt::format("[{}|{}|{}]", e.text, e.start, e.duration);
  return out;
}

// A stand-in body: `listing` for "--list-subs"; otherwise the file yt-dlp
// would write for the requested language, one cue "from <language>".
std::string lists_and_writes(const std::string& listing) {
  // The listing is pasted between single quotes in the shell text, so it must hold no single quote
  // itself; printf gets it as an argument to %s, which keeps percent signs as they are. The second
  // loop remembers the previous argument to pick up the values after -o and --sub-lang. With -o
  // /c/K and --sub-lang en the file written is /c/K.en.srt, holding one cue from 1 s to 2 s.
  return "for a in \"$@\"; do [ \"$a\" = --list-subs ] && { printf '%s\\n' '" + listing + "'; exit 0; }; done\n"
         "out=''; lang=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; "
         "[ \"$prev\" = --sub-lang ] && lang=\"$a\"; prev=\"$a\"; done\n"
         "printf '1\\n00:00:01,000 --> 00:00:02,000\\nfrom %s\\n' \"$lang\" > \"$out.$lang.srt\"\n";
}

}  // namespace

// The SRT reader returns a plain list and no error: a cue it cannot use is left out and reading
// goes on with the next one. The table pins which shapes count as usable.
TEST(Srt, RealWorldShapes) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Expected strings are text|start|duration in seconds, with the lines of a cue joined by a
  // blank. Some need working out: 123 hours is 123 * 3600 = 442800, and an end at 4 s after a
  // start at 5 s gives -1 rather than a dropped cue. In "a < b and c > d" the stretch from "<" to
  // ">" goes as if it were a tag, which leaves the two blanks around it. In the bad timing case
  // both the letters in the seconds and the second arrow cost a cue, so C alone remains.
  const Case cases[] = {
      {"plain with tags", "1\n00:00:01,000 --> 00:00:02,500\n<i>Hello</i>\nworld\n\n", "[Hello world|1|1.5]"},
      {"CRLF line ends", "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n",
       "[A|1|1][B|3|1]"},
      {"CR line ends", "1\r00:00:01,000 --> 00:00:02,000\rA\r\r2\r00:00:03,000 --> 00:00:04,000\rB\r", "[A|1|1][B|3|1]"},
      {"byte-order mark", "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\nA\n", "[A|1|1]"},
      {"byte-order mark before a timing line", "\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\nA\n", "[A|1|1]"},
      {"missing cue numbers", "00:00:01,000 --> 00:00:02,000\nA\n\n00:00:03,000 --> 00:00:04,000\nB\n",
       "[A|1|1][B|3|1]"},
      {"overlapping cues stay", "1\n00:00:01,000 --> 00:00:05,000\nA\n\n2\n00:00:02,000 --> 00:00:03,000\nB\n",
       "[A|1|4][B|2|1]"},
      {"odd spacing around the arrow", "1\n00:00:01,000-->00:00:02,000\nA\n\n2\n00:00:03,000   -->\t00:00:04,000 X1:10\nB\n",
       "[A|1|1][B|3|1]"},
      {"full stop before milliseconds", "1\n00:00:01.250 --> 00:00:02.000\nA\n", "[A|1.25|0.75]"},
      {"hours over 99", "1\n123:00:00,000 --> 123:00:01,000\nA\n", "[A|442800|1]"},
      {"empty cue is skipped", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n", "[B|3|1]"},
      {"a cue of tags only is skipped", "1\n00:00:01,000 --> 00:00:02,000\n<b></b> <i> </i>\n", ""},
      {"blank-only separator line", "1\n00:00:01,000 --> 00:00:02,000\nA\n   \n2\n00:00:03,000 --> 00:00:04,000\nB\n",
       "[A|1|1][B|3|1]"},
      {"bad timing skips one cue", "1\n00:00:aa,000 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000 --> 5\nB\n\n"
                                   "3\n00:00:05,000 --> 00:00:06,000\nC\n",
       "[C|5|1]"},
      {"angle brackets that are not tags", "1\n00:00:01,000 --> 00:00:02,000\na < b and c > d\n", "[a  d|1|1]"},
      {"end before start keeps a negative duration", "1\n00:00:05,000 --> 00:00:04,000\nA\n", "[A|5|-1]"},
      {"number and timing only", "1\n00:00:01,000 --> 00:00:02,000\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(entries_text(parse_srt(c.text)), c.expected) << c.name;
}

// Two loads on the readers: a very long regular file, where the count and the last cue are
// checked, and random bytes, where coming back without a crash or an exception is the whole check.
TEST(Srt, HundredThousandCuesAndGarbage) {
  std::string big;
  for (int i = 0; i < 100000; ++i) {
    const int s = i % 3600;
    big += fmt::format("{}\n{:02}:{:02}:{:02},000 --> {:02}:{:02}:{:02},500\nline {}\n\n", i + 1, i / 36000,
                       (s / 60), s % 60, i / 36000, (s / 60), s % 60, i);
  }
  auto entries = parse_srt(big);
  ASSERT_EQ(entries.size(), 100000u);
  EXPECT_EQ(entries.back().text, "line 99999");

  // A fixed seed gives the same bytes on each run, so a failure here can be repeated.
  std::mt19937 gen(7);
  std::string garbage(1 << 16, '\0');
  for (int round = 0; round < 20; ++round) {
    // The cast keeps the low eight bits of the generator's number, so the 64 KiB hold NUL bytes,
    // stray line ends and invalid UTF-8. The same bytes then go through the SRT reader and, by way
    // of the ".vtt" name, the WebVTT reader.
    for (auto& ch : garbage) ch = static_cast<char>(gen());
    (void)parse_srt(garbage);
    (void)parse_subtitle_file(garbage, "x.vtt");
  }
}

// These are the stricter time readers, which report a reason instead of skipping. Unlike parse_srt
// they refuse a comma before the milliseconds.
TEST(Srt, TimesAndRanges) {
  struct Case {
    std::string text;
    std::string expected;  // seconds, or the error
  };
  // Two fields are minutes and seconds, three are hours, minutes and seconds; one or four are a
  // format error. Fields are not held below 60: 00:75:00 is 75 * 60 = 4500. Signs and exponents
  // pass as well, so "+1:-1.5e1" is 60 - 15 = 45. A blank inside a field is an error that names
  // the field.
  const Case cases[] = {
      {"00:00:01.500", "1.5"},      {"01:02:03.25", "3723.25"}, {"02:03.5", "123.5"},
      {"1:2:3", "3723"},            {"00:75:00", "4500"},       {"12", "Invalid time format"},
      {"01:02:03:04", "Invalid time format"}, {"a:b", "Invalid minutes"}, {"x:00:00", "Invalid hours"},
      {"00:00:01,500", "Invalid seconds"},    {"00: 00:01", "Invalid minutes"}, {"", "Invalid time format"},
      {"+1:-1.5e1", "45"},          {"00:00:.5", "0.5"},        {"00:00:5.", "5"},
  };
  for (const auto& c : cases) {
    auto t = parse_subtitle_time(c.text);
    // Value and error share one expected column: a time is printed as a number, a failure as its
    // message.
    EXPECT_EQ(t ? fmt::format("{}", *t) : t.error(), c.expected) << c.text;
  }
  // No blanks are needed around the arrow, and what follows the end time, such as cue settings, is
  // ignored.
  EXPECT_EQ(parse_timestamp_range("00:01.000-->00:04.000").value(), std::make_pair(1.0, 4.0));
  EXPECT_EQ(parse_timestamp_range("00:01.000 --> 00:04.000 line:0 align:start").value(), std::make_pair(1.0, 4.0));
  // With the arrow present but no end time the message comes from the time reader; the last check
  // below, where the arrow itself is missing, gets a message about the whole line.
  EXPECT_EQ(parse_timestamp_range("00:01.000 --> ").error(), "Invalid time format");
  // A no-break space ends the end time like a blank.
  EXPECT_EQ(parse_timestamp_range("00:01.000 --> 00:04.000\u00a0line:0").value(), std::make_pair(1.0, 4.0));
  EXPECT_EQ(parse_timestamp_range("00:01.000 - 00:04.000").error(), "Invalid timestamp format");
}

// The ending of the path picks the reader, and the two differ in strictness: a bad time fails a
// whole ".vtt" file, whereas the ".srt" reader drops the cue.
TEST(Srt, FilesByTheirEnding) {
  // The sample packs several WebVTT shapes together: header lines, a NOTE block, a cue name,
  // settings after the end time, class and inline time tags, and a second timing line that follows
  // text with no empty line between. That timing line must close the first cue, and its own cue
  // holds tags alone, so it is dropped.
  const std::string vtt =
      "WEBVTT\nKind: captions\n\nNOTE hi\n\ncue-1\n00:01.000 --> 00:04.000 line:0\n<c.yellow>Hi</c> <00:02.000>there\n"
      "second\n00:05.000 --> 00:06.000\n<b></b>\n\n00:07.000 --> 00:08.000\nlast\n";
  EXPECT_EQ(entries_text(parse_subtitle_file(vtt, "/x/a.vtt").value()), "[Hi there second|1|3][last|7|1]");
  // The comma that SRT files use is not accepted here, and the error of the seconds field reaches
  // the caller unchanged.
  EXPECT_EQ(parse_subtitle_file("WEBVTT\n\n00:01,000 --> 00:02.000\nx\n", "a.vtt").error(), "Invalid seconds");
  // A text line with an arrow in it is taken for a timing line, and "a" has no colon, so the whole
  // file fails.
  EXPECT_EQ(parse_subtitle_file("WEBVTT\n\n00:01.000 --> 00:02.000\na --> b\n", "a.vtt").error(),
            "Invalid time format");
  // The match on the ending minds case, so ".SRT" is unsupported, and the message repeats the path
  // as given.
  EXPECT_EQ(parse_subtitle_file("", "a.SRT").error(), "Unsupported subtitle format: a.SRT");
  EXPECT_EQ(parse_subtitle_file("", "a").error(), "Unsupported subtitle format: a");
  // An empty file with a known ending is a success with no entries, not an error.
  EXPECT_TRUE(parse_subtitle_file("", "a.srt").value().empty());
  // WebVTT in a ".srt" file is read by the SRT rules.
  EXPECT_EQ(entries_text(parse_subtitle_file("WEBVTT\n\n00:01.000 --> 00:02.000\nx\n", "a.srt").value()), "[x|1|1]");
}

TEST(Tracks, ListingTables) {
  // One listing covers the row rules. A row counts once both a section heading and a "Language"
  // header have been seen, and an empty line does not end the table. Rows without vtt or srt among
  // their formats are dropped (de), with the format name matched in either case (fr). An "ai-"
  // code goes to the automatic list even in the manual section (ai-en). The name may be missing
  // when the header has no such column (ko, xx), and a code that starts with a dash is dropped.
  const std::string listing =
      "[youtube] abc: Downloading webpage\n"
      "en   English   vtt\n"  // before any heading: ignored
      "[info] Available automatic captions for abc:\n"
      "Language Name                     Formats\n"
      "ai-zh    Chinese (AI)             vtt, srt\n"
      "de       German                   srv1, srv2, srv3\n"
      "fr       French                   SRT, json3\n"
      "WARNING: something\n"
      "-------- ---- ----\n"
      "[info] Available subtitles for abc:\n"
      "en-orig  English (Original)       vtt, ttml\n"  // before the table header: ignored
      "Language Name                     Formats\n"
      "zh-Hans  Chinese (Simplified)     vtt, srt, ttml\n"
      "ai-en    English (AI)             vtt\n"
      "ja                                vtt\n"  // name missing: formats land in the name
      "\n"
      "en       English                  vtt, srt\n"
      "[info] Available subtitles for other:\n"
      "Language Formats\n"
      "ko       vtt, srt\n"
      "xx       unknown-column extra vtt\n"
      "--exec   vtt\n";
  // The manual tracks come first in the pair, the automatic ones second; swapping them would still
  // compile, as both have the same type.
  auto [manual, automatic] = parse_list_subs_output(listing);
  // The m or a printed for a track is its own flag, so the checks show that the flag agrees with
  // the list the track was put in.
  auto show = [](const std::vector<SubtitleTrack>& ts) {
    std::string s;
    for (const auto& t : ts) s += t.code + "|" + t.name + "|" + (t.manual ? "m" : "a") + ";";
    return s;
  };
  EXPECT_EQ(show(manual), "zh-Hans|Chinese (Simplified)|m;en|English|m;ko||m;xx||m;");
  EXPECT_EQ(show(automatic), "ai-zh|Chinese (AI)|a;fr|French|a;ai-en|English (AI)|a;");
  // A carriage return inside a line ends no line: the bracketed progress
  // line stays one skipped line, and a row after it is not read.
  auto [cr_manual, cr_automatic] = parse_list_subs_output(
      "[info] Available subtitles for x:\r\nLanguage Name Formats\r\n[download]  50%\rde  German  vtt\r\n"
      "en  English  vtt\r\n");
  // The "de" row shares its line with the progress text, as only a newline ends a line, so "en" is
  // the first row read.
  EXPECT_EQ(show(cr_manual), "en|English|m;");
  EXPECT_TRUE(cr_automatic.empty());
  auto [none1, none2] = parse_list_subs_output("");
  EXPECT_TRUE(none1.empty() && none2.empty());
}

// The cases fix the order of choice: an original ("-orig") in one of the preferred languages, then
// a track in a preferred language, then an original in another language, then the first manual
// track, then the first automatic one. With nothing listed there is no choice.
TEST(Tracks, ChoiceByPreferredLanguages) {
  auto t = [](std::string code, std::string name, bool manual) { return SubtitleTrack{code, name, manual}; };
  struct Case {
    std::string name;
    std::vector<SubtitleTrack> manual, automatic;
    std::vector<std::string> languages;
    std::optional<std::string> code;
  };
  const std::vector<std::string> zh_en{"zh", "en"};
  // A wanted language can fit by code without regard to case, by the code after "ai-", or by the
  // track's name, which is how "zh-TW" finds "cmn" named Chinese (Traditional). A shared start is
  // not enough: "zh" does not fit "zho". The "-orig" mark does mind case, so with no match for
  // "fr" the later "de-orig" wins over "en-ORIG".
  const Case cases[] = {
      {"an original in a later language beats a translation",
       {t("zh-Hans", "Chinese (Simplified)", true), t("en-orig", "English (Original)", true)}, {}, zh_en, "en-orig"},
      {"first preferred language by code", {t("zh-Hans", "", true), t("en", "", true)}, {}, zh_en, "zh-Hans"},
      {"automatic in a preferred language beats manual in another", {t("de", "", true)}, {t("en", "", false)}, zh_en,
       "en"},
      {"no match: an automatic original", {t("de", "", true)}, {t("ja-orig", "", false)}, zh_en, "ja-orig"},
      {"no match: the first manual", {t("de", "", true)}, {t("fr", "", false)}, zh_en, "de"},
      {"no match, automatic only", {}, {t("de", "", false), t("fr", "", false)}, zh_en, "de"},
      {"nothing listed", {}, {}, zh_en, std::nullopt},
      {"case of the wanted code does not matter", {t("ZH-HANS", "", true)}, {}, {"zh-hans"}, "ZH-HANS"},
      {"ai- codes fit their language", {}, {t("ai-zh", "", false)}, zh_en, "ai-zh"},
      {"by name", {t("cmn", "Chinese (Traditional)", true)}, {}, {"zh-TW"}, "cmn"},
      {"a three-letter code sharing letters does not fit", {t("zho", "", true), t("zh", "", true)}, {}, {"zh"}, "zh"},
      {"capital -ORIG is no original", {t("en-ORIG", "", true), t("de-orig", "", true)}, {}, {"fr"}, "de-orig"},
      {"an empty language fits nothing", {t("en", "", true)}, {}, {""}, "en"},
  };
  for (const auto& c : cases) {
    auto chosen = select_subtitle_track(c.manual, c.automatic, c.languages);
    // The code alone is compared, with an empty optional standing for no choice, so a case can
    // expect either.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->code) : std::nullopt, c.code) << c.name;
  }
  EXPECT_EQ(preferred_languages(std::nullopt), (std::vector<std::string>{"zh", "zh-Hans", "zh-CN", "zh-TW", "en"}));
  // Blanks around the entries are trimmed, but an empty entry stays in the list. That does no harm
  // to the choice, since an empty language fits no track, as the last case above shows.
  EXPECT_EQ(preferred_languages(" en , ,ja"), (std::vector<std::string>{"en", "", "ja"}));
  EXPECT_EQ(preferred_languages(""), (std::vector<std::string>{""}));
}

TEST(Tracks, FileNamesAndErrorReading) {
  // The video id with its dot comes off the front and ".srt" off the end, repeatedly if it is
  // doubled. The ending minds case, so "en.SRT" stays whole, and a name of another video loses its
  // ending but keeps its front.
  const std::pair<std::string, std::string> names[] = {
      {"k3J9xQ2mP0a.zh-Hans.srt", "zh-Hans"}, {"k3J9xQ2mP0a.ai-zh.srt", "ai-zh"},
      {"k3J9xQ2mP0a.en.srt.srt", "en"},       {"other.en.srt", "other.en"},
      {"k3J9xQ2mP0a.en.SRT", "en.SRT"},
  };
  for (const auto& [file, lang] : names) EXPECT_EQ(language_from_file_name(file, "k3J9xQ2mP0a"), lang) << file;

  // The flag changes just the site named in the sign-in message; the reading of the output is the
  // same for both sites.
  struct Case {
    std::string output;
    bool bilibili;
    std::string message;
  };
  // Two answers are possible here: sign-in needed, or the video has no subtitles. Only an error
  // line can ask for a sign-in, so "members-only" in a warning does not count. Blanks before ERROR
  // and a carriage return at the end are tolerated and the colon may be missing, but "error:" in
  // small letters and "Members-only" with a capital are not recognised.
  const Case cases[] = {
      {"ERROR: [youtube] x: Sign in to confirm your age", false, "需要登录才能获取字幕，请在设置中授权 YouTube"},
      {"ERROR: [youtube] x: Sign in to confirm your age", true, "需要登录才能获取字幕，请在设置中授权 B站"},
      {"WARNING: members-only\nERROR: nothing here", false, "该视频没有可用的字幕"},
      {"ERROR: Members-only", false, "该视频没有可用的字幕"},
      {"   ERROR: Private video\r\n", false, "需要登录才能获取字幕，请在设置中授权 YouTube"},
      {"ERROR Private video", false, "需要登录才能获取字幕，请在设置中授权 YouTube"},
      {"error: Private video", false, "该视频没有可用的字幕"},
      {"", false, "该视频没有可用的字幕"},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle_error_message(c.output, c.bilibili).message, c.message) << c.output;
}

TEST(Tracks, FilesKeptForReuseAreOfTheVideoAndTheLanguage) {
  TempDir dir;
  const auto folder = dir / "subtitles";
  const auto cookie = dir / "cookies.txt";
  // Written before the sign-in was saved: stale, whatever time it carries.
  write_file(folder / "K.de.srt", "old");
  // An hour ahead makes the file look newer than the cookie file by its modification time, so a
  // check by that time alone would wrongly keep it.
  fs::last_write_time(folder / "K.de.srt", fs::file_time_type::clock::now() + 1h);
  // The pauses set the real moments of writing apart, because file clocks can tick too coarsely to
  // order writes that follow at once.
  std::this_thread::sleep_for(30ms);
  write_file(cookie, "# cookies");
  std::this_thread::sleep_for(30ms);
  // Near misses for video K in English: another language, another format, a longer id, a
  // small-letter id and a capital ending.
  for (const char* name : {"K.en.srt", "K.zh.srt", "K.zh.vtt", "KX.en.srt", "k.en.srt", "K.en.SRT"})
    write_file(folder / name, "x");
  // Written after it, though stamped with a server's time years back (yt-dlp
  // gives a file the "Last-Modified" of its answer): fresh.
  fs::last_write_time(folder / "K.en.srt", fs::file_time_type::clock::now() - 24h * 365 * 5);
  // The call does two jobs: it removes stale files of this video and returns the one that can be
  // reused for the language asked for.
  EXPECT_EQ(clean_stale_subtitles(folder, "K", "en", cookie), folder / "K.en.srt");
  EXPECT_FALSE(fs::exists(folder / "K.de.srt"));  // written before the cookie file
  // The WebVTT file goes although it was written after the sign-in, while the SRT of the same
  // language stays.
  EXPECT_FALSE(fs::exists(folder / "K.zh.vtt"));
  // Files whose id merely resembles K must survive the cleaning, as they may belong to another
  // video.
  for (const char* name : {"K.en.srt", "K.zh.srt", "KX.en.srt", "k.en.srt", "K.en.SRT"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  // Another language is not reused.
  EXPECT_EQ(clean_stale_subtitles(folder, "K", "fr", std::nullopt), std::nullopt);
  // A folder that does not exist yet means nothing to reuse, not a failure.
  EXPECT_EQ(clean_stale_subtitles(dir / "missing", "K", "en", std::nullopt), std::nullopt);
}

// A kept listing depends on the sign-in it was fetched with, so a cookie file that appears or
// changes makes it unusable.
TEST(Tracks, ListingCacheFollowsTheCookieFileAndStaysBounded) {
  TempDir dir;
  const auto cookie = dir / "c.txt";
  list_subs_cache_put("https://e/1", std::nullopt, "listing one");
  EXPECT_EQ(list_subs_cache_get("https://e/1", std::nullopt), "listing one");
  write_file(cookie, "a");
  EXPECT_EQ(list_subs_cache_get("https://e/1", cookie), std::nullopt);  // a cookie file appeared
  list_subs_cache_put("https://e/2", cookie, "listing two");
  EXPECT_EQ(list_subs_cache_get("https://e/2", cookie), "listing two");
  // Setting the time forward stands for a rewrite and needs no pause to become visible.
  fs::last_write_time(cookie, fs::file_time_type::clock::now() + 5s);  // rewritten
  EXPECT_EQ(list_subs_cache_get("https://e/2", cookie), std::nullopt);
  // Fifty more than the capacity are put in under different links, so the cache has to drop some
  // of them.
  for (std::size_t i = 0; i < kListSubsCacheCapacity + 50; ++i)
    list_subs_cache_put("https://e/many/" + std::to_string(i), std::nullopt, "x");
  // The check is an upper bound and not an equality, which leaves open how many entries are
  // dropped at a time.
  EXPECT_LE(list_subs_cache_size(), kListSubsCacheCapacity);
}

namespace {

// The members are destroyed in reverse order, so dir_ and log_, which the callbacks in ctx_ use,
// must be declared before it to outlive it.
class SubtitleDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = test_context(dir_ / "data");
    ctx_.emit = log_.sink();
    // The cache root sits beside the data folder and is worked out at the time of the call; a test
    // can put another function here before it starts a download.
    ctx_.cache_root = [this]() -> runtime::Result<fs::path> { return dir_ / "cache"; };
    write_script(dir_ / "data" / "libs" / "deno", "echo deno 1\n");
  }
  // No download may leave a child process behind. The check waits for that, as a process can take
  // a moment to disappear after the call has returned.
  void TearDown() override { EXPECT_TRUE(eventually([] { return child_pids().empty(); })); }
  TempDir dir_;
  EventLog log_;
  YtdlpContext ctx_;
};

}  // namespace

TEST_F(SubtitleDownload, RealYtdlpFetchesTrackSubtitlesFromAPage) {
  test_support::StaticHttpServer server;
  test_support::serve_track_subtitle_page(server);
  server.start();
  install_real_ytdlp(dir_ / "data");

  auto r = ytdlp_download_subtitles(ctx_, server.url("/page.html"), std::string("en"));
  // Failure has two levels: the outer result fails when the call is refused, while a download that
  // did not work is an answer with success false and a message in error.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success) << r->error.value_or("");
  EXPECT_EQ(r->language, "en");
  ASSERT_TRUE(r->subtitles);
  // Tags are gone and times are in seconds: the second cue runs from 1 to 2.5, hence a duration of
  // 1.5.
  EXPECT_EQ(entries_text(*r->subtitles), "[Hello there|0|1][second|1|1.5]");
  EXPECT_EQ(fs::path(*r->file_path).parent_path(), dir_ / "cache" / "subtitles");
  // The list is compared whole, so an extra, missing or reordered status fails the test. The two
  // blanks in the second one surround an empty track name.
  EXPECT_EQ(log_.statuses(kSubtitleProgressEvent),
            (std::vector<std::string>{"listing: 正在获取可用字幕列表...", "downloading: 正在下载字幕:  (手动)",
                                      "completed: 字幕下载完成，共 2 条"}));

  // The default languages prefer Chinese.
  auto zh = ytdlp_download_subtitles(ctx_, server.url("/page.html"), std::nullopt);
  ASSERT_TRUE(zh && zh->success) << (zh ? zh->error.value_or("") : zh.error());
  EXPECT_EQ(zh->language, "zh-Hans");
}

// Real servers stamp their answers with "Last-Modified", and yt-dlp gives
// the subtitle file it writes that time: the file is still the one this run
// wrote, and the next call reuses it rather than throw it away as older than
// the saved sign-in. A file of an earlier run with the same name, written
// before the sign-in was saved, is not taken for it.
TEST_F(SubtitleDownload, FilesStampedWithTheServersTimeAreFoundAndReused) {
  const std::string page =
      "<!DOCTYPE html><html><head><title>Clip page</title></head><body><video controls src=\"/v.mp4\">"
      "<track kind=\"subtitles\" src=\"/en.vtt\" srclang=\"en\" label=\"English\"></video></body></html>";
  const std::string vtt = "WEBVTT\n\n00:00.000 --> 00:01.000\nHello <b>there</b>\n\n00:01.000 --> 00:02.500\nsecond\n";
  // The handler holds the page and the track by reference, so both are declared before the server
  // and outlive it. It answers on any path that ends in ".html", which lets the link below carry a
  // site name and a video id.
  test_support::HttpServer server([&](const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    // The old date ends up on the file yt-dlp writes, and the cookie gives yt-dlp something to
    // save, which must not reach the user's cookie file.
    test_support::HeaderList headers = {{"Last-Modified", "Wed, 01 Jan 2020 00:00:00 GMT"},
                                        {"Set-Cookie", "visit=1; Path=/; HttpOnly"}};
    // The length is checked first because size() - 5 would wrap round for a shorter path and make
    // substr throw.
    const bool is_page = req.path.size() > 5 && req.path.substr(req.path.size() - 5) == ".html";
    headers.emplace_back("Content-Type", is_page ? "text/html" : req.path == "/en.vtt" ? "text/vtt" : "video/mp4");
    conn.respond(200, is_page ? page : req.path == "/en.vtt" ? vtt : std::string("not really a video"), headers);
  });
  // Counting the requests for the track tells a real fetch from a reuse.
  auto vtt_requests = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == "/en.vtt";
    return n;
  };
  install_real_ytdlp(dir_ / "data");
  const std::string url = server.url("/bilibili.com/BVsubs00001/page.html");
  // The file names and the choice of bilibili.txt below rest on this id being found in a link to
  // the local server, so the test stops here if it is not.
  ASSERT_EQ(extract_video_id(url), "BVsubs00001");
  const fs::path folder = dir_ / "cache" / "subtitles";
  // The planted file has the exact name the download will use, with another text, so the entries
  // show which of the two was read.
  write_file(folder / "BVsubs00001.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nfrom an earlier run\n");
  std::this_thread::sleep_for(30ms);
  const fs::path cookie = dir_ / "data" / "cookies" / "bilibili.txt";
  write_file(cookie, "# Netscape HTTP Cookie File\n.bilibili.com\tTRUE\t/\tFALSE\t0\tSESSDATA\tx\n");
  // Text and time are kept to show later that the sign-in file was left alone.
  const std::string cookie_text = read_file(cookie);
  const auto cookie_time = fs::last_write_time(cookie);

  auto r = ytdlp_download_subtitles(ctx_, url, std::string("en"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success) << r->error.value_or("");
  // The planted cue would have read "from an earlier run" here.
  EXPECT_EQ(entries_text(*r->subtitles), "[Hello there|0|1][second|1|1.5]");
  EXPECT_EQ(r->file_path, (folder / "BVsubs00001.en.srt").string());
  // yt-dlp did stamp the file with the server's time.
  EXPECT_LT(fs::last_write_time(*r->file_path), fs::file_time_type::clock::now() - 24h * 365);
  // The server sent a cookie, yet the saved sign-in has the same text and the same time as before.
  EXPECT_EQ(read_file(cookie), cookie_text);
  EXPECT_EQ(fs::last_write_time(cookie), cookie_time);
  EXPECT_EQ(vtt_requests(), 1);

  auto again = ytdlp_download_subtitles(ctx_, url, std::string("en"));
  ASSERT_TRUE(again && again->success) << (again ? again->error.value_or("") : again.error());
  EXPECT_EQ(entries_text(*again->subtitles), "[Hello there|0|1][second|1|1.5]");
  EXPECT_EQ(log_.statuses(kSubtitleProgressEvent).back(), "completed: 使用本地缓存字幕（2 条）");
  // The count is still one, so the second answer came from disk although the file looks years
  // older than the cookie file.
  EXPECT_EQ(vtt_requests(), 1);
}

TEST_F(SubtitleDownload, SiteListingsAndReuseWithAStandIn) {
  // A YouTube-shaped listing with "-orig" and "ai-" tracks; the fetch writes
  // the file yt-dlp would write for the requested language.
  const std::string listing =
      "[info] Available automatic captions for abcdefghijk:\n"
      "Language Name                 Formats\n"
      "ai-zh    Chinese (AI)         vtt, srt\n"
      "[info] Available subtitles for abcdefghijk:\n"
      "Language Name                 Formats\n"
      "en-orig  English (Original)   vtt, srt\n";
  StandIn s(dir_ / "data", dir_ / "state", lists_and_writes(listing));
  // A page 2 file of the same video must never be taken for page 1's.
  write_file(dir_ / "cache" / "subtitles" / "BV1xx411c7mD_p2.en-orig.srt", "1\n00:00:01,000 --> 00:00:02,000\np2\n");
  const std::string url = "https://www.youtube.com/watch?v=abcdefghijk";
  auto first = ytdlp_download_subtitles(ctx_, url, std::string("zh,en"));
  ASSERT_TRUE(first && first->success) << (first ? first->error.value_or("") : first.error());
  EXPECT_EQ(first->language, "en-orig");  // an original beats a Chinese AI track
  EXPECT_EQ(entries_text(*first->subtitles), "[from en-orig|1|1]");
  // The first run is the listing, so the second is the fetch.
  auto download_args = s.args(2);
  EXPECT_NE(std::find(download_args.begin(), download_args.end(), "--write-subs"), download_args.end());
  // The link is the last argument and "--" stands right before it, so a link that starts with a
  // dash could not be read as an option.
  EXPECT_EQ(download_args[download_args.size() - 2], "--");

  // Within a minute the listing and the file are reused: no yt-dlp run.
  auto again = ytdlp_download_subtitles(ctx_, url, std::string("zh,en"));
  ASSERT_TRUE(again && again->success);
  // Still the two runs of the first call.
  EXPECT_EQ(s.runs(), 2);
  EXPECT_EQ(log_.statuses(kSubtitleProgressEvent).back(), "completed: 使用本地缓存字幕（1 条）");

  // Chinese alone: the AI track is fetched, asking for both kinds; the
  // English file on disk is not taken for it.
  auto ai = ytdlp_download_subtitles(ctx_, url, std::string("zh"));
  ASSERT_TRUE(ai && ai->success);
  // One run more and not two: the kept listing serves this call, and just the fetch is new.
  EXPECT_EQ(s.runs(), 3);
  EXPECT_EQ(ai->language, "ai-zh");
  auto ai_args = s.args(3);
  EXPECT_NE(std::find(ai_args.begin(), ai_args.end(), "--write-auto-subs"), ai_args.end());
  EXPECT_NE(std::find(ai_args.begin(), ai_args.end(), "--write-subs"), ai_args.end());
  // The first page adds nothing to the file name, so this download must end up beside the planted
  // "_p2" file and not use it.
  auto bili = "https://www.bilibili.com/video/BV1xx411c7mD?p=1";
  auto b = ytdlp_download_subtitles(ctx_, bili, std::string("en"));
  ASSERT_TRUE(b && b->success);
  EXPECT_EQ(fs::path(*b->file_path).filename(), "BV1xx411c7mD.en-orig.srt");
}

// A cache root the user chose in a shared folder, where another user made
// "subtitles" first and put a file of theirs under the name the link's
// track gets: theirs is never answered; the user's goes beside it.
TEST_F(SubtitleDownload, AnotherUsersSubtitleInASharedCacheIsNeverReused) {
  // Acting as another user is not possible on each system, so the test is skipped with the reason
  // where it is not.
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string listing =
      "[info] Available subtitles for abcdefghijk:\n"
      "Language Name                 Formats\n"
      "en-orig  English (Original)   vtt, srt\n";
  StandIn s(dir_ / "data", dir_ / "state", lists_and_writes(listing));
  const fs::path theirs = dir_ / "theirs.srt";
  write_file(theirs, "1\n00:00:01,000 --> 00:00:02,000\nfrom them\n");
  for (const auto& c : test_support::kSharedCases) {
    SCOPED_TRACE(c.name());
    test_support::SharedFolder shared(c);
    // The function refers to the folder of this round, so it is replaced in the next round before
    // a download uses it.
    ctx_.cache_root = [&]() -> runtime::Result<fs::path> { return shared.path(); };
    const fs::path planted = shared / "subtitles" / "abcdefghijk.en-orig.srt";
    ASSERT_TRUE(shared.other_user_plants(theirs, planted));
    auto got = ytdlp_download_subtitles(ctx_, "https://www.youtube.com/watch?v=abcdefghijk", std::string("en"));
    ASSERT_TRUE(got && got->success) << (got ? got->error.value_or("") : got.error());
    EXPECT_EQ(entries_text(*got->subtitles), "[from en-orig|1|1]");
    // The user's files go to a folder with ".2" added, since the plain name is held by the other
    // user.
    EXPECT_EQ(fs::path(*got->file_path), shared / "subtitles.2" / "abcdefghijk.en-orig.srt");
    // Their file must also stay as it was, neither overwritten nor removed.
    EXPECT_EQ(read_file(planted), read_file(theirs));
  }
}

TEST_F(SubtitleDownload, FailuresNameTheSiteAndTheReason) {
  struct Case {
    std::string url;
    std::string body;
    std::string error;
  };
  const std::string listing = "[info] Available subtitles for x:\nLanguage Formats\nen vtt\n";
  // The script answers a listing request and exits; another call falls through to the fetch part.
  // This lets a case fail in the second step, after a listing that worked.
  auto with_listing = [&](const std::string& fetch) {
    return "for a in \"$@\"; do [ \"$a\" = --list-subs ] && { printf '%s' '" + listing + "'; exit 0; }; done\n" + fetch;
  };
  // The links carry different ids, so a listing kept from one case cannot serve the next. The
  // first case fails while listing, the others while fetching, where the sign-in and rate messages
  // gain a hint about authorising the site. "fragment 14290 failed" contains 429 but is no rate
  // limit, so its text is passed on. With no output the exit code is named, and a clean exit
  // without a file is a failure too.
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=aaaaaaaaaaa", "echo 'ERROR: [youtube] x: Sign in to confirm your age' >&2; exit 1",
       "需要登录才能获取字幕，请在设置中授权 YouTube"},
      {"https://www.bilibili.com/video/BV1yy411c7mD", with_listing("echo 'ERROR: 需要登录' >&2; exit 1"),
       "需要登录才能获取字幕，请在设置中授权 B站（建议在设置中授权 B站 账号）"},
      {"https://www.youtube.com/watch?v=bbbbbbbbbbb", with_listing("echo 'ERROR: HTTP Error 429: Too Many Requests' >&2; exit 1"),
       "请求过于频繁，请授权登录 YouTube 后重试（建议在设置中授权 YouTube 账号）"},
      {"https://www.youtube.com/watch?v=ccccccccccc", with_listing("echo 'fragment 14290 failed' >&2; exit 1"),
       "字幕下载失败: fragment 14290 failed"},
      {"https://www.youtube.com/watch?v=ccccccccccd", with_listing("exit 3"), "字幕下载失败: ended with exit code 3"},
      {"https://www.youtube.com/watch?v=ddddddddddd", with_listing("exit 0"), "未找到字幕文件"},
      {"https://www.youtube.com/watch?v=eeeeeeeeeee", with_listing("echo 'WARNING: video has no subtitles' >&2; exit 0"),
       "该视频没有可用的字幕"},
  };
  int n = 0;
  for (const auto& c : cases) {
    StandIn s(dir_ / "data", dir_ / ("state" + std::to_string(++n)), c.body);
    auto r = ytdlp_download_subtitles(ctx_, c.url, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, c.error) << c.body;
  }
  // A link that starts with a dash is refused by the outer result, before there is an answer with
  // a success flag.
  EXPECT_FALSE(ytdlp_download_subtitles(ctx_, "-https://x", std::nullopt));
}

namespace {

// A WebVTT track of `cues` one-second cues, each with a line of text.
std::string long_track(int cues) {
  std::string vtt = "WEBVTT\n\n";
  // The gap of a tenth of a second keeps the cues apart. With the 300 cues used below the last one
  // starts at 00:04:59.000.
  for (int i = 0; i < cues; ++i)
    vtt += fmt::format("00:{:02}:{:02}.000 --> 00:{:02}:{:02}.900\nline number {} of the long track\n\n", i / 60,
                       i % 60, i / 60, i % 60, i);
  return vtt;
}

}  // namespace

// The subtitle cache on a disk that fills: with one page free (yt-dlp fetches
// the track, its conversion to SRT finds no room), with room for the track
// but not for all of its SRT (FFmpeg ends well with the last cues cut off),
// and a stand-in that ends well with an SRT cut inside its last cue. Each is
// a failure that names its cause, and nothing of it stays in the cache (no
// empty ".en.srt", no ".vtt.part"); with room again every cue comes back.
TEST_F(SubtitleDownload, ASubtitleCutByAFullDiskIsAFailureThatNamesItsCause) {
  const int kCues = 300;
  const std::string track = long_track(kCues);
  test_support::StaticHttpServer server;
  server.serve("/page.html",
               "<!DOCTYPE html><html><head><title>Clip page</title></head><body><video controls src=\"/v.mp4\">"
               "<track kind=\"subtitles\" src=\"/en.vtt\" srclang=\"en\" label=\"English\"></video></body></html>",
               "text/html");
  server.serve("/en.vtt", track, "text/vtt");
  server.serve("/v.mp4", "not really a video", "video/mp4");
  server.start();
  const fs::path folder = dir_ / "cache" / "subtitles";
  // The small disk is mounted right on the subtitle folder, so 1 MiB limits the cache while the
  // tools and the data folder keep their room.
  test_support::SmallTmpfs disk(folder, 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  // The filler belongs to the test and is left out; other names, in subfolders too, are reported
  // relative to the disk.
  auto left = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(disk.path()))
      if (e.path().filename() != "filler") out.push_back(e.path().lexically_relative(disk.path()).string());
    return out;
  };
  // The size is rounded up to whole pages of 4096 bytes, as tmpfs hands out memory by the page.
  // The 300 cues take 19398 bytes, so 20480 here, and one page more leaves the SRT too little room
  // beside the track.
  const std::size_t track_pages = (track.size() + 4095) / 4096 * 4096;
  // The text breaks off inside the timing line of the second cue, so the first cue alone could be
  // read as a good file.
  const std::string cut_srt = "1\n00:00:00,000 --> 00:00:00,900\nfirst\n\n2\n00:00:01,000 --> 00:00:0";
  const struct {
    const char* what;
    std::size_t free;
    std::string standin;  // empty: Debian's yt-dlp
    std::string cause;
  } cases[] = {
      {"one page free", 4096, "", "No space left on device"},
      {"room for the track, not its SRT", track_pages + 4096, "", "cues"},
      {"a stand-in that cuts its SRT",
       1 << 19,
       "for a in \"$@\"; do [ \"$a\" = --list-subs ] && { printf '%s\\n' '[info] Available subtitles for x:' "
       "'Language Formats' 'en srt'; exit 0; }; [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
       "printf '%s' '" + cut_srt + "' > \"$out.en.srt\"\n",
       "the subtitle file is cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.standin.empty()) install_real_ytdlp(dir_ / "data");
    else StandIn s(dir_ / "data", dir_ / "state", c.standin);
    // Another process fills the disk so that this much stays free.
    std::error_code ec;
    // The filler of the last round has to go before a new one is measured. The error code form is
    // used because the first round has none to remove.
    fs::remove(disk.path() / "filler", ec);
    ASSERT_TRUE(disk.fill_from_another_process(c.free));
    auto r = ytdlp_download_subtitles(ctx_, server.url("/page.html"), std::string("en"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success) << entries_text(r->subtitles.value_or(std::vector<SubtitleEntry>{}));
    EXPECT_NE(r->error.value_or("").find(c.cause), std::string::npos) << r->error.value_or("");
    // A search backwards from position 0 can match at the very start alone, so this checks that
    // the message begins with the general failure text.
    EXPECT_EQ(r->error.value_or("").rfind("字幕下载失败: ", 0), 0u) << r->error.value_or("");
    // The finished file, partial downloads and the unconverted track must all be gone, or a later
    // call might take a cut file for a good one.
    EXPECT_EQ(left(), std::vector<std::string>{}) << fmt::format("{}", fmt::join(left(), ", "));
  }
  install_real_ytdlp(dir_ / "data");
  fs::remove(disk.path() / "filler");
  auto whole = ytdlp_download_subtitles(ctx_, server.url("/page.html"), std::string("en"));
  ASSERT_TRUE(whole && whole->success) << (whole ? whole->error.value_or("") : whole.error());
  ASSERT_TRUE(whole->subtitles);
  // The full count shows both that the room is back and that no piece of the failed rounds was
  // reused.
  EXPECT_EQ(whole->subtitles->size(), static_cast<std::size_t>(kCues));
}

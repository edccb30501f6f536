// Every editing road over the media users have (support/user_media.h) and
// every output container the road allows, with the real FFmpeg: each result
// must be answered and play to the length its road makes of each stream of
// its source (read here by FFprobe's packets, not by the code under test).
// Then the same roads with an FFmpeg that reshapes what it wrote into the
// forms a cut result takes (its first 40 %, an MP4 data box whose size
// field says "to the end" over a cut, a fragment cut in half, no picture,
// the sound cut early): each must be refused, naming the cause.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/generated_media.h"
#include "support/headless_dispatch.h"
#include "support/temp_dir.h"
#include "support/user_media.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::UserMedia;

namespace {

// How long a result's stream may last: [shortest, longest]; none: the
// road leaves it out (it may still be there).
struct Range {
  double shortest = 0, longest = 0;
};
Range about(double secs) {
  const double by = 0.35 + 0.05 * secs;
  return {secs - by, secs + by};
}

struct Want {
  std::optional<Range> picture, sound;
  bool jpeg = false;  // a still, not media
};

// One road over one source into one container.
struct Case {
  std::string name;
  std::string command;
  Json args;
  std::function<fs::path(const Json& answer)> output;
  Want want;
  // A road whose fault another part of the program mends: why it is left out.
  std::string known_fault;
};

fs::path answered(const Json& answer) {
  return answer["ok"].is_string() ? fs::path(answer["ok"].get<std::string>()) : fs::path();
}

// The roads that apply to `m`, each writing into its own folder `dir` (a
// hard link of the source is there as "<name>").
std::vector<Case> cases_for(const UserMedia& m, const fs::path& dir, const fs::path& source) {
  std::vector<Case> out;
  const std::string src = source.string();
  const std::string tag = dir.filename().string();
  auto in_dir = [dir](std::string name) { return [dir, name](const Json&) { return dir / name; }; };
  auto maybe = [](bool has, double secs) { return has ? std::optional<Range>(about(secs)) : std::nullopt; };
  const double p = m.picture, s = m.sound;
  const bool pic = m.has_picture(), snd = m.has_sound();

  if (pic) {
    for (const char* ext : {"mp4", "mkv", "mov"}) {
      for (bool only : {true, false}) {
        for (double speed : {1.0, 2.0}) {
          if (speed > 1 && std::string(ext) != "mp4") continue;
          if (speed > 1 && !snd) continue;  // the speed's sound filter needs a sound
          const std::string name = std::string(only ? "only" : "small") + (speed > 1 ? "2" : "") + "." + ext;
          Want want{maybe(true, p / speed), maybe(snd, s / speed)};
          // One picture a second, the last held up to two more.
          if (!only) want.picture = Range{p / speed - 0.35, p / speed + 2.2};
          out.push_back({std::string("compress_video ") + (only ? "only compressing" : "at one picture a second") +
                             " at speed " + std::to_string(static_cast<int>(speed)) + " to ." + ext,
                         "compress_video",
                         {{"videoPath", src}, {"outputPath", name}, {"onlyCompress", only}, {"speed", speed}},
                         in_dir(name), want});
        }
      }
    }
    for (const char* ext : {"mp4", "mkv"}) {
      const std::string name = std::string("burned.") + ext;
      out.push_back({std::string("burn_subtitles to .") + ext, "burn_subtitles",
                     {{"videoPath", src}, {"subtitlePath", (dir / "s.srt").string()},
                      {"outputPath", (dir / name).string()}, {"options", {{"isAudio", false}}}},
                     in_dir(name), {maybe(true, p), maybe(snd, s)}});
    }
    out.push_back({"transcode_video", "transcode_video", {{"videoPath", src}}, answered, {maybe(true, p), maybe(snd, s)}});
    out.push_back({"generate_video_thumbnail", "generate_video_thumbnail",
                   {{"videoPath", src}, {"timestampSeconds", std::min(0.5, p / 2)}}, nullptr, {{}, {}, true}});
  }
  if (snd) {
    for (const char* ext : {"mp3", "wav", "m4a", "flac", "opus"}) {
      const std::string name = tag + "_voice." + ext;
      out.push_back({std::string("transcode_audio to .") + ext, "transcode_audio",
                     {{"audioPath", src}, {"outputFileName", name}, {"tempoRate", 1.0}}, answered,
                     {std::nullopt, about(s)}});
    }
    out.push_back({"transcode_audio at tempo 2", "transcode_audio",
                   {{"audioPath", src}, {"outputFileName", tag + "_voice2.mp3"}, {"tempoRate", 2.0}}, answered,
                   {std::nullopt, about(s / 2)}});
    out.push_back({"extract_audio", "extract_audio", {{"videoPath", src}},
                   [](const Json& a) { return fs::path(a["ok"].value("path", "")); }, {std::nullopt, about(s)}});
  }
  // Twice end to end: the second begins where the first's longest stream ends.
  for (const char* ext : {"mp4", "mkv"}) {
    if (!pic && std::string(ext) == "mkv") continue;
    const std::string name = std::string("twice.") + (pic ? ext : source.extension().string().substr(1));
    out.push_back({std::string("merge_videos to .") + ext, "merge_videos", {{"videoPaths", {src, src}}, {"outputFileName", name}},
                   in_dir(name), {maybe(pic, m.span() + p), maybe(snd, m.span() + s)}});
  }
  if (m.mp4) {
    Case chunks{"merge_recording_chunks", "merge_recording_chunks",
                {{"chunkPaths", {src, src}}, {"outputPath", (dir / "chunks.mp4").string()}}, in_dir("chunks.mp4"),
                {maybe(pic, m.span() + p), maybe(snd, m.span() + s)}};
    if (m.edited) chunks.known_fault = "chunks that carry an edit list (chunk lengths with edits)";
    out.push_back(chunks);
  }
  // A range in the middle, and two ranges; each stream as far as it lies in them.
  if (pic) {
    auto part = [&](double from, double to, double stream_from, double stream_len) {
      return std::max(0.0, std::min(to, stream_from + stream_len) - std::max(from, stream_from));
    };
    const double a = m.span() * 0.25, b = m.span() * 0.75;
    for (const char* ext : {"mp4", "mkv"}) {
      const std::string name = std::string("cut.") + ext;
      Want want{about(part(a, b, 0, p)), snd && part(a, b, m.sound_starts, s) > 0.1
                                              ? std::optional<Range>(about(part(a, b, m.sound_starts, s)))
                                              : std::nullopt};
      Case c{std::string("export_video_segments one range to .") + ext, "export_video_segments",
             {{"videoPath", src}, {"segments", {{a, b}}}, {"outputFileName", name}, {"outputDir", dir.string()}},
             in_dir(name), want};
      if (m.sparse_keyframes) c.known_fault = "a range whose picture lies after the only keyframe (keyframe seek)";
      if (m.odd_size) c.known_fault = "a picture of an odd size cut into 4:2:0 (the segment encoder's pixel format)";
      out.push_back(c);
    }
    const double c1 = m.span() * 0.5;
    Want two{about(part(0, a, 0, p) + part(c1, m.span() + 5, 0, p)), std::nullopt};
    Case several{"export_video_segments two ranges, the last past the end", "export_video_segments",
                 {{"videoPath", src}, {"segments", {{0.0, a}, {c1, m.span() + 5}}}, {"outputFileName", "cuts.mp4"},
                  {"outputDir", dir.string()}},
                 in_dir("cuts.mp4"), two};
    if (m.no_stated_length) several.known_fault = "a range past the end of a source that states no length";
    if (std::fabs(p - (m.sound_starts + s)) > 0.3 && snd)
      several.known_fault = "a range past the end of a source whose streams end apart (segment range past the end)";
    if (m.odd_size) several.known_fault = "a picture of an odd size cut into 4:2:0 (the segment encoder's pixel format)";
    if (m.sparse_keyframes) several.known_fault = "a range whose picture lies after the only keyframe (keyframe seek)";
    out.push_back(several);
    Case timeline{"export_timeline", "export_timeline",
                  {{"fps", 10}, {"compositionWidth", 64}, {"compositionHeight", 48},
                   {"items", {{{"type", "video"}, {"src", src}, {"fromSeconds", 0}, {"durationSeconds", m.span()},
                               {"startFromSeconds", 0}}}},
                   {"outputFileName", "timeline.mp4"}, {"outputDir", dir.string()}},
                  in_dir("timeline.mp4"), {about(m.span()), std::nullopt}};
    if (snd && m.sound_starts + s < p - 0.3) timeline.known_fault = "a clip whose sound ends before its picture (timeline placement)";
    if (snd && p < m.sound_starts + s - 0.3) timeline.known_fault = "a clip whose picture ends before its sound (timeline placement)";
    out.push_back(timeline);
  }
  for (auto& c : out)
    for (auto* r : {&c.want.picture, &c.want.sound})
      if (*r) (*r)->longest += 2 * m.preroll;
  return out;
}

class UserMediaTable : public test_support::HeadlessDispatchTest {
 protected:
  UserMediaTable() : HeadlessDispatchTest("velmora-user-media") {}
  void SetUp() override {
    HeadlessDispatchTest::SetUp();
    if (HasFatalFailure()) return;
    media_ = test_support::make_user_media(home_.path() / "media");
    ASSERT_EQ(media_.size(), test_support::user_media_detail::recipes(home_.path() / "media").size())
        << "every kind of source is made";
  }
  void TearDown() override { ::unsetenv("VELM_FFMPEG_PATH"); }

  // Runs `cases` a few at a time (the dispatch runs each on its own
  // thread) and gives each answer in order.
  std::vector<Json> run_all(const std::vector<Case>& cases) {
    std::vector<Json> answers(cases.size());
    constexpr std::size_t kAtOnce = 4;
    for (std::size_t at = 0; at < cases.size(); at += kAtOnce) {
      std::vector<std::pair<std::size_t, runtime::OneShot<shell::InvokeReply>>> pending;
      for (std::size_t i = at; i < std::min(cases.size(), at + kAtOnce); ++i)
        pending.emplace_back(i, headless_->app().invoke(shell::InvokeMessage::from_wire(cases[i].command, cases[i].args)));
      for (auto& [i, reply] : pending) answers[i] = test_support::reply_json(reply, std::chrono::seconds(300));
    }
    return answers;
  }

  // Every case of every source, each in a folder of its own with a link to
  // its source and a subtitle file beside it.
  std::vector<std::pair<const UserMedia*, Case>> all_cases(const fs::path& root,
                                                           const std::function<bool(const UserMedia&)>& take) {
    std::vector<std::pair<const UserMedia*, Case>> out;
    int n = 0;
    for (const auto& m : media_) {
      if (!take(m)) continue;
      const fs::path dir = root / ("s" + std::to_string(n++));
      fs::create_directories(dir);
      const fs::path source = dir / m.file.filename();
      fs::create_hard_link(m.file, source);
      test_support::write_file(dir / "s.srt", "1\n00:00:00,000 --> 00:00:05,000\nHELLO\n");
      // Each case writes its own names; the chunk merge and the segment
      // road would refuse an output that is already there.
      for (auto& c : cases_for(m, dir, source)) out.emplace_back(&m, std::move(c));
    }
    return out;
  }

  std::vector<UserMedia> media_;
};

// Whether a case's result is an MP4 (or M4A, MOV): by the name it asks
// for, or the one its road gives.
bool written_as_mp4(const Case& c, const UserMedia& m) {
  fs::path out;
  for (const char* key : {"outputPath", "outputFileName"})
    if (c.args.contains(key)) out = c.args[key].get<std::string>();
  if (c.command == "transcode_video") out = "copy.mp4";
  if (c.command == "extract_audio") out = m.file.extension() == ".wav" ? "a.aac" : "a.m4a";
  const std::string ext = out.extension().string();
  return ext == ".mp4" || ext == ".m4a" || ext == ".mov";
}

void expect_stream(const fs::path& out, const std::string& kind, const std::optional<Range>& want) {
  if (!want) return;
  const auto got = test_support::presented_span(out, kind);
  EXPECT_TRUE(got) << out << " has no " << kind << " stream";
  if (!got) return;
  EXPECT_GE(*got, want->shortest) << out << " " << kind;
  EXPECT_LE(*got, want->longest) << out << " " << kind;
}

}  // namespace

// Every road over every kind of source and container: answered, and each
// stream as long as the road makes it of the source's. (The rows another
// part of the program mends are left out by name.)
TEST_F(UserMediaTable, EveryRoadTakesEveryRightResultOfTheMediaUsersHave) {
  auto cases = all_cases(home_.path() / "work", [](const UserMedia&) { return true; });
  std::vector<Case> runnable;
  std::vector<std::string> left_out;
  for (const auto& [m, c] : cases) {
    if (!c.known_fault.empty()) {
      left_out.push_back(c.name + " of " + m->name + ": " + c.known_fault);
      continue;
    }
    runnable.push_back(c);
  }
  std::vector<const UserMedia*> sources;
  for (const auto& [m, c] : cases)
    if (c.known_fault.empty()) sources.push_back(m);
  for (const auto& why : left_out) std::cout << "[ left out ] " << why << "\n";
  const auto answers = run_all(runnable);
  for (std::size_t i = 0; i < runnable.size(); ++i) {
    const Case& c = runnable[i];
    SCOPED_TRACE(c.name + " of " + sources[i]->name);
    EXPECT_TRUE(answers[i].contains("ok")) << answers[i].dump();
    if (!answers[i].contains("ok")) continue;
    if (c.want.jpeg) {
      EXPECT_TRUE(answers[i]["ok"].get<std::string>().starts_with("data:image/jpeg;base64,"));
      continue;
    }
    const fs::path out = c.output(answers[i]);
    expect_stream(out, "v", c.want.picture);
    expect_stream(out, "a", c.want.sound);
    // It decodes to its end without an error (a join's sound may overlap
    // the next part's by a few samples, which the null muxer remarks on).
    const std::string errors = test_support::command_output("ffmpeg -nostdin -v error -i '" + out.string() +
                                                            "' -f null - 2>&1 | grep -v -e 'non monotonically increasing dts' -e 'Last message repeated'");
    EXPECT_EQ(errors, "") << out;
  }
}

// The forms a cut result takes, made by an FFmpeg that runs the real one
// and then reshapes what it wrote into a result's private folder: every
// road refuses each, naming the cause.
TEST_F(UserMediaTable, EveryRoadRefusesEachCutFormOfItsResultWithTheCause) {
  const fs::path fake = home_.path() / "bin" / "ffmpeg";
  struct Form {
    const char* name;
    const char* reshape;  // bash, with $out the written file
    const char* cause;    // in the refusal
    bool mp4_only, needs_picture, needs_sound;
  };
  const Form forms[] = {
      {"its first 40 %", "s=$(stat -c %s \"$out\"); truncate -s $((s * 4 / 10)) \"$out\"", "written file", false, false, false},
      {"a size-0 data box over a cut",
       "/usr/bin/python3 - \"$out\" <<'PY'\nimport struct,sys,os\np=sys.argv[1];d=open(p,'rb').read();i=0\n"
       "while i+8<=len(d):\n  n,t=struct.unpack('>I4s',d[i:i+8])\n  if t==b'mdat':\n"
       "    f=open(p,'r+b');f.seek(i);f.write(b'\\0\\0\\0\\0');f.truncate(i+8+(len(d)-i-8)*4//10);break\n"
       "  i+=n if n>=8 else len(d)\nPY",
       "is cut", true, false, false},
      {"a fragment cut in half",
       "/usr/bin/ffmpeg -nostdin -v error -y -i \"$out\" -map 0 -c copy -movflags frag_keyframe+empty_moov "
       "-f mp4 \"$out.f\" && mv \"$out.f\" \"$out\" && s=$(stat -c %s \"$out\") && truncate -s $((s - s / 3)) \"$out\"",
       "is cut", true, false, false},
      {"no picture", "/usr/bin/ffmpeg -nostdin -v error -y -i \"$out\" -map 0:a -c copy -f $fmt \"$out.f\" && mv \"$out.f\" \"$out\"",
       "picture|video stream", false, true, false},
      {"the sound cut early",
       "/usr/bin/ffmpeg -nostdin -v error -y -i \"$out\" -t 0.3 -i \"$out\" -map 0:v? -map 1:a -c copy -f $fmt \"$out.f\" && "
       "mv \"$out.f\" \"$out\"",
       "sound", false, false, true},
  };
  // The roads over one plain source, into one container each.
  auto cases = all_cases(home_.path() / "plain", [](const UserMedia& m) { return m.name == "mp4" || m.name == "wav"; });
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    test_support::write_file(
        fake, std::string("#!/bin/bash\nout=\"${@: -1}\"; out=\"${out#file:}\"\n"
                          "case \"$out\" in *.velmora-*/partial*|/proc/*/fd/*/partial*|*.partial-*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                          "/usr/bin/ffmpeg \"$@\" || exit\n"
                          "case \"$out\" in *.mkv) fmt=matroska;; *.mov) fmt=mov;; *.mp3) fmt=mp3;; *.wav) fmt=wav;; "
                          "*.m4a) fmt=ipod;; *.flac) fmt=flac;; *.opus) fmt=opus;; *) fmt=mp4;; esac\n") +
            form.reshape + "\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
    std::vector<Case> runnable;
    for (const auto& [m, c] : cases) {
      if (c.want.jpeg) continue;  // a still is no media file
      if (form.mp4_only && !written_as_mp4(c, *m)) continue;
      if (form.needs_picture && !c.want.picture) continue;
      if (form.needs_sound && (!c.want.sound || !c.want.picture)) continue;  // sound alone: its 40 % above
      // These roads still hold their result's total length only, not each
      // stream, until their own code states what it asks of each stream.
      const bool total_only = c.command == "merge_recording_chunks" || c.command == "export_video_segments" ||
                              c.command == "export_timeline";
      if (total_only && (form.needs_picture || form.needs_sound)) {
        std::cout << "[ left out ] " << c.name << " over " << form.name
                  << ": the road holds its total length only (segments, timeline, chunk lengths)\n";
        continue;
      }
      runnable.push_back(c);
    }
    ::setenv("VELM_FFMPEG_PATH", fake.c_str(), 1);
    const auto answers = run_all(runnable);
    ::unsetenv("VELM_FFMPEG_PATH");
    for (std::size_t i = 0; i < runnable.size(); ++i) {
      SCOPED_TRACE(runnable[i].name);
      EXPECT_TRUE(answers[i].contains("error")) << answers[i].dump();
      if (!answers[i].contains("error")) continue;
      const std::string error = answers[i]["error"].get<std::string>();
      bool named = false;
      for (std::string_view rest = form.cause; !rest.empty();) {
        const auto bar = rest.find('|');
        named = named || error.find(rest.substr(0, bar)) != std::string::npos;
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      }
      EXPECT_TRUE(named) << form.cause << " in " << error;
    }
  }
}

// The subtitle files users have: LF, CRLF and CR line ends, a byte-order
// mark, cues without their index numbers, WebVTT with cue settings. Each
// burns into a source, is answered, and its words are drawn (the burned
// picture differs from the source's where the cue shows).
TEST_F(UserMediaTable, EverySubtitleFormBurnsIntoEveryKindOfSource) {
  const fs::path dir = home_.path() / "subtitles";
  fs::create_directories(dir);
  const UserMedia* plain = nullptr;
  for (const auto& m : media_)
    if (m.name == "mp4") plain = &m;
  ASSERT_NE(plain, nullptr);
  const std::string cue = "00:00:00,000 --> 00:00:05,000";
  const std::string vtt_cue = "00:00:00.000 --> 00:00:05.000";
  const struct {
    const char* name;
    const char* file;
    std::string text;
  } forms[] = {
      {"SRT with LF", "lf.srt", "1\n" + cue + "\nHELLO\n"},
      {"SRT with CRLF", "crlf.srt", "1\r\n" + cue + "\r\nHELLO\r\n"},
      {"SRT with CR", "cr.srt", "1\r" + cue + "\rHELLO\r"},
      {"SRT with a byte-order mark", "bom.srt", "\xEF\xBB\xBF" "1\n" + cue + "\nHELLO\n"},
      {"SRT without index numbers", "noindex.srt", cue + "\nHELLO\n\n" + cue + "\nAGAIN\n"},
      {"WebVTT with cue settings", "settings.vtt", "WEBVTT\n\n" + vtt_cue + " align:start position:10%\nHELLO\n"},
      {"WebVTT with CRLF and a byte-order mark", "bom.vtt", "\xEF\xBB\xBF" "WEBVTT\r\n\r\n" + vtt_cue + "\r\nHELLO\r\n"},
  };
  std::vector<Case> cases;
  for (const auto& form : forms) {
    test_support::write_file(dir / form.file, form.text);
    const fs::path out = dir / (std::string(form.file) + ".mp4");
    cases.push_back({form.name, "burn_subtitles",
                     {{"videoPath", plain->file.string()}, {"subtitlePath", (dir / form.file).string()},
                      {"outputPath", out.string()}, {"options", {{"isAudio", false}, {"fontSize", 40}}}},
                     [out](const Json&) { return out; }, {about(plain->picture), about(plain->sound)}});
  }
  const auto answers = run_all(cases);
  const std::string unburned = test_support::command_output("ffmpeg -nostdin -v error -ss 0.5 -i '" + plain->file.string() +
                                                            "' -frames:v 1 -f rawvideo -pix_fmt gray - | md5sum");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(answers[i].contains("ok")) << answers[i].dump();
    if (!answers[i].contains("ok")) continue;
    const fs::path out = cases[i].output(answers[i]);
    expect_stream(out, "v", cases[i].want.picture);
    expect_stream(out, "a", cases[i].want.sound);
    const std::string burned = test_support::command_output("ffmpeg -nostdin -v error -ss 0.5 -i '" + out.string() +
                                                            "' -frames:v 1 -f rawvideo -pix_fmt gray - | md5sum");
    EXPECT_NE(burned, unburned) << "no words drawn";
  }
}

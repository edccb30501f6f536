// A note and its subtitles replaced together: a rename that fails (EIO
// injected with strace) or a real SIGKILL at each step of the real program
// leaves the older pair or the newer pair, and the next write into the
// folder finishes or undoes what a killed run left, leaving nothing of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "app_core/lib/dispatch.h"
#include "app_core/obsidian/note_pair.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/invoke_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

std::string read(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return "<none>";
  return test_support::read_file(p);
}

Json local_note(const fs::path& folder, const std::string& name, const std::string& note, const std::string& srt,
                const char* mode = "overwrite") {
  return Json{{"command", "write_local_note"},
              {"args", {{"folderPath", folder.string()}, {"subfolder", ""}, {"filename", name}, {"content", note},
                        {"srtContent", srt}, {"writeMode", mode}}},
              {"id", 1}};
}

// Everything in the folder that is not a note or a subtitle file.
std::set<std::string> leftovers(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".md" && ext != ".srt") out.insert(e.path().filename().string());
  }
  return out;
}

// The folder "notes" in `home`, holding `files` (name, text).
fs::path notes_with(const TempDir& home, const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path notes = home / "notes";
  fs::create_directories(notes);
  for (const auto& [name, text] : files) test_support::write_file(notes / name, text);
  return notes;
}

// The next start, writing another note into the same folder.
test_support::InvokeRun next_start(const TempDir& home, const fs::path& notes) {
  return test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {local_note(notes, "Other", "o", "o")});
}

class NotePair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::strace_can_inject()) GTEST_SKIP() << "strace cannot trace here";
  }
};

// The replace mode's renames, in order: the journal (1), the note (2), the
// subtitles (3); on a failure the journal again (4) and the old note back
// (5). The fsyncs: the two staged files (1, 2), the journal (3) and its
// folder (4); on a failure the journal (5) and its folder (6).
TEST_F(NotePair, AFailureOrAKillAtEveryStepLeavesOnePairWhole) {
  enum Pair { Old, New };
  const struct {
    std::string inject;
    bool killed;
    std::string answer;  // the error, "" for ok
    Pair after_run;      // before the next start; Old also for "either whole"
    bool mixed_until_next = false;
    Pair after_next;
  } rows[] = {
      {"renameat:error=EIO:when=1", false, "failed to write temp file: Input/output error (os error 5)", Old, false, Old},
      {"renameat:error=EIO:when=2", false, "failed to finalize file: Input/output error (os error 5)", Old, false, Old},
      {"renameat:error=EIO:when=3", false, "failed to finalize file: Input/output error (os error 5)", Old, false, Old},
      {"renameat:error=EIO:when=4", false, "", New, false, New},
      {"linkat:error=EPERM:when=1", false, "", New, false, New},  // no second link: a copy is kept
      {"linkat:signal=KILL:when=1", true, "", Old, false, Old},
      {"renameat:signal=KILL:when=1", true, "", Old, false, Old},
      {"renameat:signal=KILL:when=2", true, "", Old, false, New},
      {"renameat:signal=KILL:when=3", true, "", New, true, New},
      {"fsync:signal=KILL:when=3", true, "", Old, false, Old},
      {"fsync:signal=KILL:when=4", true, "", Old, false, New},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.inject);
    TempDir home;
    const fs::path notes = notes_with(home, {{"Talk.md", "old note"}, {"Talk.srt", "old srt"}});
    auto run = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(),
                                        {local_note(notes, "Talk", "new note", "new srt")}, {row.inject});
    const std::string note = read(notes / "Talk.md"), srt = read(notes / "Talk.srt");
    if (row.killed) {
      EXPECT_TRUE(run.replies.empty()) << run.replies[0].dump();
    } else {
      ASSERT_EQ(run.replies.size(), 1u) << run.stderr_text;
      if (row.answer.empty()) {
        EXPECT_EQ(run.replies[0]["ok"]["status"], "written") << run.replies[0].dump();
      } else {
        EXPECT_EQ(run.replies[0]["error"], row.answer);
      }
      EXPECT_EQ(leftovers(notes), std::set<std::string>{});
    }
    if (row.mixed_until_next) {
      EXPECT_EQ(note + "|" + srt, "new note|old srt");
    } else {
      EXPECT_EQ(note + "|" + srt, row.after_run == New ? "new note|new srt" : "old note|old srt");
    }
    // The next start, writing another note into the same folder.
    auto next = next_start(home, notes);
    ASSERT_EQ(next.replies.size(), 1u) << next.stderr_text;
    EXPECT_TRUE(next.replies[0].contains("ok")) << next.replies[0].dump();
    EXPECT_EQ(read(notes / "Talk.md") + "|" + read(notes / "Talk.srt"),
              row.after_next == New ? "new note|new srt" : "old note|old srt");
    EXPECT_EQ(leftovers(notes), std::set<std::string>{});
  }
}

// A failed rename, then a kill while the older pair goes back: before the
// journal says "back" the next start goes forward, after it back; either
// way one pair is whole.
TEST_F(NotePair, AKillWhileTheOlderPairGoesBackIsFinishedByTheNextStart) {
  const struct {
    const char* kill_at;  // the flush of the journal "back" (5) and of its folder (6)
    const char* after_next;
  } rows[] = {{"5", "new note|new srt"}, {"6", "old note|old srt"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kill_at);
    TempDir home;
    const fs::path notes = notes_with(home, {{"Talk.md", "old note"}, {"Talk.srt", "old srt"}});
    auto run = test_support::run_invoke(
        VELMORA_INVOKE_PROGRAM, home.path(), {local_note(notes, "Talk", "new note", "new srt")},
        {"renameat:error=EIO:when=3", std::string("fsync:signal=KILL:when=") + row.kill_at});
    EXPECT_TRUE(run.replies.empty());
    auto next = next_start(home, notes);
    ASSERT_EQ(next.replies.size(), 1u) << next.stderr_text;
    EXPECT_EQ(read(notes / "Talk.md") + "|" + read(notes / "Talk.srt"), row.after_next);
    EXPECT_EQ(leftovers(notes), std::set<std::string>{});
  }
}

// The new mode: the note takes a free name and its subtitles replace any
// file of theirs, together. A kill at each rename, then the next start:
// either no new note and the older subtitles, or both new.
TEST_F(NotePair, ANewNoteAndItsSubtitlesAppearTogether) {
  const struct {
    std::string inject;
    std::string after_next;  // Idea.md | Idea.srt
  } rows[] = {
      {"renameat:signal=KILL:when=1", "<none>|stray srt"},
      {"renameat2:signal=KILL:when=1", "note|srt"},
      {"renameat:signal=KILL:when=2", "note|srt"},
      {"renameat:error=EIO:when=2", "<none>|stray srt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.inject);
    TempDir home;
    const fs::path notes = notes_with(home, {{"Idea.srt", "stray srt"}});
    (void)test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {local_note(notes, "Idea", "note", "srt", "new")},
                                   {row.inject});
    auto next = next_start(home, notes);
    ASSERT_EQ(next.replies.size(), 1u) << next.stderr_text;
    EXPECT_EQ(read(notes / "Idea.md") + "|" + read(notes / "Idea.srt"), row.after_next);
    EXPECT_EQ(leftovers(notes), std::set<std::string>{});
  }
}

// Two writers of one pair at once, in two processes: the first one's
// renames slowed down (two seconds each, injected), the second one started
// once the first one's subtitles are in place. The pair on disk is always
// one writer's whole. And many writers at once in one process.
TEST_F(NotePair, TwoWritersAtOnceNeverMixThePair) {
  TempDir home;
  const fs::path notes = notes_with(home, {{"Talk.md", "old|note"}, {"Talk.srt", "old|srt"}});
  test_support::InvokeRun slow, quick;
  test_support::InvokeChild first(VELMORA_INVOKE_PROGRAM, home.path(), {local_note(notes, "Talk", "a|note", "a|srt")},
                                  {"rename,renameat:delay_enter=2000000"});
  first.wait_until([&] { return read(notes / "Talk.srt") == "a|srt" || read(notes / "Talk.md") == "a|note"; },
                   std::chrono::seconds(60));
  quick = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {local_note(notes, "Talk", "b|note", "b|srt")});
  slow = first.finish();
  for (const auto* run : {&slow, &quick}) {
    ASSERT_EQ(run->replies.size(), 1u) << run->stderr_text;
    EXPECT_TRUE(run->replies[0].contains("ok")) << run->replies[0].dump();
  }
  auto tag = [](const std::string& text) { return text.substr(0, text.find('|')); };
  EXPECT_EQ(tag(read(notes / "Talk.md")), tag(read(notes / "Talk.srt")));
  EXPECT_EQ(leftovers(notes), std::set<std::string>{});

  std::vector<Json> requests;
  for (int i = 0; i < 16; ++i) {
    const std::string t = "c" + std::to_string(i) + "|";
    Json r = local_note(notes, "Talk", t + std::string(1 << 18, '.'), t + "srt");
    r["id"] = i;
    requests.push_back(r);
  }
  auto many = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), requests);
  ASSERT_EQ(many.replies.size(), 16u) << many.stderr_text;
  for (const auto& r : many.replies) EXPECT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(tag(read(notes / "Talk.md")), tag(read(notes / "Talk.srt")));
  EXPECT_EQ(leftovers(notes), std::set<std::string>{});
}

}  // namespace

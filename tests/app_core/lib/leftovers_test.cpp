// What runs killed outright leave, and the start after them: the real
// program killed while yt-dlp has its private cookie copy, then started
// again; and a table of every leftover mark in the folders the setup step
// or the next write sweeps, each once with its run gone and once with its
// run alive (another process holding its lock).
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/invoke_harness.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

constexpr const char* kIdentifier = "co.velmora.desktop";

void make_private_folder(const fs::path& p) {
  fs::create_directories(p);
  ::chmod(p.c_str(), 0700);
}

void age(const fs::path& p, std::chrono::hours by) {
  const auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
  struct utimbuf times {then, then};
  ::utime(p.c_str(), &times);
}

// The names under `folder` that begin with "." or "velmora-".
std::vector<std::string> marked(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".") || n.starts_with("velmora-")) out.push_back(n);
  }
  return out;
}

// The program killed while yt-dlp runs, for each command that leaves
// something a later run would never visit: the private copy of the user's
// cookies, the file holding a link with a secret, the whole cookie jar of a browser import (written, then the
// stand-in waits), the part folder of a default name, the work folder of a
// sound download of a link without an id. Each stays through the kill; the next
// start removes it. A copy of a live run (another instance) stays.
TEST(Leftovers, WhatAKilledYtdlpRunLeftGoesAtTheNextStart) {
  const struct {
    const char* what;
    Json request;
    const char* folder;  // under the home, where the leftover is
    const char* mark;    // how its name begins
  } rows[] = {
      {"cookie copy",
       {{"command", "ytdlp_download_with_cookies"},
        {"args", {{"url", "https://example.com/v"}, {"outputPath", "v.mp4"}, {"cookiesFile", "COOKIES"}, {"quality", nullptr}}}},
       "tmp", "velmora-cookies-"},
      {"a secret link's file",
       {{"command", "ytdlp_download_video"},
        {"args", {{"options", {{"url", "https://example.com/v?token=SECRET"}, {"audio_only", false}, {"output_path", "v.mp4"}}}}}},
       "tmp", "velmora-ytdlp-"},
      {"browser import's jar",
       {{"command", "extract_cookies_from_browser"}, {"args", {{"platform", "youtube"}, {"browser", "firefox"}}}},
       "tmp", "velmora-cookie-import-"},
      {"default name's part folder",
       {{"command", "ytdlp_download_video"}, {"args", {{"options", {{"url", "https://example.com/v"}, {"audio_only", false}}}}}},
       ".cache/co.velmora.desktop/downloads", ".video-"},
      {"sound of a link without an id",
       {{"command", "ytdlp_download_audio"}, {"args", {{"url", "https://example.com/no-id"}, {"forceRedownload", true}}}},
       ".cache/co.velmora.desktop/audio_transcription", "."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir home;
    const fs::path data = home / ".local/share" / kIdentifier;
    const fs::path tmp = home / "tmp";
    fs::create_directories(data / "libs");
    fs::create_directories(tmp);
    const fs::path started = home / "ytdlp-started";
    // Writes the jar yt-dlp is asked for, as the real one does before it
    // reads the test page, then waits.
    test_support::write_file(data / "libs" / "yt-dlp",
                             "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n"
                             "  if [ \"$1\" = --cookies ] && [ ! -e \"$2\" ]; then\n"
                             "    printf '# Netscape HTTP Cookie File\\n.youtube.com\\tTRUE\\t/\\tTRUE\\t0\\tSID\\tsecret\\n' > \"$2\"\n"
                             "  fi\n  shift\ndone\ntouch '" +
                                 started.string() + "'\nexec sleep 600\n");
    fs::permissions(data / "libs" / "yt-dlp", fs::perms::owner_all);
    const fs::path cookies = home / "cookies.txt";
    test_support::write_file(cookies, "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tTRUE\t0\tsid\tsecret\n");
    Json request = row.request;
    if (request["args"].contains("cookiesFile")) request["args"]["cookiesFile"] = cookies.string();

    platform::SpawnOptions o;
    o.stdin_mode = platform::StdinMode::Pipe;
    o.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELMORA_LOG"};
    o.set_env = {{"HOME", home.path().string()}, {"TMPDIR", tmp.string()}};
    auto child = platform::Process::spawn({VELMORA_INVOKE_PROGRAM}, o);
    ASSERT_TRUE(child) << child.error();
    child->write_stdin(request.dump() + "\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until &&
           !child->wait_for(std::chrono::milliseconds(5))) {
    }
    ASSERT_TRUE(fs::exists(started)) << child->stdout_text() << child->stderr_text();
    // Another start while the run lives keeps what the run holds.
    const auto before = marked(home / row.folder);
    auto beside = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {});
    EXPECT_FALSE(beside.killed) << beside.stderr_text;
    EXPECT_EQ(marked(home / row.folder), before);
    ::kill(child->pid(), SIGKILL);
    (void)child->wait_for(std::chrono::seconds(30));
    auto left = marked(home / row.folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(row.mark)) << left[0];
    if (std::string_view(row.mark) == "velmora-cookie-import-") {
      EXPECT_TRUE(fs::exists(home / row.folder / left[0] / "cookies.txt"));
    }

    // A live run's copy, held by another process.
    const fs::path live = tmp / "velmora-cookies-Live01";
    make_private_folder(live);
    test_support::write_file(live / "cookies.txt", "live");
    test_support::LockHolder holder(live);
    ASSERT_TRUE(holder.locked());

    auto next = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {});
    EXPECT_FALSE(next.killed) << next.stderr_text;
    EXPECT_EQ(marked(home / row.folder),
              std::string(row.folder) == "tmp" ? std::vector<std::string>{"velmora-cookies-Live01"} : std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(live / "cookies.txt"));
  }
}

// Every mark in the folders the setup step sweeps: removed when its run is
// gone, kept while a run holds it, and a resumable part kept for a retry
// until it is a week old.
TEST(Leftovers, TheSetupStepSweepsWhatGoneRunsLeftAndKeepsWhatLiveRunsHold) {
  const struct {
    const char* where;  // under the home
    const char* name;
    const char* inside;  // a file inside the folder, "" for a file mark
    std::chrono::hours aged;
    bool held;
    bool stays;
  } rows[] = {
      {"tmp", "velmora-cookies-Ab12Cd", "cookies.txt", {}, false, false},
      {"tmp", "velmora-cookies-Ab12Ce", "cookies.txt", {}, true, true},
      {"tmp", "velmora-ytdlp-Ab12Cd", "proxy.conf", {}, false, false},
      {"tmp", "velmora-cookie-import-Ab12Cd", "cookies.txt", {}, false, false},
      {"tmp", "velmora-cookie-import-Ab12Ce", "cookies.txt", {}, true, true},
      {"tmp", "velmora-thumbnail-Ab12Cd", "thumbnail.jpg", {}, false, false},
      {"tmp", "velmora-thumbnail-Ab12Ce", "thumbnail.jpg", {}, true, true},
      {"tmp", "velmora-inputs-Ab12Cd", "input-1.ffconcat", {}, false, false},
      {"tmp", "velmora-inputs-Ab12Ce", "input-1.ffconcat", {}, true, true},
      {"tmp", "velmora-other-Ab12Cd", "x", {}, false, true},  // not ours to judge
      {".cache/co.velmora.desktop/audio_transcription", ".1f0e.mp3.velmora-Xy12Zw", "media/a.mp3.part", {}, false, false},
      {".cache/co.velmora.desktop/audio_transcription", ".1f0f.mp3.velmora-Xy12Zw", "media/a.mp3.part", {}, true, true},
      {".cache/co.velmora.desktop/downloads", ".video-1798579914.mp4.velmora-part", "media/v.mp4.part", {}, false, false},
      {".cache/co.velmora.desktop/downloads", ".video-1798579915.mp4.velmora-part", "media/v.mp4.part", {}, true, true},
      {".cache/co.velmora.desktop/downloads", ".big.iso.velmora-part", "download.part", {}, false, true},
      {".cache/co.velmora.desktop/downloads", ".old.iso.velmora-part", "download.part", std::chrono::hours(24 * 8), false, false},
      {".cache/co.velmora.desktop/playback", ".p.mp4.velmora-Qq11Rr", "", {}, false, true},  // empty: may be in the making
      {".cache/co.velmora.desktop/playback", ".q.mp4.velmora-Qq11Rs", "", std::chrono::hours(1), false, false},
      {".cache/co.velmora.desktop/subtitles", ".s.srt.99999999-0.velmora-tmp", "", {}, false, false},  // no such process
  };
  TempDir home;
  std::vector<std::unique_ptr<test_support::LockHolder>> holders;
  for (const auto& row : rows) {
    const fs::path path = home / row.where / row.name;
    fs::create_directories(path.parent_path());
    if (std::string_view(row.name).ends_with(".velmora-tmp")) {
      test_support::write_file(path, "half");
      continue;
    }
    make_private_folder(path);
    if (*row.inside) {
      test_support::write_file(path / row.inside, "part");
      age(path / row.inside, row.aged);
    }
    age(path, row.aged);
    if (row.held) {
      holders.push_back(std::make_unique<test_support::LockHolder>(path));
      ASSERT_TRUE(holders.back()->locked());
    }
  }
  // A temporary file of a live process (this one) stays too.
  const fs::path live_temp = home / ".cache/co.velmora.desktop/subtitles" /
                             (".t.srt." + std::to_string(::getpid()) + "-0.velmora-tmp");
  test_support::write_file(live_temp, "being written");

  auto start = test_support::run_invoke(VELMORA_INVOKE_PROGRAM, home.path(), {});
  EXPECT_FALSE(start.killed) << start.stderr_text;
  for (const auto& row : rows) {
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(home / row.where / row.name, ec)), row.stays) << row.where << "/" << row.name;
  }
  EXPECT_TRUE(fs::exists(live_temp));
}

}  // namespace

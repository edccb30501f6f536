// The installers and the readiness gate against a stand-in download server
// on 127.0.0.1 that serves programs and archives the test builds.
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app_core/yt_dlp/install.h"
#include "app_core/yt_dlp/lib.h"
#include "fixture.h"
#include "support/small_tmpfs.h"
#include "support/static_http_server.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;
using test_support::StaticHttpServer;
using Statuses = std::vector<std::string>;

namespace {

// A runnable script rather than plain bytes, because the installer also runs what it downloaded
// before accepting it. `context` takes the expected digest from this very text, so the script can
// be edited without touching a hash.
const std::string kYtdlpProgram = "#!/bin/sh\necho 2099.01.01\n";
const std::string kDenoProgram = "#!/bin/sh\necho 'deno 9.9.9'\n";

struct ZipEntry {
  std::string name;
  std::string data;
};

// A zip archive written to `file`; entries stored, not compressed.
std::string write_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  archive_write_open_filename(a, file.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // Name, type, mode and size all have to be on the entry before `archive_write_header`, which
    // takes them from there.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory and flushes the file, so it has to come before
  // `read_file`, or the returned bytes would be an incomplete archive.
  archive_write_close(a);
  archive_write_free(a);
  return read_file(file);
}

// The three Deno sources in the order they are tried: CDN, mirror, GitHub. The prefixes match the
// base URLs set in `context`, which lets a test fail or count one source without affecting the
// others.
const std::string kDenoCdn = "/cdn/libs/deno-x86_64-unknown-linux-gnu.zip";
const std::string kDenoMirror = "/mirror/libs/deno-x86_64-unknown-linux-gnu.zip";
const std::string kDenoGithub = "/gh/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip";

class Installers : public ::testing::Test {
 protected:
  // Points all three sources and both checksum lists at `server`, which callers have started by
  // then. yt-dlp's digest is preset, so its list is not needed unless a test clears it. Deno's is
  // not, so a test either sets `deno_sha256` or serves `/gh/deno.sha256sum`.
  YtdlpContext context(StaticHttpServer& server) {
    YtdlpContext ctx = test_context(dir_ / "data");
    ctx.settings.cdn_base = server.url("/cdn");
    ctx.settings.mirror_base = server.url("/mirror");
    ctx.settings.github_base = server.url("/gh");
    ctx.settings.ytdlp_sha256 = sha256_hex(kYtdlpProgram);
    ctx.settings.ytdlp_checksum_url = server.url("/gh/SHA2-256SUMS");
    ctx.settings.deno_checksum_url = server.url("/gh/deno.sha256sum");
    ctx.settings.ytdlp_download_timeout = std::chrono::seconds(5);
    ctx.settings.deno_download_timeout = std::chrono::seconds(60);
    ctx.emit = log_.sink();
    return ctx;
  }
  fs::path libs() const { return dir_ / "data" / "libs"; }
  // Installs Deno from a ZIP of `entries` that the first source serves.
  runtime::Result<std::string> install_deno_from(const std::vector<ZipEntry>& entries) {
    // Written beside `data`, not into `libs()`, so this copy can't be mistaken for an archive the
    // installer left behind.
    const std::string zip = write_zip(dir_ / "deno.zip", entries);
    StaticHttpServer server;
    server.serve(kDenoCdn, zip);
    server.start();
    auto ctx = context(server);
    // The digest of the exact bytes served, so the check passes and the outcome depends on the
    // unpacking alone.
    ctx.settings.deno_sha256 = sha256_hex(zip);
    return install_deno(ctx);
  }
  // Runs after each test of this fixture: a child process still alive, such as a program started
  // to see whether it works, fails the test.
  void TearDown() override { EXPECT_TRUE(eventually([] { return child_pids().empty(); })); }

  // GoogleTest builds a new fixture for each test, so installs don't carry over between tests.
  // Rounds of a loop inside one test do share the folder and have to reset it themselves.
  TempDir dir_;
  // Collects the events of every context the test makes. A round that compares the full list of
  // statuses has to empty it first, holding its mutex.
  EventLog log_;
};

const std::string kYtdlpCdn = "/cdn/libs/yt-dlp_linux";
const std::string kYtdlpMirror = "/mirror/libs/yt-dlp_linux";
const std::string kYtdlpGithub = "/gh/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux";

}  // namespace

TEST_F(Installers, SourceOneMissingSourceTwoServesAndTheProgramIsInPlace) {
  StaticHttpServer server;
  server.serve(kYtdlpCdn, "not here", "text/plain", 404);
  server.serve(kYtdlpMirror, kYtdlpProgram);
  server.serve(kYtdlpGithub, kYtdlpProgram);
  server.start();
  auto ctx = context(server);
  write_file(libs() / "yt-dlp", "old");  // replaced: an installation always downloads

  auto path = install_ytdlp_internal(ctx);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (libs() / "yt-dlp").string());
  EXPECT_EQ(read_file(libs() / "yt-dlp"), kYtdlpProgram);
  EXPECT_TRUE(tool_present(libs() / "yt-dlp"));
  // GitHub would have served a good program too, so zero hits show that the install stops at the
  // first source that works.
  EXPECT_EQ(server.hits(kYtdlpGithub), 0);
  EXPECT_EQ(log_.statuses(kYtdlpInstallEvent),
            (Statuses{"downloading: 正在自动下载视频缓存组件...", "downloading: 正在下载... (源 1/3)",
                      "downloading: 正在下载... (源 2/3)", "completed: 视频缓存组件安装完成"}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(libs()), fs::directory_iterator()), 1);
}

// Source one answers 500 and source two delivers a program with the right digest that exits with
// 3, so both always fail. The third source varies by case, and its failure is the one the final
// error has to carry.
TEST_F(Installers, EverySourceFailingKeepsTheOldProgramAndNamesTheLastFailure) {
  struct Case {
    std::string name;
    std::function<void(StaticHttpServer&)> third;
    // A prefix only, since what follows can vary, such as the digests after "expected ".
    std::string last_error_prefix;
  };
  // In the format of `sha256sum`: digest, two spaces, file name. The first line fits the mirror's
  // program. The second belongs to another file name, so the installer has to pick the line by
  // name.
  const std::string checksum = sha256_hex("#!/bin/sh\nexit 3\n") + "  yt-dlp_linux\n" +
                               sha256_hex("unrelated") + "  yt-dlp_macos\n";
  const Case cases[] = {
      {"wrong digest", [](StaticHttpServer& s) { s.serve(kYtdlpGithub, "#!/bin/sh\necho evil\n"); },
       "SHA-256 mismatch for yt-dlp_linux: expected "},
      {"status", [](StaticHttpServer& s) { s.serve(kYtdlpGithub, "", "text/plain", 599); },
       "HTTP 599 <unknown status code>"},
      {"redirect loop", [](StaticHttpServer& s) { s.redirect(kYtdlpGithub, kYtdlpGithub); }, "Connection failed: "},
      {"stalled body", [](StaticHttpServer& s) { s.stall(kYtdlpGithub, 1000, "#!/bin/sh\n"); },
       "Failed to read response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticHttpServer server;
    server.serve("/gh/SHA2-256SUMS", checksum, "text/plain");
    server.serve(kYtdlpCdn, "", "text/plain", 500);
    server.serve(kYtdlpMirror, "#!/bin/sh\nexit 3\n");  // matches the list, but does not run
    c.third(server);
    server.start();
    {
      std::lock_guard lock(log_.mutex);
      log_.events.clear();
    }
    auto ctx = context(server);
    // Lowers the 5 seconds from `context`, so the stalled body doesn't hold up the test.
    ctx.settings.ytdlp_download_timeout = std::chrono::seconds(1);
    // With no preset digest the expected one comes from the served list. Otherwise the mirror's
    // script would already fail on its digest, and the case of a matching program that does not
    // run would go untested.
    ctx.settings.ytdlp_sha256.clear();
    write_file(libs() / "yt-dlp", "#!/bin/sh\necho old\n");
    fs::permissions(libs() / "yt-dlp", fs::perms::owner_all);

    auto path = install_ytdlp_internal(ctx);
    ASSERT_FALSE(path);
    // `rfind` with position 0 looks at the start of the string only, so a result of 0 means
    // "starts with".
    EXPECT_EQ(path.error().rfind("Failed to download yt-dlp from all sources. Last error: " + c.last_error_prefix, 0),
              0u)
        << path.error();
    EXPECT_EQ(read_file(libs() / "yt-dlp"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(log_.statuses(kYtdlpInstallEvent),
              (Statuses{"downloading: 正在自动下载视频缓存组件...", "downloading: 正在下载... (源 1/3)",
                        "downloading: 正在下载... (源 2/3)", "downloading: 正在下载... (源 3/3)",
                        "failed: 下载失败，请检查网络连接"}));
    EXPECT_EQ(server.hits(kYtdlpMirror), 1);
    // The one entry is the old program: three failed attempts leave no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(libs()), fs::directory_iterator()), 1);
  }
}

// An entry counts when the part of its name after the last `/` is exactly `deno`. `DENO`, `mydeno`
// and `bin\deno` are therefore passed over.
TEST_F(Installers, DenoArchivesAreSearchedForTheProgram) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: installed, with this content
    std::string installed;
    bool archive_left;
  };
  // In the first case `README` and `DENO` are skipped and `sub/dir/deno` is taken before the later
  // `deno`. The scripts that exit with 5 or 2 are decoys: finding one of them installed would show
  // a wrong choice.
  const Case cases[] = {
      {"program in a sub-folder, first match wins",
       {{"README", "x"}, {"DENO", "#!/bin/sh\nexit 5\n"},
        {"sub/dir/deno", kDenoProgram}, {"deno", "#!/bin/sh\nexit 2\n"}},
       "", kDenoProgram, false},
      {"no program", {{"README", "x"}, {"mydeno", "x"}}, "Failed to find deno binary in zip archive", "", false},
      {"a backslash is no separator", {{"bin\\deno", kDenoProgram}}, "Failed to find deno binary in zip archive", "",
       false},
      {"the program after a name with a backslash",
       {{"bin\\deno", "#!/bin/sh\nexit 3\n"}, {"bin/deno", kDenoProgram}}, "", kDenoProgram, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the last case installed, so an old `deno` can't pass for this one's result. The
    // installer has to create the folder again.
    fs::remove_all(libs());
    {
      std::lock_guard lock(log_.mutex);
      log_.events.clear();
    }
    auto path = install_deno_from(c.entries);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(read_file(libs() / "deno"), c.installed);
      EXPECT_EQ(log_.statuses(kDenoInstallEvent),
                (Statuses{"downloading: 正在下载 Deno JS 运行时...", "downloading: 正在下载 Deno... (源 1/3)",
                          "extracting: 正在解压 Deno...", "completed: Deno JS 运行时安装完成"}));
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), c.error);
      // `install_deno` reports this failure through its return value alone: no "failed" event
      // follows the extracting one.
      EXPECT_EQ(log_.statuses(kDenoInstallEvent).back(), "extracting: 正在解压 Deno...");
    }
    EXPECT_EQ(fs::exists(libs() / kDenoAsset), c.archive_left);
  }
}

// The file the program is unpacked into cannot be made, or fills the disk:
// the install fails with the system's text and its number, leaves no
// program behind and starts afresh next time.
TEST_F(Installers, DenoUnpackFailuresCarryTheSystemError) {
  // The name the installer unpacks to before the program gets its final name. The folder planted
  // in the first case blocks the install only while the two names agree.
  const fs::path unpacked = libs() / ".deno.download";
  // A program of 1 MiB, so the disk has room for its archive (stored, not
  // compressed) and then runs out while the program is unpacked beside it.
  const std::string program = kDenoProgram + std::string(1 << 20, '#');
  // The same single entry is packed again in `install_deno_from`, so this is also the size of the
  // archive that will be downloaded.
  const std::size_t archive_bytes = write_zip(dir_ / "size.zip", {{"deno", program}}).size();
  struct Case {
    std::string name;
    std::function<void(std::optional<test_support::SmallTmpfs>&)> plant;
    std::string error;
  } cases[] = {
      {"a folder where the file goes", [&](auto&) { fs::create_directories(unpacked); },
       "Failed to create output file: Is a directory (os error 21)"},
      {"a full disk",
       [&](auto& disk) {
         disk.emplace(libs(), 4 << 20);
         // The archive takes a little over 1 MiB and 256 KiB stay free after it. The download
         // therefore fits, while unpacking the 1 MiB program runs out of space partway.
         if (disk->mounted()) disk->leave_free(archive_bytes + (256 << 10));
       },
       "Failed to extract file: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(libs());
    fs::create_directories(libs());
    std::optional<test_support::SmallTmpfs> disk;
    c.plant(disk);
    // Mounting a tmpfs may be refused on this machine. The skip comes after the folder case has
    // already run.
    if (disk && !disk->mounted()) GTEST_SKIP() << disk->refusal();
    auto path = install_deno_from({{"deno", program}});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), c.error);
    EXPECT_FALSE(fs::exists(libs() / "deno"));
  }
}

TEST_F(Installers, ADamagedArchiveStaysForInspection) {
  StaticHttpServer server;
  // Begins with the signature of a zip entry, but no valid archive follows. The space after `\x04`
  // matters: a hex escape takes in all hex digits that follow it.
  const std::string junk = "PK\x03\x04 this is no archive";
  server.serve(kDenoCdn, junk);
  server.start();
  auto ctx = context(server);
  // The digest matches the junk, so the download is accepted and the failure comes from reading
  // the archive.
  ctx.settings.deno_sha256 = sha256_hex(junk);
  auto path = install_deno(ctx);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().rfind("Failed to read zip archive: ", 0), 0u) << path.error();
  // Unlike a readable archive without the program, which is removed, an unreadable one is kept.
  EXPECT_TRUE(fs::exists(libs() / kDenoAsset));
  EXPECT_FALSE(fs::exists(libs() / "deno"));
}

// CDN and mirror serve nothing here, so the install falls through to GitHub. No Deno digest is set
// either, which makes this the test that takes it from the checksum list.
TEST_F(Installers, TheRealDenoProgramFromItsArchive) {
  const fs::path deno = VELMORA_TEST_DENO;
  if (!fs::exists(deno)) GTEST_SKIP() << "Deno's npm package is not unpacked here";
  const fs::path zip = dir_ / "deno-real.zip";
  const std::string bytes = write_zip(zip, {{"deno", read_file(deno)}});
  StaticHttpServer server;
  server.serve_file(kDenoGithub, zip);
  server.serve("/gh/deno.sha256sum", sha256_hex(bytes) + "  deno-x86_64-unknown-linux-gnu.zip\n", "text/plain");
  server.start();
  auto ctx = context(server);
  auto path = install_deno(ctx);
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(answers_version(ctx, libs() / "deno"));
  EXPECT_FALSE(fs::exists(libs() / kDenoAsset));
}

TEST_F(Installers, ReadinessInstallsWhatIsMissingOnly) {
  StaticHttpServer server;
  server.serve(kYtdlpCdn, kYtdlpProgram);
  server.serve(kDenoCdn, "", "text/plain", 404);
  server.start();
  auto ctx = context(server);
  // All Deno sources answer 404, so no body is ever compared with this digest.
  ctx.settings.deno_sha256 = sha256_hex("whatever");

  // Both missing, yt-dlp installs, Deno fails: still ready. Under the
  // loosest umask the program and its folders are the user's alone to change.
  const mode_t old_umask = ::umask(0);
  // The umask belongs to the whole process. It is put back straight after this call and before the
  // first ASSERT, which could leave the test early with the umask still 0.
  auto ready = ensure_ytdlp_ready(ctx);
  ::umask(old_umask);
  ASSERT_TRUE(ready) << ready.error();
  // `lstat` looks at the name itself rather than at a link's target. A missing path gives 0, which
  // matches none of the expected modes.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(libs()), 0700u);
  EXPECT_EQ(mode_of(libs() / "yt-dlp"), 0755u);
  EXPECT_EQ(*ready, libs() / "yt-dlp");
  EXPECT_EQ(log_.statuses(kAutoInstallEvent),
            (Statuses{"installing: 正在自动安装视频缓存组件...", "completed: 视频缓存组件安装完成"}));
  // Deno's failure shows up in its own event only, while the overall installation above still
  // reports "completed".
  EXPECT_EQ(log_.statuses(kDenoInstallEvent).back(), "failed: 下载失败，请检查网络连接");
  EXPECT_TRUE(check_ytdlp_installed(ctx));

  // Both present: no event, no request.
  write_file(libs() / "deno", kDenoProgram);
  fs::permissions(libs() / "deno", fs::perms::owner_all);
  {
    std::lock_guard lock(log_.mutex);
    log_.events.clear();
  }
  // The first call already downloaded from here, so the count is compared with its earlier value,
  // not with 0.
  const int before = server.hits(kYtdlpCdn);
  ASSERT_TRUE(ensure_ytdlp_ready(ctx));
  EXPECT_TRUE(log_.events.empty());
  EXPECT_EQ(server.hits(kYtdlpCdn), before);

  // A program in a folder others may write could be theirs: it counts as
  // missing and is installed again.
  fs::permissions(libs(), fs::perms::all);
  EXPECT_FALSE(check_ytdlp_installed(ctx));
  fs::permissions(libs(), fs::perms(0700));
  // The same file counts again once the folder's mode is back, so it was the folder that ruled it
  // out.
  EXPECT_TRUE(check_ytdlp_installed(ctx));
}

TEST_F(Installers, ReadinessFailsWhenYtdlpCannotBeInstalledAndLeavesDenoAlone) {
  StaticHttpServer server;
  server.start();  // every source answers 404
  auto ctx = context(server);
  auto ready = ensure_ytdlp_ready(ctx);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().rfind("Failed to install video downloader: Failed to download yt-dlp from all sources. "
                                "Last error: HTTP 404 Not Found",
                                0),
            0u)
      << ready.error();
  auto auto_events = log_.statuses(kAutoInstallEvent);
  ASSERT_EQ(auto_events.size(), 2u);
  EXPECT_EQ(auto_events[1].rfind("failed: 安装失败: Failed to download yt-dlp", 0), 0u);
  // Deno is tried only after yt-dlp is in place, so its event never appears here.
  EXPECT_TRUE(log_.statuses(kDenoInstallEvent).empty());
  EXPECT_FALSE(check_ytdlp_installed(ctx));
}

TEST_F(Installers, OfflineReadinessDownloadsNothing) {
  // Every source is counted (and would fail); none may be asked.
  const std::vector<std::string> sources = {kYtdlpCdn, kYtdlpMirror, kYtdlpGithub,
                                            kDenoCdn,  kDenoMirror,  kDenoGithub};
  StaticHttpServer server;
  for (const auto& s : sources) server.serve(s, "", "text/plain", 404);
  server.start();
  auto ctx = context(server);
  ctx.settings.offline = true;
  // Summed over all six sources and checked once at the end, so it covers both readiness calls.
  auto requests = [&] {
    int n = 0;
    for (const auto& s : sources) n += server.hits(s);
    return n;
  };

  // yt-dlp missing: refused at once, naming where it belongs.
  auto missing = ensure_ytdlp_ready(ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to install video downloader: not downloaded while VELMORA_OFFLINE=1; put "
                             "yt-dlp at " + (libs() / "yt-dlp").string());

  // yt-dlp present, Deno missing: ready without it.
  write_file(libs() / "yt-dlp", kYtdlpProgram);
  fs::permissions(libs() / "yt-dlp", fs::perms::owner_all);
  auto ready = ensure_ytdlp_ready(ctx);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, libs() / "yt-dlp");
  EXPECT_FALSE(fs::exists(libs() / "deno"));
  EXPECT_EQ(requests(), 0);
  std::lock_guard lock(log_.mutex);
  EXPECT_TRUE(log_.events.empty());
}

TEST(YtdlpSettings, OfflineIsOnlyTheValueOne) {
  const char* before = std::getenv("VELMORA_OFFLINE");
  // Copied, because the pointer from `getenv` may no longer be valid once `setenv` changes the
  // variable.
  const std::string kept = before ? before : "";
  // The empty string is a variable that is set but has no value, and it has to leave offline mode
  // off just like "0" and "yes".
  for (auto [value, offline] : {std::pair{"1", true}, {"0", false}, {"", false}, {"yes", false}}) {
    ::setenv("VELMORA_OFFLINE", value, 1);
    EXPECT_EQ(YtdlpSettings::from_environment().offline, offline) << value;
  }
  // Restores the environment for later tests in this process. A variable that was unset is removed
  // again, not left set to an empty string.
  if (before) ::setenv("VELMORA_OFFLINE", kept.c_str(), 1);
  else ::unsetenv("VELMORA_OFFLINE");
}

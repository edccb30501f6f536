/*
 * Exercises the installer that writes a small sh script for launching the program from a terminal,
 * and the status reported about it. Most cases take a ShimFixture, change one condition in its
 * home folder or ShimEnvironment, call install_cli_shim and then compare the message, the status,
 * the files on disk and the events the headless app recorded. A script goes to ~/.local/bin first
 * and to a data folder if that place cannot be written. A content window has to be open before the
 * install when a test expects the PATH event, because without one nothing is emitted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_core/cli_shim.h"
#include "platform/process.h"
#include "records/record.h"
#include "support.h"

namespace {

using namespace app_core::setup;
using app_core_test::Headless;
using app_core_test::LogCapture;
using app_core_test::read_file;
using app_core_test::TempDir;
namespace fs = std::filesystem;

// A stand-in for the executable: prints its arguments one per line and exits 7.
fs::path write_fake_exe(const fs::path& dir) {
  // The folder name holds a blank, a single quote, double quotes and a dollar sign, so a shim that
  // quotes its target wrongly cannot start it. The file itself must be called velmora: an
  // executable by another name is refused by the installer.
  auto exe = dir / "it's a \"velmora\" $HOME" / "velmora";
  fs::create_directories(exe.parent_path());
  // The stream is a temporary and closes at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing. The brackets in the output show
  // where one argument ends and the next begins.
  std::ofstream(exe) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\nexit 7\n";
  // A newly written file has no execute bit; this call replaces its whole mode with 0700.
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

// Members are destroyed in reverse order, so the temporary home outlives the headless app and the
// environment that names paths inside it.
struct ShimFixture {
  TempDir home;
  Headless h;
  ShimEnvironment env;
  ShimFixture() {
    env.home = home.path().string();
    // ~/.local/bin is left out on purpose: an install then reports that PATH needs a change,
    // unless the test puts the folder in.
    env.path = "/usr/bin:/bin";
    env.exe = write_fake_exe(home / "opt");
  }
};

// Returns the permission bits together with setuid, setgid and sticky, without the file type. If
// stat fails, the zeroed struct gives 0, so a missing file fails a comparison with 0755 instead of
// yielding garbage.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CliShim, CommandNamesAndQuoting) {
  // The command is in lower case, and some names are shortened while others stay whole: Velmora
  // gives velm, Quintex gives quintex. Blanks are kept, and É becomes é, so the folding has to go
  // beyond ASCII.
  const std::pair<const char*, const char*> names[] = {
      {"Velmora", "velm"}, {"VELMORA", "velm"}, {"Marbleops", "marbleo"}, {"Quintex", "quintex"},
      {"My App", "my app"}, {"ÉCOLE", "école"}, {"app", "app"}};
  for (auto [product, command] : names) EXPECT_EQ(cli_command_name(product), command) << product;
  // Nothing can be escaped inside single quotes in sh, so the quote closes the string, adds an
  // escaped quote and opens it again.
  EXPECT_EQ(shell_single_quote("a'b"), "'a'\\''b'");
  // exec replaces the shell with the program, so the exit code comes from the program itself, and
  // the quoted "$@" keeps arguments with blanks in one piece.
  EXPECT_EQ(shim_script("/opt/v m/velmora"),
            "#!/bin/sh\n# Velmora command shim: rewritten at each launch of Velmora\nexec '/opt/v m/velmora' \"$@\"\n");
}

TEST(CliShim, DirOnPathSplitsOnColons) {
  // A trailing slash makes no difference, whether it stands on the PATH entry or, as in the next
  // check, on the folder asked about.
  EXPECT_TRUE(dir_on_path("/home/u/.local/bin", "/usr/bin:/home/u/.local/bin/:/bin"));
  EXPECT_TRUE(dir_on_path("/home/u/.local/bin/", "/home/u/.local/bin"));
  // A semicolon is no separator here, so the whole text counts as one entry and does not match.
  EXPECT_FALSE(dir_on_path("/home/u/.local/bin", "/usr/bin;/home/u/.local/bin"));
  EXPECT_FALSE(dir_on_path("/home/u/.local/bin", "/HOME/U/.local/bin"));  // Linux paths keep their case
  // Entries are compared as written: neither $HOME nor ~ is expanded.
  EXPECT_FALSE(dir_on_path("/home/u/.local/bin", "$HOME/.local/bin:~/.local/bin"));
  EXPECT_FALSE(dir_on_path("/home/u/.local/bin", ""));
  EXPECT_FALSE(dir_on_path("/home/u/.local/bin", "::"));
}

TEST(CliShim, InstallsAnExecutableShimThatPassesArgumentsAndExitCode) {
  ShimFixture f;
  f.env.path = "/usr/bin:" + (f.home / ".local/bin").string();
  f.h.window("main");
  auto result = install_cli_shim(f.h.app(), f.env);
  const fs::path shim = f.home / ".local/bin/velm";
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "CLI 'velm' installed at " + shim.string() + " (already in PATH)");
  EXPECT_EQ(mode_of(shim), 0755u);
  EXPECT_EQ(read_file(shim), shim_script(*f.env.exe));
  EXPECT_TRUE(f.h.events_named("cli-path-setup-needed").empty());
  // Comparing the whole text fixes the field names, their order and the null note. The method for
  // ~/.local/bin reads windows-apps-alias on Linux too; the fallback folder reports
  // local-app-data.
  EXPECT_EQ(records::to_json(result.status),
            "{\"installed\":true,\"command\":\"velm\",\"shimPath\":\"" + shim.string() +
                "\",\"inPath\":true,\"method\":\"windows-apps-alias\",\"supported\":true,\"note\":null}");

  // Starts the installed shim for real. The quoted and dollar arguments must come out unchanged,
  // and exit code 7 is the fake executable's own, so both have passed through the script.
  auto run = platform::run_captured({shim.string(), "one", "two words", "'q'", "$HOME"}, {}, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 7);
  EXPECT_EQ(run->stdout_text, "[one]\n[two words]\n['q']\n[$HOME]\n");

  // Rewritten at the next launch, pointing at the executable that runs then.
  f.env.exe = write_fake_exe(f.home / "opt2");
  ASSERT_TRUE(install_cli_shim(f.h.app(), f.env).success);
  EXPECT_EQ(read_file(shim), shim_script(*f.env.exe));
}

TEST(CliShim, UserBinNotOnPathAsksForTheProfileLine) {
  ShimFixture f;
  f.h.window("main");
  auto result = install_cli_shim(f.h.app(), f.env);
  ASSERT_TRUE(result.success);
  EXPECT_NE(result.message.find("please add the directory to your PATH"), std::string::npos);
  auto events = f.h.events_named("cli-path-setup-needed");
  ASSERT_EQ(events.size(), 1u);
  // $PATH stands in double quotes so that the shell expands it, while the folder stands in single
  // quotes so that nothing in its name is expanded.
  EXPECT_EQ(events[0].payload["export_command"], "export PATH=\"$PATH:\"'" + (f.home / ".local/bin").string() + "'");
  EXPECT_EQ(events[0].payload["shell_config"], "~/.profile");
  EXPECT_FALSE(result.status.in_path);
  EXPECT_TRUE(result.status.note.has_value());
}

TEST(CliShim, FallbackFolderWhenUserBinIsUnwritable) {
  LogCapture log;
  ShimFixture f;
  fs::create_directories(f.home / ".local");
  // A plain file where the folder should be makes the write fail even for root, whom permission
  // bits would not stop.
  std::ofstream(f.home / ".local/bin") << "not a folder";
  f.h.window("main");
  auto result = install_cli_shim(f.h.app(), f.env);
  const fs::path dir = f.home / ".local/share/Programs/Velmora/bin";
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "CLI 'velm' installed at " + (dir / "velm").string() +
                                " — please add the directory to your PATH");
  EXPECT_EQ(mode_of(dir / "velm"), 0755u);
  EXPECT_EQ(result.status.method, "local-app-data");
  EXPECT_TRUE(result.status.installed);
  EXPECT_EQ(result.status.note, "Add this directory to your user PATH: " + dir.string());
  auto events = f.h.events_named("cli-path-setup-needed");
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dumped text also checks the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(events[0].payload.dump(),
            nlohmann::ordered_json({{"command_name", "velm"},
                                    {"symlink_path", (dir / "velm").string()},
                                    {"shell_config", "~/.profile"},
                                    {"export_command", "export PATH=\"$PATH:\"'" + dir.string() + "'"}})
                .dump());
  EXPECT_TRUE(log.contains("WARN app_core::setup] [CLI Install] ~/.local/bin unwritable (~/.local/bin write failed: "));

  // XDG_DATA_HOME moves the fallback; with no content window nothing is emitted.
  Headless lone;
  f.env.xdg_data_home = (f.home / "xdg").string();
  // The plain file still blocks ~/.local/bin, so this install reaches the fallback as well, now
  // below the xdg folder.
  auto again = install_cli_shim(lone.app(), f.env);
  ASSERT_TRUE(again.success);
  EXPECT_TRUE(fs::exists(f.home / "xdg/Programs/Velmora/bin/velm"));
  EXPECT_TRUE(lone.events_named("cli-path-setup-needed").empty());
}

TEST(CliShim, FailuresAreResultsNotErrors) {
  ShimFixture f;
  fs::create_directories(f.home / ".local");
  std::ofstream(f.home / ".local/bin") << "x";
  // Blocks the fallback too, since its folder would have to be made below .local/share. Both
  // layers then end with ENOTDIR, which is error 20 on Linux.
  std::ofstream(f.home / ".local/share") << "x";
  auto both = install_cli_shim(f.h.app(), f.env);
  EXPECT_FALSE(both.success);
  // The system's errors carry their numbers.
  EXPECT_EQ(both.message,
            "Both install locations failed.\nLayer 1: ~/.local/bin write failed: Not a directory (os error 20)\n"
            "Layer 2 (mkdir): Not a directory (os error 20)");
  EXPECT_FALSE(both.status.installed);

  ShimEnvironment no_home = f.env;
  no_home.home.reset();
  auto r = install_cli_shim(f.h.app(), no_home);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "HOME env var not set");
  EXPECT_EQ(r.status.shim_path, "");
  EXPECT_EQ(r.status.note, "HOME env var not set");

  ShimEnvironment no_exe = f.env;
  // env.exe holds either a path or an error; the error's text is appended to the installer's own
  // message.
  no_exe.exe = runtime::Err("readlink failed");
  EXPECT_EQ(install_cli_shim(f.h.app(), no_exe).message, "Could not determine current executable path: readlink failed");
}

TEST(CliShim, OnlyOurOwnShimIsEverReplaced) {
  // What may already bear the name in ~/.local/bin: each is left as it is
  // and reported; nothing is written in the fallback folder either.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // The link is the delicate case: writing through it would change the file it points to. The
  // empty file shows that a file without the shim's content counts as somebody else's.
  const Case cases[] = {
      {"the user's own script", [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\necho mine\n"; }},
      {"a link", [](const fs::path& p) { fs::create_symlink("/bin/true", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"an empty file", [](const fs::path& p) { std::ofstream{p}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShimFixture f;
    const fs::path shim = f.home / ".local/bin/velm";
    fs::create_directories(shim.parent_path());
    c.make(shim);
    // symlink_status looks at the entry itself. Following the link would report the type of
    // /bin/true and hide that the link had been replaced.
    const auto before = fs::symlink_status(shim).type();
    const std::string content = fs::is_regular_file(fs::symlink_status(shim)) ? read_file(shim) : "";
    auto result = install_cli_shim(f.h.app(), f.env);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "The name 'velm' is taken: " + shim.string() +
                                  " is not Velmora's command shim and was left as it is");
    EXPECT_EQ(fs::symlink_status(shim).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(read_file(shim), content);
    }
    EXPECT_FALSE(result.status.installed);
    EXPECT_EQ(result.status.note, result.message);
    // A taken name ends the install, unlike an unwritable folder, which leads on to the fallback.
    EXPECT_FALSE(fs::exists(f.home / ".local/share/Programs"));
  }
  // A shim of ours from an earlier launch is replaced.
  ShimFixture f;
  ASSERT_TRUE(install_cli_shim(f.h.app(), f.env).success);
  // The older shim names a different executable, so it must be recognised without matching the
  // path of the program running now.
  f.env.exe = write_fake_exe(f.home / "opt2");
  ASSERT_TRUE(install_cli_shim(f.h.app(), f.env).success);
  EXPECT_EQ(read_file(f.home / ".local/bin/velm"), shim_script(*f.env.exe));
}

TEST(CliShim, AProgramThatIsNotVelmoraNeverWritesTheShim) {
  ShimFixture f;
  // No file is created at this path; the refusal comes before anything is written in either
  // folder.
  const fs::path harness = f.home / "build" / "invoke";
  f.env.exe = harness;
  auto result = install_cli_shim(f.h.app(), f.env);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "CLI not installed: " + harness.string() + " is not the velmora executable");
  EXPECT_FALSE(fs::exists(f.home / ".local/bin/velm"));
  EXPECT_FALSE(fs::exists(f.home / ".local/share/Programs"));
}

TEST(CliShim, StatusWithoutAnyShim) {
  ShimFixture f;
  auto s = cli_install_status("Velm Local", f.env);
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.command, "velm local");
  EXPECT_EQ(s.shim_path, (f.home / ".local/bin/velm local").string());
  EXPECT_EQ(s.method, "windows-apps-alias");
  // Asking for the status alone adds no note, although ~/.local/bin is missing from PATH here.
  EXPECT_FALSE(s.note.has_value());
  // The folder drops the blank from the product name, while the command above keeps it: VelmLocal
  // against velm local.
  EXPECT_EQ(fallback_bin_dir(f.env, "Velm Local"), f.home / ".local/share/Programs/VelmLocal/bin");
}

}  // namespace

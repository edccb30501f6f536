// `velm auth`, `velm check-update`/`upgrade` and `velm skill` run as the real
// executable against stand-ins on 127.0.0.1: an identity service, a release
// server, a browser started as the opener, a test signing key and a fake
// installation folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <nlohmann/json.hpp>

#include "app_core/cli_skill/skill.h"
#include "support/browser_opener.h"
#include "support/eventually.h"
#include "support/identity_service.h"
#include "support/minisign_keys.h"
#include "support/release_server.h"
#include "support/small_tmpfs.h"
#include "support/tar_archive.h"
#include "support/velm_runner.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(VelmAuth, LoginThroughTheBrowserStoresTheTokenThatCheckThenUses) {
  test_support::VelmRunner velm(VELMORA_EXE);
  test_support::IdentityService identity;
  test_support::BrowserOpener browser;
  identity.token("vt_live_abcdefghijklmnop");
  fs::create_directories(velm.settings_path().parent_path());
  // The file is seeded with a plain setting and with a VelmoraApp entry whose value is a string
  // that holds JSON, not an object. Both have to survive the login, which adds its token to the
  // existing document instead of writing a new one.
  std::ofstream(velm.settings_path()) << R"({"theme":"dark","VelmoraApp":"{}"})";
  const Env env{{"VELM_API_URL", identity.origin() + "/api"}, {"VELMORA_OPENER", browser.script()}};

  auto r = velm.run({"auth", "login"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Login successful! Token saved.\nRun `velm auth check` to verify, or `velm summarize <URL>` to start.\n");
  // ordered_json keeps the members in the order of the file, where plain nlohmann::json would sort
  // them by key. The dump therefore checks the order as well: theme, VelmoraApp, and the new
  // VelmoraApiToken at the end.
  auto settings = nlohmann::ordered_json::parse(read_file(velm.settings_path()));
  EXPECT_EQ(settings.dump(), R"({"theme":"dark","VelmoraApp":"{}","VelmoraApiToken":"vt_live_abcdefghijklmnop"})");
  // The browser runs on its own and may still be loading its last page when velm exits. page() and
  // opened() are read after this wait, and a failed wait prints the script's trace to show how far
  // it came.
  ASSERT_TRUE(browser.wait_done()) << r.err << "\n" << test_support::read_file(browser.dir() / "trace");
  EXPECT_NE(browser.page().find("Login Successful!"), std::string::npos);
  // Exactly one address may be opened, and stopping here on any other count also keeps the index
  // below in range. The S256 method in that address means the browser carries a hash of the
  // login's secret, not the secret itself.
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_NE(browser.opened()[0].find("&code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(r.out.find("vt_live"), std::string::npos);
  EXPECT_EQ(r.err.find("vt_live"), std::string::npos) << "the token is never printed";

  // A 400 from the probe still counts as connected, unlike the 401, 403 and 429 in
  // CheckTellsEachCredentialAndAnswerApart, which end with exit code 1.
  identity.probe_status(400);
  auto check = velm.run({"auth", "check"}, env);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // The token is shown by its first four and last four characters with dots between them, so a
  // user can recognise it without the whole of it reaching the output.
  EXPECT_EQ(check.out, "Auth: API token (vt_l...mnop)\nStatus: connected\n");
  auto probe = identity.server().requests().back();
  EXPECT_EQ(probe.path, "/api/v1/summarize");
  EXPECT_EQ(probe.header("x-api-token"), "vt_live_abcdefghijklmnop");
}

// A login whose token cannot be kept has failed: the exit code says so and
// the error names the cause; the settings file is left as it was.
TEST(VelmAuth, LoginThatCannotSaveTheTokenFailsWithTheCause) {
  // Each case prepares one way for the save to fail. The first two share their expected text up to
  // the colon, because what follows depends on the parser or the system and is not compared.
  struct Case {
    const char* name;
    const char* settings;  // what the settings file holds before, or nullptr for a folder at its name
    bool full_disk;
    const char* cause;
  } cases[] = {
      {"settings file that is not JSON", "{\"theme\":", false,
       "could not save token: Cannot update the settings file (left unchanged): "},
      {"a folder at the settings file's name", nullptr, false,
       "could not save token: Cannot update the settings file (left unchanged): "},
      {"settings folder on a full disk", R"({"theme":"dark"})", true, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::VelmRunner velm(VELMORA_EXE);
    const fs::path folder = velm.settings_path().parent_path();
    fs::create_directories(folder);
    // The small disk exists in one case only, hence the optional. It is mounted before the
    // settings file is written, since a mount hides whatever the folder held before, and it is
    // declared after velm so that it is destroyed first.
    std::optional<test_support::SmallTmpfs> disk;
    if (c.full_disk) {
      disk.emplace(folder, 1 << 20);
      // GTEST_SKIP returns from the whole test, not from one round of the loop. The disk case
      // stands last in the list, so the two cases that need no mount have run by then.
      if (!disk->mounted()) GTEST_SKIP() << disk->refusal();
    }
    if (c.settings) std::ofstream(velm.settings_path()) << c.settings;
    else fs::create_directories(velm.settings_path());
    if (disk) {
      // The disk is filled after the settings file is in place: the old content has to fit, and
      // the login must then find no room for the new one.
      ASSERT_TRUE(disk->fill_from_another_process());
    }
    test_support::IdentityService identity;
    test_support::BrowserOpener browser;
    identity.token("vt_live_abcdefghijklmnop");
    const Env env{{"VELM_API_URL", identity.origin() + "/api"}, {"VELMORA_OPENER", browser.script()}};
    auto r = velm.run({"auth", "login"}, env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Login successful"), std::string::npos) << r.out;
    // The old content is compared byte for byte, so even a file that is not JSON must come through
    // as it was. The folder case has no content to compare.
    if (c.settings) {
      EXPECT_EQ(read_file(velm.settings_path()), c.settings);
    }
    ASSERT_TRUE(browser.wait_done());
    // The page in the browser follows the save and not merely the arrival of the token: when the
    // token could not be stored, the user must not read there that the login worked.
    EXPECT_EQ(browser.page().find("Login Successful!"), std::string::npos);
  }
}

// One velm and one service serve all the cases, so each round first removes the settings folder
// and sets its own probe status. The last run has no credential at all and must fail with its own
// message.
TEST(VelmAuth, CheckTellsEachCredentialAndAnswerApart) {
  test_support::VelmRunner velm(VELMORA_EXE);
  test_support::IdentityService service;
  const std::string api = service.origin() + "/api";
  struct Case {
    const char* name;
    std::string settings;  // empty: no settings file
    Env env;
    // This is the status the service gives to the check's request. The desktop session expects
    // exit code 0 although the service would answer 500, because that case sends no request.
    int probe;
    int code;
    std::string out;
  } cases[] = {
      {"desktop session, never sent", R"({"VelmoraApp":"{\"access_token\":\"sess_0123456789abcdef\"}"})", {}, 500, 0,
       "Auth: desktop session (sess...cdef)\nSource: " + velm.settings_path().string() + "\nStatus: token loaded\n"},
      {"refused", "", {{"VELM_API_TOKEN", "tok_0123456789abcdef"}}, 403, 1,
       "Auth: API token (tok_...cdef)\nStatus: could not verify (network error)\n"},
      {"rate limited", "", {{"VELM_API_TOKEN", "tok_0123456789abcdef"}}, 429, 1,
       "Auth: API token (tok_...cdef)\nStatus: could not verify (network error)\n"},
      {"expired", "", {{"VELM_API_TOKEN", "tok_0123456789abcdef"}}, 401, 1,
       "Auth: API token (tok_...cdef)\nStatus: token expired or invalid\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(velm.settings_path().parent_path());
    if (!c.settings.empty()) {
      fs::create_directories(velm.settings_path().parent_path());
      std::ofstream(velm.settings_path()) << c.settings;
    }
    service.probe_status(c.probe);
    // The service's log grows over all rounds, so "nothing was sent" is measured as no growth
    // since this point, not as an empty log.
    const auto before = service.server().requests().size();
    Env env = c.env;
    env.emplace_back("VELM_API_URL", api);
    auto r = velm.run({"auth", "check"}, env);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // The name is turned into a std::string because == between two const char* would compare
    // addresses, not text.
    if (c.name == std::string("desktop session, never sent")) {
      EXPECT_EQ(service.server().requests().size(), before);
    }
  }
  fs::remove_all(velm.settings_path().parent_path());
  auto none = velm.run({"auth", "check"}, {{"VELM_API_URL", api}});
  EXPECT_EQ(none.exit_code, 1);
  // rfind with start position 0 can match at position 0 only, which makes this a prefix test. The
  // text after the first line may change without breaking it.
  EXPECT_EQ(none.err.rfind("No authentication found.\n", 0), 0u) << none.err;
}

// The argument "-" makes velm take the token from its input. The command just prints: the token
// shows up in the output and no settings file appears, in contrast to a login. Input that ends
// without a byte is an error with exit code 1, not an empty token.
TEST(VelmAuth, SetTokenReadsTheTokenFromStandardInput) {
  test_support::VelmRunner velm(VELMORA_EXE);
  auto r = velm.run_with_input({"auth", "set-token", "-"}, "vt_from_stdin_42\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("vt_from_stdin_42"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(velm.settings_path())) << "set-token stores nothing";
  auto empty = velm.run_with_input({"auth", "set-token", "-"}, "");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "No token on standard input\n");
}

// The fixture builds an installation folder under the runner's root and points velm at it, at the
// release server and at the test key through env_. The tests then judge a run by the content of
// install_/velmora: "old program" means that nothing was replaced.
class VelmUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = velm_.root() / "opt" / "velmora";
    fs::create_directories(install_);
    std::ofstream(install_ / "velmora") << "old program";
    fs::permissions(install_ / "velmora", fs::perms::owner_all);
    env_ = {{"VELMORA_UPDATER_ENDPOINTS", releases_.manifest_url()},
            {"VELMORA_UPDATER_PUBKEY", test_support::base64(key_.public_key_file())},
            {"VELMORA_INSTALL_DIR", install_.string()}};
  }
  // The served bytes and the signature are made from the same argument, so they fit each other. A
  // test that needs a faulty download calls this first and then registers the same bytes again
  // with the fault, which leaves the manifest and its signature valid.
  void publish(const std::string& version, const std::string& bytes, const std::string& comment, bool signed_) {
    releases_.artifact("velmora.tar.gz", bytes);
    releases_.manifest(test_support::release_manifest(
        version, "linux-x86_64", releases_.artifact_url("velmora.tar.gz"),
        signed_ ? test_support::base64(key_.sign(bytes, comment)) : ""));
  }

  test_support::VelmRunner velm_{VELMORA_EXE};
  test_support::ReleaseServer releases_;
  test_support::TestMinisignKey key_;
  fs::path install_;
  Env env_;
};

// One archive is offered three times. The first two offers must stop at the manifest, and the
// third installs, so a failure here separates a wrong refusal from a wrong installation.
TEST_F(VelmUpgrade, ASignedNewerReleaseIsInstalledAndNothingElseIs) {
  const std::string archive = test_support::make_tar_gz({{"velmora", "new program", 0755}, {"share/readme", "hi"}});
  // The running version, as `--version` ends with it.
  std::string running = velm_.run({"--version"}, env_).out;
  while (!running.empty() && running.back() == '\n') running.pop_back();
  // What follows the last blank is the version: "velm 1.2.3" would give "1.2.3". Without a blank,
  // rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
  running = running.substr(running.rfind(' ') + 1);
  struct Case {
    const char* name;
    std::string version, comment;
    bool signed_;
    int code;
    std::string message;
  } cases[] = {
      {"unsigned", "99.0.0", "", false, 1, "carries no signature"},
      {"the running version", running, "", true, 0, "\nYou are already on the latest version: " + running + "\n"},
  };
  for (const auto& c : cases) {
    publish(c.version, archive, c.comment, c.signed_);
    auto r = velm_.run({"upgrade"}, env_);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(read_file(install_ / "velmora"), "old program") << c.name;
  }
  // The count covers both rounds: an unsigned release and the running version are settled from the
  // manifest alone, before any byte of the archive is asked for.
  EXPECT_EQ(releases_.artifact_requests(), 0u);
  EXPECT_TRUE(fs::is_empty(velm_.tmp()));

  publish("99.0.0", archive, "timestamp:1\tversion:99.0.0", true);
  auto check = velm_.run({"check-update"}, env_);
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_NE(check.out.find(" -> 99.0.0\n\nTo update, run: velm upgrade\n"), std::string::npos) << check.out;
  // The installation goes through the verb `self-update`, while the refused cases went through
  // `upgrade`, so both names are exercised. The archive's second member, share/readme, must land
  // beside the program.
  auto r = velm_.run({"self-update"}, env_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(install_ / "velmora"), "new program");
  EXPECT_EQ(read_file(install_ / "share/readme"), "hi");
  EXPECT_TRUE(fs::is_empty(velm_.tmp()));
}

// Ctrl+C while the release is downloading: the run ends as an interrupted
// run does and its private download folder goes with it.
TEST_F(VelmUpgrade, AnInterruptedDownloadLeavesNothing) {
  const std::string archive = test_support::make_tar_gz({{"velmora", "new program", 0755}});
  publish("99.0.0", archive, "version:99.0.0", true);
  test_support::ArtifactFaults stall;
  // The server sends half of the archive and then holds the connection, so the download stays
  // unfinished for as long as the test needs to send its signal.
  stall.stall_after = archive.size() / 2;
  releases_.artifact("velmora.tar.gz", archive, stall);
  auto child = velm_.spawn({"upgrade"}, env_);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test_support::eventually([&] { return !fs::is_empty(velm_.tmp()); }, std::chrono::seconds(60)));
  // The folder in TMPDIR shows that velm has begun, and this request shows that the download
  // itself is under way. Both are awaited, since a signal sent earlier would test another moment
  // of the run.
  ASSERT_TRUE(test_support::eventually([&] { return releases_.artifact_requests() == 1; }));
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  auto status = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  // The process has to die by SIGINT itself and not exit with a number of its own, so a calling
  // shell sees an interrupted command. Its folder must be gone although the signal ended it.
  EXPECT_EQ(status->signal, SIGINT);
  EXPECT_TRUE(fs::is_empty(velm_.tmp()));
  EXPECT_EQ(read_file(install_ / "velmora"), "old program");
}

// Bytes that no compression shrinks, so the archive is as large as its file.
std::string noise(std::size_t n) {
  // The fixed seed gives the same bytes on every run, so archive sizes do not vary between runs.
  // The cast keeps the low byte of each number.
  std::mt19937 random(80);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A write the system refuses (here a file-size limit, as `ulimit -f` sets)
// says the system's reason, and the partial download goes.
TEST_F(VelmUpgrade, AFailedWriteSaysWhyAndLeavesNothing) {
  // The 256 KiB of noise stay about that large in the archive, while the limit of 8 blocks allows
  // a few kilobytes. The write is therefore refused early in the download.
  const std::string archive = test_support::make_tar_gz({{"velmora", noise(256 * 1024), 0755}});
  publish("99.0.0", archive, "version:99.0.0", true);
  auto r = velm_.run_with_file_size_limit({"upgrade"}, 8, env_);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("\nFailed to write to temp file: File too large"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(velm_.tmp()));
  EXPECT_EQ(read_file(install_ / "velmora"), "old program");
}

// The release unpacked onto a disk that fills (from another process, before
// the run) fails with the system's reason and keeps the installed program.
TEST_F(VelmUpgrade, AnUnpackingOntoAFullDiskNamesTheCauseAndKeepsTheOldProgram) {
  const std::string archive = test_support::make_tar_gz({{"velmora", noise(512 * 1024), 0755}});
  publish("99.0.0", archive, "version:99.0.0", true);
  // With no room left, the unpacking fails at once. With 128 KiB free, the 512 KiB program is
  // begun and breaks off midway, which is the round that could leave half a file behind.
  for (const std::size_t room : {std::size_t{0}, std::size_t{128 << 10}}) {
    SCOPED_TRACE(room);
    const fs::path opt = velm_.root() / "opt";
    fs::remove_all(opt);
    // Only opt lies on the 2 MiB disk. The download goes to velm_.tmp() elsewhere, so the space
    // runs out while unpacking and not while downloading. The mount hides what SetUp made, which
    // is why the old program is written again below.
    test_support::SmallTmpfs disk(opt, 2 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    fs::create_directories(install_);
    std::ofstream(install_ / "velmora") << "old program";
    fs::permissions(install_ / "velmora", fs::perms::owner_all);
    ASSERT_TRUE(disk.fill_from_another_process(room));
    auto r = velm_.run({"upgrade"}, env_);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot unpack velmora: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(install_ / "velmora"), "old program");
    // The folder above the installation is listed, because a half-unpacked release beside it would
    // show up here. The directory's order is not fixed, so the names are sorted before they are
    // compared.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(opt)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"filler", "velmora"}));
  }
}

// A run killed outright cannot remove its download; the next run does,
// but never the download of a run still going, nor anything through a
// link or of another name.
TEST_F(VelmUpgrade, AKilledRunsDownloadIsClearedByTheNextRunOnly) {
  const std::string archive = test_support::make_tar_gz({{"velmora", noise(64 * 1024), 0755}});
  publish("99.0.0", archive, "version:99.0.0", true);
  test_support::ArtifactFaults stall;
  stall.stall_after = archive.size() / 2;
  releases_.artifact("velmora.tar.gz", archive, stall);
  // Links are left out, but a folder that merely starts with the same prefix is counted. The count
  // of two further down depends on this.
  auto folders = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(velm_.tmp()))
      if (e.path().filename().string().rfind("velmora-upgrade-", 0) == 0 && !e.is_symlink()) found.push_back(e.path());
    return found;
  };
  auto downloading = [&](const fs::path& folder) { return fs::exists(folder / "velmora.tar.gz"); };

  auto killed = velm_.spawn({"upgrade"}, env_);
  ASSERT_TRUE(killed) << killed.error();
  // The wait is for the archive inside the folder, not just for the folder: the killed run has to
  // leave a partial download, or there would be nothing for the next run to clear.
  ASSERT_TRUE(test_support::eventually([&] { return folders().size() == 1 && downloading(folders()[0]); },
                                       std::chrono::seconds(60)));
  const fs::path left = folders()[0];
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  ASSERT_TRUE(killed->wait_for(std::chrono::seconds(30)));
  ASSERT_TRUE(downloading(left)) << "SIGKILL leaves the partial download";

  auto running = velm_.spawn({"upgrade"}, env_);
  ASSERT_TRUE(running) << running.error();
  // The second run may or may not have cleared the first folder by now, so its own is recognised
  // by being a different one from left.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& f : folders())
      if (f != left && downloading(f)) return true;
    return false;
  }, std::chrono::seconds(60)));

  // Not ours to clear: a link of the same form to a folder elsewhere, and
  // a folder of another name.
  const fs::path elsewhere = velm_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious") << "keep";
  fs::create_directory_symlink(elsewhere, velm_.tmp() / "velmora-upgrade-link01");
  fs::create_directories(velm_.tmp() / "velmora-upgrade-other-name");
  std::ofstream(velm_.tmp() / "velmora-upgrade-other-name" / "f") << "x";

  // A later run that gets no further than the manifest still clears.
  Env closed = env_;
  // This pair follows one of the same name from env_, and the later one has to take effect: the
  // run must fail to get a manifest and still clear the old download.
  closed.push_back({"VELMORA_UPDATER_ENDPOINTS", "http://127.0.0.1:9/desktop-releases/latest.json"});
  auto later = velm_.run({"upgrade"}, closed);
  EXPECT_EQ(later.exit_code, 1) << later.err;
  EXPECT_FALSE(fs::exists(left)) << "the killed run's download stayed";
  auto still = folders();
  // The two are the running download and velmora-upgrade-other-name. The link exists too, but
  // folders() does not count links.
  ASSERT_EQ(still.size(), 2u) << "the running download must stay";
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
  EXPECT_TRUE(fs::is_symlink(velm_.tmp() / "velmora-upgrade-link01"));
  // Both decoys go before the loop, since the other-name folder holds no archive, and before the
  // final check for an empty folder. fs::remove on a link deletes the link and not its target.
  fs::remove(velm_.tmp() / "velmora-upgrade-link01");
  fs::remove_all(velm_.tmp() / "velmora-upgrade-other-name");
  for (const auto& f : folders()) EXPECT_TRUE(downloading(f)) << f;

  ASSERT_EQ(::kill(running->pid(), SIGINT), 0);
  ASSERT_TRUE(running->wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(fs::is_empty(velm_.tmp()));
  EXPECT_EQ(read_file(install_ / "velmora"), "old program");
}

TEST(VelmSkill, PrintsAndInstallsTheEmbeddedSkill) {
  test_support::VelmRunner velm(VELMORA_EXE);
  auto print = velm.run({"skill"});
  EXPECT_EQ(print.exit_code, 0);
  // Standard output holds the skill text and one newline, nothing more, and the hint goes to
  // standard error. Output redirected into a file is thus the plain skill.
  EXPECT_EQ(print.out, app_core::cli_skill::skill_text() + "\n");
  EXPECT_EQ(print.err, "\n# For full skill (references + workflows):\n#   npx skills add velmora-app/velm-skill\n");

  auto mcp = velm.run({"skill", "mcp-config", "--install"});
  EXPECT_EQ(mcp.exit_code, 0);
  EXPECT_NE(mcp.out.find("\"url\": \"https://velmora.app/api/mcp\",\n"), std::string::npos) << mcp.out;
  // `mcp-config` prints its configuration even when --install is given, and no .claude folder may
  // appear in the home.
  EXPECT_FALSE(fs::exists(velm.home() / ".claude"));

  auto codex = velm.run({"skill", "--install", "--target", "codex"});
  EXPECT_EQ(codex.exit_code, 0) << codex.err;
  EXPECT_EQ(read_file(velm.home() / ".codex/skills/velm/SKILL.md"), app_core::cli_skill::skill_text());

  // "Cursor" differs from a supported target in its capital letter alone, so target names are
  // matched with their case. The message repeats the word as it was typed.
  for (const char* target : {"Cursor", "vscode"}) {
    auto bad = velm.run({"skill", "--install", "--target", target});
    EXPECT_EQ(bad.exit_code, 1) << target;
    EXPECT_EQ(bad.err.rfind(std::string("Unsupported skill target: ") + target + ". Supported targets: claude, cursor, codex.\n", 0), 0u)
        << bad.err;
  }
}

}  // namespace

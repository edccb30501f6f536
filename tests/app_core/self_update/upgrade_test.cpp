// `check-update` and `upgrade` against a release server on 127.0.0.1, a test
// signing key, and a fake installation folder in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app_core/self_update/commands.h"
#include "platform/file_lock.h"
#include "support/minisign_keys.h"
#include "support/release_server.h"
#include "support/tar_archive.h"
#include "support/temp_dir.h"

namespace app_core::self_update {
namespace {

namespace fs = std::filesystem;
using test_support::ArtifactFaults;
using test_support::TarEntry;

using test_support::read_file;

// Everything below the folder, as "path=content" lines (links as "->").
std::string tree(const fs::path& root) {
  std::vector<std::string> lines;
  // Folders, links and files are all visited, so an extra, missing or changed entry makes two
  // results differ. Permissions are not part of the text and need their own check.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Paths relative to `root` keep the temporary folder's name out of the result, so it can be
    // compared with a fixed text.
    auto rel = it->path().lexically_relative(root).string();
    // Links have to be tested first: `is_regular_file` follows them, and `lib/new.so.1` would
    // otherwise be listed with the content of `new.so`.
    if (it->is_symlink())
      lines.push_back(rel + "->" + fs::read_symlink(it->path()).string());
    else if (it->is_regular_file())
      lines.push_back(rel + "=" + read_file(it->path()));
    else
      lines.push_back(rel + "/");
  }
  // The order of directory iteration is unspecified; sorting makes equal trees give equal texts.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

struct Outcome {
  // The value before a run, different from the 0 and 1 the tests expect.
  int code = -1;
  std::string out, err;
};

// Each test gets a fresh object, and with it its own folders, server and key. A test publishes a
// release, calls `upgrade()` or `check()`, then compares the installation with `before_` or with
// the new content.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation lies one level down in `apps`, so anything an upgrade puts beside it can be
    // seen there, apart from the downloads in `tmp`.
    install_ = work_.path() / "apps" / "velmora";
    fs::create_directories(install_ / "lib");
    work_.write("apps/velmora/velmora", "old program");
    fs::permissions(install_ / "velmora", fs::perms::owner_all);
    work_.write("apps/velmora/lib/old.so", "old library");
    fs::create_directories(work_.path() / "tmp");
    settings_.manifest_url = releases_.manifest_url();
    // The setting holds the base64 of the whole key file, comment line included, not the bare key
    // line.
    settings_.public_key = test_support::base64(key_.public_key_file());
    settings_.current_version = "1.0.0";
    settings_.temp_dir = work_.path() / "tmp";
    settings_.install_dir = install_;
    settings_.executable_name = "velmora";
    settings_.connect_timeout = std::chrono::milliseconds(5000);
    settings_.stall_timeout = std::chrono::milliseconds(5000);
    // Taken last, once every file of the old installation is in place; the refusal tests compare
    // against it.
    before_ = tree(install_);
  }

  // Two calls with the same marker have to give identical bytes, because one test compares a kept
  // download with a newly built archive. The leading "./" of the program's entry does not appear
  // in the installed path.
  static std::string release_archive(const std::string& marker = "new program") {
    return test_support::make_tar_gz({{"./velmora", marker, 0755},
                                      {"lib", "", 0755, TarEntry::Folder},
                                      {"lib/new.so", "new library"},
                                      {"lib/new.so.1", "", 0777, TarEntry::Symlink, "new.so"}});
  }

  // Publishes `bytes` as version `v` signed with `comment` (by `signer`).
  void publish(const std::string& v, const std::string& bytes, const std::string& comment,
               const test_support::TestMinisignKey* signer = nullptr, ArtifactFaults faults = {},
               const std::string& name = "velmora-linux-x86_64.tar.gz") {
    // A null `signer` means the key whose public half is in the settings.
    const auto& k = signer ? *signer : key_;
    releases_.artifact(name, bytes, faults);
    releases_.manifest(test_support::release_manifest(v, "linux-x86_64", releases_.artifact_url(name),
                                                      test_support::base64(k.sign(bytes, comment))));
  }

  // The settings are read at the moment of the call, so a test can change them between runs.
  // Output and error text are kept apart because progress and results go to different streams.
  Outcome upgrade() {
    std::ostringstream out, err;
    Outcome r;
    r.code = run_upgrade(settings_, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  Outcome check() {
    std::ostringstream out, err;
    Outcome r;
    r.code = run_check_update(settings_, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  bool temp_is_empty() const { return fs::is_empty(work_.path() / "tmp"); }
  // Nothing beside the installation but the installation itself.
  bool no_staging_left() const {
    std::size_t n = 0;
    // The comparison adds 1 for each entry other than the installation: with `velmora` and one
    // staging folder in `apps`, `n` is 1 and the answer is false.
    for (const auto& e : fs::directory_iterator(install_.parent_path())) n += e.path() != install_;
    return n == 0;
  }

  test_support::TempDir work_;
  test_support::ReleaseServer releases_;
  test_support::TestMinisignKey key_;
  UpdateSettings settings_;
  fs::path install_;
  std::string before_;
};

TEST_F(UpgradeTest, ASignedNewerReleaseReplacesTheWholeInstallation) {
  const std::string bytes = release_archive();
  // Thirds of the archive as pieces give the download a step at which the progress text has to
  // read 33%.
  publish("1.2.0", bytes, "timestamp:1\tfile:velmora-linux-x86_64.tar.gz\tversion:1.2.0", nullptr,
          ArtifactFaults{.pieces = {bytes.size() / 3, bytes.size() / 3}});
  auto r = upgrade();
  ASSERT_EQ(r.code, 0) << r.err;
  // `lib/old.so` is absent from the expected tree: the folder is replaced, not merged with the old
  // one.
  EXPECT_EQ(tree(install_), "lib/\nlib/new.so.1->new.so\nlib/new.so=new library\nvelmora=new program\n");
  // Adding the owner's execute bit changes nothing exactly when it is already set, so equality
  // means the program can be run.
  EXPECT_TRUE(fs::status(install_ / "velmora").permissions() == (fs::status(install_ / "velmora").permissions() |
                                                                  fs::perms::owner_exec));
  EXPECT_TRUE(no_staging_left());
  EXPECT_TRUE(temp_is_empty());
  // Position 0 means the output begins with this text; the progress lines are looked for in the
  // error stream instead.
  EXPECT_EQ(r.out.find("\nDownloading Velmora 1.2.0...\n"), 0u) << r.out;
  EXPECT_NE(r.err.find("\rDownloading... 33%"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rDownloading... 100%"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Download complete: "), std::string::npos);
}

TEST_F(UpgradeTest, RefusalsBeforeAnythingIsDownloaded) {
  test_support::TestMinisignKey stranger;
  const std::string bytes = release_archive();
  const std::string url = releases_.artifact_url("velmora-linux-x86_64.tar.gz");
  // The archive can really be fetched, so the count of zero requests below says something about
  // the command and not about a missing file.
  releases_.artifact("velmora-linux-x86_64.tar.gz", bytes);
  // A good signature for the rows that are about something else, so that the version, platform or
  // file name has to be the reason for the answer.
  const std::string good_sig = test_support::base64(key_.sign(bytes, "version:1.2.0"));
  // Being up to date is the one row that ends with 0; it stands among the refusals because it must
  // not download anything either.
  struct Case {
    const char* name;
    std::string manifest;
    int code;
    const char* message;
  } cases[] = {
      {"no signature", test_support::release_manifest("1.2.0", "linux-x86_64", url, ""), 1, "carries no signature"},
      {"another key", test_support::release_manifest("1.2.0", "linux-x86_64", url,
                                                     test_support::base64(stranger.sign(bytes, "version:1.2.0"))),
       1, "not with the updater's key"},
      {"signature not base64", test_support::release_manifest("1.2.0", "linux-x86_64", url, "%%%"), 1,
       "signature is unusable"},
      {"same version", test_support::release_manifest("1.0.0", "linux-x86_64", url, good_sig), 0,
       "\nYou are already on the latest version: 1.0.0\n"},
      {"other platform only", test_support::release_manifest("1.2.0", "windows-x86_64", url, good_sig), 1,
       "\nNo download URL found for linux-x86_64\n"},
      {"version missing", R"({"platforms":{}})", 1, "\nNo version found in response\n"},
      {"version a number", R"({"version":2})", 1, "\nNo version found in response\n"},
      {"not JSON", "<html>", 1, "\nFailed to parse response: "},
      {"address ends in /", test_support::release_manifest("1.2.0", "linux-x86_64", releases_.url("/files/"), good_sig),
       1, "\nFailed to create temp file: Not a plain file name"},
      {"dot-dot name", test_support::release_manifest("1.2.0", "linux-x86_64", releases_.url("/files/.."), good_sig), 1,
       "Not a plain file name"},
  };
  for (const auto& c : cases) {
    releases_.manifest(c.manifest);
    auto r = upgrade();
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    // `rfind` with start 0 can match just at the beginning, so this checks a prefix.
    EXPECT_EQ(r.err.rfind("Checking for updates...", 0), 0u) << c.name;
  }
  // Checked after the loop, the count covers all rows together.
  EXPECT_EQ(releases_.artifact_requests(), 0u);
  EXPECT_EQ(tree(install_), before_);
  EXPECT_TRUE(temp_is_empty());
}

// Any other version text is the release to take: older, written otherwise
// or no version number at all, whatever the signature's comment says.
TEST_F(UpgradeTest, AnyOtherVersionTextIsInstalled) {
  const std::string bytes = release_archive();
  // The current version stays "1.0.0" throughout, as it comes from the settings and not from the
  // installed files. Hence "1.0" and "v1.0.0" count as different although they name the same
  // release.
  for (const char* version : {"1.0", "0.9.9", "v1.0.0", "latest"}) {
    SCOPED_TRACE(version);
    publish(version, bytes, "timestamp:1\tfile:velmora-linux-x86_64.tar.gz");
    auto r = upgrade();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("\nDownloading Velmora " + std::string(version) + "...\n"), 0u) << r.out;
    EXPECT_EQ(tree(install_), "lib/\nlib/new.so.1->new.so\nlib/new.so=new library\nvelmora=new program\n");
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(UpgradeTest, RefusalsAfterTheDownloadLeaveNothingBehind) {
  test_support::ReleaseServer& rs = releases_;
  const std::string bytes = release_archive();
  std::string flipped = bytes;
  // The length stays the same, so the transfer completes normally and the signature has to reveal
  // the change.
  flipped[flipped.size() / 2] ^= 0x01;
  // `served` and `signed_` are separate so that a row can deliver something other than what was
  // signed. A body 10 bytes short with no announced length gives the download nothing to compare
  // with, so verification catches it. The plain text is correctly signed and passes that stage, to
  // be refused when unpacked.
  struct Case {
    const char* name;
    std::string served;    // what the server sends
    std::string signed_;   // what the signature is over
    std::string comment;
    ArtifactFaults faults;
    const char* message;
  } cases[] = {
      {"one byte flipped", flipped, bytes, "version:1.2.0", {}, "failed verification"},
      {"cut off mid-way", bytes, bytes, "version:1.2.0", ArtifactFaults{.cut_after = bytes.size() / 2},
       "\nFailed to download: "},
      {"huge announced size", bytes, bytes, "version:1.2.0", ArtifactFaults{.announce = 1ull << 40},
       "more than the allowed"},
      {"truncated without a length", bytes.substr(0, bytes.size() - 10), bytes, "version:1.2.0",
       ArtifactFaults{.no_length = true}, "failed verification"},
      {"signed but not an archive", "plain text, not a tarball", "plain text, not a tarball", "version:1.2.0", {},
       "Install failed: not a release archive"},
  };
  for (const auto& c : cases) {
    // Every row reuses the same name and replaces the previous row's archive and faults.
    rs.artifact("r.tar.gz", c.served, c.faults);
    rs.manifest(test_support::release_manifest("1.2.0", "linux-x86_64", rs.artifact_url("r.tar.gz"),
                                               test_support::base64(key_.sign(c.signed_, c.comment))));
    auto r = upgrade();
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(tree(install_), before_) << c.name;
    EXPECT_TRUE(temp_is_empty()) << c.name;
    EXPECT_TRUE(no_staging_left()) << c.name;
  }
}

TEST_F(UpgradeTest, HostileArchivesAreRefusedWhole) {
  // The first six rows also carry a proper `velmora`, so the other entry has to be the cause of
  // the refusal; the last two lack a program that can be run.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"climbs out", {{"velmora", "x", 0755}, {"../escaped", "x"}}},
      {"absolute path", {{"velmora", "x", 0755}, {"/tmp/velmora-absolute-escape", "x"}}},
      {"link out", {{"velmora", "x", 0755}, {"evil", "", 0777, TarEntry::Symlink, "../../.."}}},
      {"absolute link", {{"velmora", "x", 0755}, {"evil", "", 0777, TarEntry::Symlink, "/etc"}}},
      {"hard link", {{"velmora", "x", 0755}, {"h", "", 0644, TarEntry::Hardlink, "velmora"}}},
      {"fifo", {{"velmora", "x", 0755}, {"pipe", "", 0644, TarEntry::Fifo}}},
      {"no executable", {{"README", "x"}}},
      {"executable not executable", {{"velmora", "x", 0644}}},
  };
  for (const auto& c : cases) {
    std::string bytes = test_support::make_tar_gz(c.entries);
    // The archive is signed with the right key, so it passes verification and the refusal has to
    // come from the installing step.
    publish("1.2.0", bytes, "version:1.2.0");
    auto r = upgrade();
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.err;
    // This prefix places the failure after the download and the signature check.
    EXPECT_NE(r.err.find("Install failed: "), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(tree(install_), before_) << c.name;
    EXPECT_TRUE(no_staging_left()) << c.name;
    // Unpacked in a staging folder beside the installation, "../escaped" would land in `apps`,
    // which is the place looked at here.
    EXPECT_FALSE(fs::exists(work_.path() / "apps" / "escaped")) << c.name;
  }
  // This path lies outside the test's temporary folder, so the tree comparison could not have
  // noticed it.
  EXPECT_FALSE(fs::exists("/tmp/velmora-absolute-escape"));
}

TEST_F(UpgradeTest, AnInstallationWeCannotReplaceKeepsTheVerifiedFile) {
  publish("1.2.0", release_archive(), "version:1.2.0");
  // Another user's folder (as root), or a folder we may not write.
  const bool root = ::geteuid() == 0;
  // Permission bits do not hold root back, so as root the obstacle is the folder's owner. For an
  // ordinary user it is the missing write permission on the parent, where the swap would have to
  // take place.
  if (root)
    ASSERT_EQ(::chown(install_.c_str(), 65534, 65534), 0);
  else
    fs::permissions(install_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = upgrade();
  // Restored before any check, so that a failing expectation cannot leave behind a folder the
  // cleanup is unable to empty.
  fs::permissions(install_.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(root ? "belongs to another user" : "is not writable"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The verified release is at "), std::string::npos) << r.err;
  EXPECT_EQ(tree(install_), before_);
  // The kept file is the verified one, in a folder only we can enter.
  std::vector<fs::path> kept;
  for (const auto& d : fs::directory_iterator(work_.path() / "tmp")) {
    // Masked to the permission bits, the mode has to equal the owner's three bits exactly; any
    // access for group or others would fail.
    EXPECT_EQ(fs::status(d.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& f : fs::directory_iterator(d.path()))
      if (f.path().filename().string()[0] != '.') kept.push_back(f.path());  // not the keep mark
  }
  // An assertion, since the lines below use `kept[0]`.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename(), "velmora-linux-x86_64.tar.gz");
  EXPECT_EQ(read_file(kept[0]), release_archive());
  // A later run leaves it to the user.
  releases_.manifest("{}");
  // "{}" has no version, so this run ends early with 1; what matters is that it does not clear
  // away the file kept by the run before.
  EXPECT_EQ(upgrade().code, 1);
  EXPECT_TRUE(fs::exists(kept[0]));
}

// What killed runs left beside the installation (a partial unpack, or the
// old installation after the swap) goes with the next install; a staging
// folder another run holds stays.
TEST_F(UpgradeTest, StagingFoldersOfKilledRunsAreCleared) {
  const fs::path left = install_.parent_path() / ".velmora.upgrade-Ab12Cd";
  const fs::path held = install_.parent_path() / ".velmora.upgrade-Zz99Yy";
  // Both folders get the same content, so the lock is the one thing that sets them apart.
  for (const auto& f : {left, held}) {
    fs::create_directories(f / "lib");
    std::ofstream(f / "lib" / "half.so") << "half";
  }
  // Waits 0 ms, as nobody else can hold the new folder. `lock` lives until the end of the test and
  // so covers the upgrade below.
  auto lock = platform::FileLock::on_folder(held, std::chrono::milliseconds(0));
  ASSERT_TRUE(lock) << lock.error();
  publish("1.2.0", release_archive(), "version:1.2.0");
  auto r = upgrade();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(install_ / "velmora"), "new program");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held / "lib" / "half.so"));
  // Removed by the test itself, because `no_staging_left` would count it; whatever then remains
  // would have come from the upgrade.
  fs::remove_all(held);
  EXPECT_TRUE(no_staging_left());
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(UpgradeTest, ManifestFailuresAreReportedAfterTheProgressText) {
  struct Case {
    const char* name;
    // Run inside the loop and not when the table is built, since each arrangement changes the
    // shared server or the settings. The huge manifest is 2 MiB of spaces before "{}", still valid
    // JSON, so its size has to be the reason for the failure.
    std::function<void()> arrange;
    const char* message;
  } cases[] = {
      {"404", [&] { releases_.manifest("gone", 404); }, "\nFailed to fetch latest version: HTTP 404 Not Found\n"},
      {"redirect loop", [&] { settings_.manifest_url = releases_.loop_url(); }, "\nFailed to check for updates: "},
      {"huge manifest", [&] { releases_.manifest(std::string(2 << 20, ' ') + "{}"); }, "\nFailed to check for updates: "},
      {"nobody listening", [&] { settings_.manifest_url = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/m"; },
       "\nFailed to check for updates: "},
  };
  for (const auto& c : cases) {
    // Two rows point the address elsewhere. Without this reset the huge manifest would be
    // published on the server while the command still followed the redirect loop.
    settings_.manifest_url = releases_.manifest_url();
    c.arrange();
    // Both commands have to report a manifest failure in the same way, so each row runs twice
    // under one arrangement.
    for (bool is_upgrade : {false, true}) {
      auto r = is_upgrade ? upgrade() : check();
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.err.rfind("Checking for updates...", 0), 0u) << c.name;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

TEST_F(UpgradeTest, CheckUpdateComparesVersionsAsTexts) {
  struct Case {
    const char* latest;
    const char* out;
  } cases[] = {
      {"1.0.1", "Update available: 1.0.0 -> 1.0.1\n\nTo update, run: velm upgrade\n"},
      {"1.0.0", "You are on the latest version: 1.0.0\n"},
      {"1.0", "Update available: 1.0.0 -> 1.0\n\nTo update, run: velm upgrade\n"},
      {"0.9.0", "Update available: 1.0.0 -> 0.9.0\n\nTo update, run: velm upgrade\n"},
      {"v1.0.0", "Update available: 1.0.0 -> v1.0.0\n\nTo update, run: velm upgrade\n"},
      {"1.0.0-rc.1", "Update available: 1.0.0 -> 1.0.0-rc.1\n\nTo update, run: velm upgrade\n"},
      {"1.0.1\x1b]0;x\x07", "Update available: 1.0.0 -> 1.0.1\\u001b]0;x\\u0007\n\nTo update, run: velm upgrade\n"},
  };
  for (const auto& c : cases) {
    // The manifest names just another platform and has an empty signature. That does not trouble
    // the check, whereas `upgrade` refuses either of these.
    releases_.manifest(test_support::release_manifest(c.latest, "windows-x86_64", "https://x/y", ""));
    auto r = check();
    EXPECT_EQ(r.code, 0) << c.latest;
    EXPECT_EQ(r.out, c.out) << c.latest;
    // Compared in full, so a warning or any progress text on this stream would fail the row.
    EXPECT_EQ(r.err, "Checking for updates...\n") << c.latest;
  }
  // Checking for an update must not fetch the release itself.
  EXPECT_EQ(releases_.artifact_requests(), 0u);
}

}  // namespace
}  // namespace app_core::self_update

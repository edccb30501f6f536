// The installer against a stand-in download server on 127.0.0.1 serving an
// archive the test builds.
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <thread>

#include "app_core/ffmpeg/install.h"
#include "app_core/ffmpeg/locate.h"
#include "support/small_tmpfs.h"
#include "test_util.h"

using namespace app_core::ffmpeg;
using namespace ffmpeg_test;

namespace {

// Aggregate, so a file needs only its name and contents. With directory set, the contents are
// ignored and the name ends in a slash.
struct Entry {
  std::string name;
  std::string data;
  bool directory = false;
};

// A tar.xz (or zip) archive in memory.
std::string build_archive(const std::vector<Entry>& entries, bool zip = false) {
  // The packed archive has to fit in this 1 MiB. The full-disk test's program is slightly larger
  // than that unpacked, but it is nearly all one repeated character, which xz shrinks to a small
  // fraction.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
  }
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0644);  // the installer makes the programs executable
    // The size goes into the entry's header, so it has to be set before the header is written;
    // libarchive takes no more data for the entry than was announced here.
    archive_entry_set_size(entry, e.directory ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.directory) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so the count in used is
  // final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  // Two digits per byte keep leading zeros: byte 10 becomes "0a", and the whole sum is always 64
  // lowercase characters.
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// Ignores its arguments and exits 0, so a version probe succeeds on any machine with /bin/sh.
const std::string kFfmpegScript = "#!/bin/sh\necho 'ffmpeg version stand-in'\n";
const std::string kFfprobeScript = "#!/bin/sh\necho 'ffprobe version stand-in'\n";

// The order matters: a second bin/ffmpeg follows the good one and exits 9, so an installer that
// let a later match win would be caught by comparing the installed contents.
std::vector<Entry> good_entries() {
  return {{"ffmpeg-build/", "", true},
          {"ffmpeg-build/doc/ffmpeg.html", "<html>"},
          {"ffmpeg-build/bin/ffmpeg", kFfmpegScript},
          {"ffmpeg-build/bin/ffprobe", kFfprobeScript},
          {"ffmpeg-build/other/bin/ffmpeg", "#!/bin/sh\nexit 9\n"}};
}

// The system picks a free loopback port, so tests running side by side do not collide. Handlers
// run on the HTTP library's threads and own copies of their bodies, so nothing in the test's scope
// has to outlive a request.
class Server {
 public:
  // Routes are added first, then `start` (the listening socket exists from
  // the start, so requests queue until the accept loop runs).
  Server() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    // Stopping comes before joining: the accept loop returns only once it is told to stop, and the
    // join would otherwise wait forever. A server that was never started has no thread to join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void serve(const std::string& path, std::string body, int status = 200) {
    server_.Get(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
  void redirect_chain(int hops) {
    server_.Get(R"(/hop/(\d+))", [this, hops](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      // With 11 hops, /hop/0 leads through to /hop/10, and that one leads to the archive, which
      // makes 11 redirects in all.
      res.set_redirect(n + 1 < hops ? fmt::format("/hop/{}", n + 1) : "/build.tar.xz");
    });
  }
  // Announces the whole body, sends its first half and drops the connection.
  void serve_cut(const std::string& path, std::string body) {
    server_.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      const std::size_t size = body.size();
      res.set_content_provider(size, "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call writes half the body and asks to be called
                                 // again; the second sees a non-zero offset and returns false,
                                 // which makes the library give up on the response. The client is
                                 // left with fewer bytes than Content-Length promised.
                                 if (offset == 0) sink.write(body.data(), body.size() / 2);
                                 return offset == 0 ? true : false;
                               });
    });
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The archive passed here must be the same bytes the server hands out, since the expected checksum
// is computed from it. No program is placed in the exe folder, so a tool found later comes from
// the data folder.
ToolContext install_context(const TempDir& dir, const Server& server, const std::string& archive) {
  ToolContext ctx = standin_context(dir / "exe");
  ctx.app_data_dir = dir / "data";
  ctx.settings.download_url = server.url("/build.tar.xz");
  ctx.settings.download_sha256 = sha256_hex(archive);
  ctx.settings.http_total_timeout = std::chrono::seconds(60);
  return ctx;
}

}  // namespace

TEST(InstallTest, InstallsBothToolsExecutableAndReportsProgress) {
  TempDir dir;
  Server server;
  const std::string archive = build_archive(good_entries());
  server.serve("/build.tar.xz", archive);
  server.start();
  auto ctx = install_context(dir, server, archive);
  EventLog log;
  ctx.emit = log.sink();

  // Guards the rest of the test: with a working tool already present, the launch task would have
  // nothing to install.
  EXPECT_FALSE(check_ffmpeg_installed(ctx));
  // Under the loosest umask the tools are still the user's alone to change.
  const mode_t old_umask = ::umask(0);
  // The umask belongs to the whole process, so it is zero only around this call. Under it, a
  // folder made with the default mode would end up 0777, so the modes checked below must be ones
  // the installer chose.
  ffmpeg_launch_task(ctx);
  ::umask(old_umask);
  EXPECT_EQ(log.payloads(kFfmpegStatusEvent),
            (std::vector<std::string>{"Downloading FFmpeg tools...", "Downloading FFmpeg...",
                                      "Extracting FFmpeg...", "FFmpeg installation completed"}));
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    // lstat looks at the path itself, so a link in place of a tool would not pass on its target's
    // mode. A missing file gives 0, which matches none of the expected modes.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode_of(dir / "data/ffmpeg"), 0700u);
  EXPECT_EQ(mode_of(dir / "data/ffmpeg/ffmpeg"), 0755u);
  EXPECT_EQ(mode_of(dir / "data/ffmpeg/ffprobe"), 0755u);
  EXPECT_EQ(read_file(dir / "data/ffmpeg/ffmpeg"), kFfmpegScript);  // the first match only
  EXPECT_EQ(read_file(dir / "data/ffmpeg/ffprobe"), kFfprobeScript);
  EXPECT_TRUE(check_ffmpeg_installed(ctx));
  EXPECT_TRUE(check_ffprobe_installed(ctx));
  // Nothing else is left in the tool folder (no archive, no staging folder).
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir / "data/ffmpeg")) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ffprobe"}));

  // Both tools run now: the launch task does nothing more.
  log.events.clear();
  ffmpeg_launch_task(ctx);
  EXPECT_TRUE(log.payloads(kFfmpegStatusEvent).empty());
}

TEST(InstallTest, DownloadNeverWritesThroughAnythingInTheToolFolder) {
  TempDir dir;
  Server server;
  const std::string archive = build_archive(good_entries());
  server.serve("/build.tar.xz", archive);
  server.start();
  auto ctx = install_context(dir, server, archive);
  // Links planted under names a download might use, pointing at a file of
  // the user's: the download goes to a private staging folder instead.
  write_file(dir / "victim.txt", "the user's own");
  fs::create_directories(dir / "data/ffmpeg");
  // The last name is the one the download URL ends in, which a downloader that names its file
  // after the URL would open and write through.
  for (const char* name : {"ffmpeg.zip", "ffmpeg.tar.xz", "download.archive", "build.tar.xz"})
    fs::create_symlink(dir / "victim.txt", dir / "data/ffmpeg" / name);
  ASSERT_TRUE(auto_install_ffmpeg_tools(ctx));
  EXPECT_EQ(read_file(dir / "victim.txt"), "the user's own");
  EXPECT_EQ(read_file(dir / "data/ffmpeg/ffmpeg"), kFfmpegScript);
  EXPECT_TRUE(fs::is_symlink(dir / "data/ffmpeg/ffmpeg.zip"));  // not ours: left alone
}

TEST(InstallTest, ChecksumFromAPublishedList) {
  TempDir dir;
  Server server;
  // The URL still ends in .tar.xz, so success here means the format is recognised from the
  // contents and not from the name.
  const std::string archive = build_archive(good_entries(), /*zip=*/true);
  server.serve("/build.tar.xz", archive);
  // The wanted sum is on the second line, in the form with a star before the file name, so the
  // lookup has to go by name and not take the first line.
  server.serve("/sums", "0000  other.tar.xz\n" + sha256_hex(archive) + " *build.tar.xz\n");
  server.start();
  auto ctx = install_context(dir, server, archive);
  // The context already carries the right sum; unless it is emptied, the install could succeed
  // without the list being read.
  ctx.settings.download_sha256.clear();
  ctx.settings.checksum_url = server.url("/sums");
  ASSERT_TRUE(auto_install_ffmpeg_tools(ctx));
  EXPECT_TRUE(check_ffmpeg_installed(ctx));
}

TEST(InstallTest, FailuresWriteNothingAndAreReported) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    int status;
    bool wrong_sum;
    // Only the start is compared, after the launch task's own "Failed to install FFmpeg tools: ",
    // because the rest can vary with the library or the system.
    std::string error_prefix;
  } cases[] = {
      {"error page", good_entries(), 404, false, "Failed to download FFmpeg: HTTP status 404"},
      {"tampered archive", good_entries(), 200, true, "ChecksumMismatch: "},
      {"no ffprobe", {{"b/ffmpeg", kFfmpegScript}}, 200, false,
       "ffprobe was not found in the downloaded archive"},
      {"no tools", {{"readme.txt", "hi"}, {"b/notffmpeg", "x"}}, 200, false,
       "ffmpeg was not found in the downloaded archive"},
      {"entry name that is not text", {{"b/\xff\xfe.txt", "x"}, {"b/ffmpeg", kFfmpegScript}, {"b/ffprobe", kFfprobeScript}},
       200, false, "Failed to read zip entry name: "},
      {"program that does not run", {{"b/ffmpeg", "#!/bin/sh\nexit 1\n"}, {"b/ffprobe", kFfprobeScript}},
       200, false, "The downloaded ffmpeg does not run"},
  };
  // Each case gets its own folder and server, so leftovers of one cannot decide the next.
  for (const auto& c : cases) {
    TempDir dir;
    Server server;
    const std::string archive = build_archive(c.entries);
    server.serve("/build.tar.xz", archive, c.status);
    server.start();
    auto ctx = install_context(dir, server, archive);
    // Well formed at 64 hex digits, so it is the comparison that fails and not the parsing of the
    // setting.
    if (c.wrong_sum) ctx.settings.download_sha256 = std::string(64, 'a');
    EventLog log;
    ctx.emit = log.sink();
    ffmpeg_launch_task(ctx);
    auto events = log.payloads(kFfmpegStatusEvent);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_TRUE(events.back().starts_with("Failed to install FFmpeg tools: " + c.error_prefix))
        << c.name << ": " << events.back();
    // is_empty throws on a missing path, so this expects the tool folder to exist even after a
    // failed download, with no staging folder left in it.
    EXPECT_TRUE(fs::is_empty(dir / "data/ffmpeg")) << c.name;
  }
}

// Programs unpacked onto a disk that fills (from another process, before
// the run, with room for the small archive but not for what it unpacks to)
// fail with the system's reason and leave nothing.
TEST(InstallTest, UnpackingOntoAFullDiskNamesTheCause) {
  TempDir dir;
  // Declared after the temporary folder that holds its mount point, so it is destroyed first.
  test_support::SmallTmpfs disk(dir / "data", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  Server server;
  const std::string archive = build_archive(
      {{"b/ffmpeg", kFfmpegScript + std::string(1 << 20, '#')}, {"b/ffprobe", kFfprobeScript}});
  server.serve("/build.tar.xz", archive);
  server.start();
  auto ctx = install_context(dir, server, archive);
  // 256 << 10 is 262144 bytes, a quarter of the 1048576 filler bytes in the ffmpeg program, so the
  // write fails partway through that program and not during the download.
  ASSERT_TRUE(disk.fill_from_another_process(256 << 10));
  EventLog log;
  ctx.emit = log.sink();
  ffmpeg_launch_task(ctx);
  auto events = log.payloads(kFfmpegStatusEvent);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with("Failed to install FFmpeg tools: Failed to extract ffmpeg binary: No space left on device"))
      << events.back();
  EXPECT_TRUE(fs::is_empty(dir / "data/ffmpeg"));
}

// A failure before the answer's head and one in the middle of its body name
// different steps.
TEST(InstallTest, ABodyThatBreaksOffIsAFailedRead) {
  TempDir dir;
  Server server;
  const std::string archive = build_archive(good_entries());
  server.serve_cut("/build.tar.xz", archive);
  server.start();
  auto ctx = install_context(dir, server, archive);
  // Called directly, so the error comes without the prefix the launch task puts in front of it.
  // The expected checksum is that of the whole archive, yet the short read must be reported first,
  // not a mismatch.
  auto r = auto_install_ffmpeg_tools(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to get FFmpeg response bytes: ")) << r.error();
  EXPECT_TRUE(fs::is_empty(dir / "data/ffmpeg"));

  // Nothing is expected to listen on port 1, so the connection is refused before any response head
  // arrives.
  ctx.settings.download_url = "http://127.0.0.1:1/build.tar.xz";
  r = auto_install_ffmpeg_tools(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to download FFmpeg: ")) << r.error();
}

TEST(InstallTest, RedirectLimit) {
  TempDir dir;
  Server server;
  const std::string archive = build_archive(good_entries());
  server.serve("/build.tar.xz", archive);
  server.redirect_chain(11);
  server.start();
  auto ctx = install_context(dir, server, archive);
  ctx.settings.download_url = server.url("/hop/0");
  auto r = auto_install_ffmpeg_tools(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to download FFmpeg: ")) << r.error();
  // Exactly the length of the chain, so the limit counts redirects inclusively. The same context
  // is used again, which also shows that a refused download does not block a later attempt.
  ctx.settings.max_redirects = 11;
  EXPECT_TRUE(auto_install_ffmpeg_tools(ctx));
}

TEST(InstallTest, ChecksumListParsing) {
  const std::string a(64, 'a'), b(64, 'B');
  // A list that is just one bare sum counts for whatever file is asked for, here "x", and the
  // blanks around it are dropped.
  EXPECT_EQ(checksum_from_list(" " + a + "\n", "x"), a);
  // The sum is found by file name and comes back in lowercase although the list has it in
  // capitals.
  EXPECT_EQ(checksum_from_list(a + "  one.zip\n" + b + "  two.zip\n", "two.zip"), std::string(64, 'b'));
  // A sum that names another file is not used as a fallback.
  EXPECT_FALSE(checksum_from_list(a + "  one.zip\n", "two.zip"));
  // The name matches, but three digits are not a SHA-256 sum, so the line yields nothing.
  EXPECT_FALSE(checksum_from_list("abc  two.zip\n", "two.zip"));
}

TEST(InstallTest, NoApplicationDataFolderIsReportedOnce) {
  TempDir dir;
  // The application data folder is left unset here, unlike in the other tests.
  ToolContext ctx = standin_context(dir / "exe");
  EventLog log;
  ctx.emit = log.sink();
  ffmpeg_launch_task(ctx);
  // Comparing the whole list shows that the failure comes before any "Downloading" message is
  // sent.
  EXPECT_EQ(log.payloads(kFfmpegStatusEvent),
            std::vector<std::string>{"Failed to install FFmpeg tools: failed to get app data dir"});
}

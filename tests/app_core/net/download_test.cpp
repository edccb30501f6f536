// Fetching into a file: the target appears only when complete and verified,
// resume continues a partial file only when the server answers the same
// resource and the range asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "app_core/net/download.h"
#include "app_core/net/resume.h"
#include "runtime/runtime.h"
#include "support/bytes.h"
#include "support/http_server.h"
#include "support/other_user.h"
#include "support/resume_cases.h"

using namespace app_core::net;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::ServeOptions;
namespace fs = std::filesystem;

namespace {

using test_support::blob;

// The download's own folder beside `target` and the part kept in it.
fs::path kept_folder(const fs::path& target) {
  // For a target `dir/file.bin` this gives `dir/.file.bin.velmora-part`, so two targets in one
  // directory never share a folder.
  return target.parent_path() / ("." + target.filename().string() + ".velmora-part");
}
// A different place from `partial_path(target)`, which lies directly beside the target. The tests
// check both, since a leftover in either counts.
fs::path kept_part(const fs::path& target) { return kept_folder(target) / "download.part"; }

// The client is built on the first call and then shared by every test here. Initialising a
// function-local static is thread-safe, so the download spawned on another thread can call this
// too.
const Client& test_client() {
  static const Client client([] {
    ClientOptions o;
    o.settings = NetSettings{};
    return o;
  }());
  return client;
}

TEST(Download, WholeFileWithProgressAndChecksum) {
  std::string data = blob(300000);
  // The handler holds `data` by reference. Locals are destroyed in reverse order, so `data` has to
  // stay declared above the server that reads it.
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data); });
  test_support::TempDir dir;
  // Nothing here creates `sub/dir`, so the download has to make the missing parents itself.
  fs::path target = dir / "sub/dir/file.bin";
  DownloadOptions o;
  std::uint64_t last = 0, total_seen = 0;
  o.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    // Equal values are allowed, so a repeated report passes, but the count must never go
    // backwards.
    EXPECT_GE(done, last);
    last = done;
    total_seen = total;
  };
  // The lambda runs at once. It writes the same bytes to `ref` and hashes that file, which gives
  // the digest the download is then held to.
  auto sha = [&] {
    test_support::write_file(dir / "ref", data);
    return *file_sha256(dir / "ref");
  }();
  o.expected_sha256 = sha;
  auto res = download_to_file(test_client(), server.url("/f"), target, o);
  // gtest evaluates the streamed part only when the assertion fails, so `error()` is not read from
  // a successful result.
  ASSERT_TRUE(res) << res.error();
  // Comparing inside `EXPECT_TRUE` keeps a failure from printing 300000 raw bytes, which
  // `EXPECT_EQ` on the two strings would do.
  EXPECT_TRUE(test_support::read_file(target) == data);
  EXPECT_EQ(res->bytes, data.size());
  EXPECT_EQ(res->sha256, sha);
  // The last report has to cover the whole body, so a download that stops reporting just short of
  // the end fails here.
  EXPECT_EQ(last, data.size());
  EXPECT_EQ(total_seen, data.size());
  EXPECT_FALSE(fs::exists(partial_path(target)));
  EXPECT_FALSE(fs::exists(kept_folder(target)));
}

// Each case breaks one thing: the body, the status, the digest or the timing. The error must name
// that cause, and neither the target nor a part may remain.
TEST(Download, FailuresLeaveNothingAtTheTarget) {
  std::string data = blob(200000);
  struct Case {
    std::string name;
    ServeOptions serve;
    int status = 200;
    std::optional<std::string> sha;
    std::string error_part;
  } cases[] = {
      {"cut", [] { ServeOptions o; o.cut_after = 50000; return o; }(), 200, {}, "Download failed"},
      {"404", {}, 404, {}, "HTTP 404"},
      {"500", {}, 500, {}, "HTTP 500"},
      {"checksum", {}, 200, std::string(64, 'a'), "SHA-256 mismatch"},
      {"stall", [] { ServeOptions o; o.stall_after_head = std::chrono::seconds(10); return o; }(), 200, {},
       "timed out"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest& req, HttpConnection& conn) {
      // A status other than 200 bypasses `serve_bytes`, so `c.serve` matters only in the 200
      // cases.
      if (c.status != 200) conn.respond(c.status, "nope");
      else test_support::serve_bytes(req, conn, data, c.serve);
    });
    test_support::TempDir dir;
    fs::path target = dir / "out.bin";
    DownloadOptions o;
    o.expected_sha256 = c.sha;
    // Far below the 10 seconds the "stall" case makes the server wait, so that case ends with a
    // timeout and not with a late success.
    o.stall_timeout = Millis(1000);
    auto res = download_to_file(test_client(), server.url("/f"), target, o);
    ASSERT_FALSE(res) << c.name;
    EXPECT_NE(res.error().find(c.error_part), std::string::npos) << c.name << ": " << res.error();
    EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_FALSE(fs::exists(partial_path(target))) << c.name;
    // `resume` is not set in this test, so even the cut download, which did receive bytes, has to
    // remove its folder. The resume test below expects the opposite.
    EXPECT_FALSE(fs::exists(kept_folder(target))) << c.name;
  }
}

// Two downloads of one target: the first is cut at 150000 of 400000 bytes and keeps its part, the
// second asks for the remaining 250000. The expected digest covers all 400000 bytes, so a part
// joined wrongly would fail the second download.
TEST(Download, ResumeContinuesWithIfRangeAndChecksTheWhole) {
  std::string data = blob(400000);
  ServeOptions serve;
  serve.cut_after = 150000;
  // `serve` is captured by reference, so a later change to it alters what this same server does on
  // the next request.
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data, serve); });
  test_support::TempDir dir;
  fs::path target = dir / "model.bin";
  test_support::write_file(dir / "ref", data);
  DownloadOptions o;
  o.resume = true;
  o.expected_sha256 = *file_sha256(dir / "ref");
  auto first = download_to_file(test_client(), server.url("/m"), target, o);
  ASSERT_FALSE(first);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(fs::file_size(kept_part(target)), 150000u);
  EXPECT_FALSE(fs::exists(partial_path(target)));
  // The part and the validator kept beside it are the user's alone, in a
  // folder nobody else may enter.
  const fs::path validator = fs::path(kept_part(target).string() + ".validator");
  // The quotes belong to the stored value, because the ETag has to go back to the server exactly
  // as it came.
  EXPECT_EQ(test_support::read_file(validator), "\"blob-1\"");
  for (const fs::path& kept : {kept_part(target), validator}) {
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0) << kept;
    // The mask drops the file type bits that `st_mode` also carries and leaves only the
    // permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << kept;
  }
  EXPECT_EQ(fs::status(kept_folder(target)).permissions(), fs::perms::owner_all);

  // From here on the server sends complete bodies. The change falls between the two downloads, and
  // URL, target and options stay the same.
  serve.cut_after.reset();
  auto second = download_to_file(test_client(), server.url("/m"), target, o);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->resumed);
  EXPECT_TRUE(test_support::read_file(target) == data);
  auto last = server.requests().back();
  // The open end asks for everything from offset 150000, the first byte not yet on disk.
  EXPECT_EQ(last.header("range"), "bytes=150000-");
  // With `If-Range` the server sends the range only if the validator still matches, and otherwise
  // the whole resource. A changed file can therefore not be joined to the old part.
  EXPECT_EQ(last.header("if-range"), "\"blob-1\"");
}

// In each case a 60000-byte part cannot be used, yet the download must still succeed, report
// `resumed` as false and deliver the full 250000 bytes.
TEST(Download, ResumeStartsOverWhenTheServerCannotContinue) {
  std::string old_data = blob(100000);
  std::string data = blob(250000);
  struct Case {
    std::string name;
    ServeOptions serve;
  } cases[] = {
      {"ignores Range", [] { ServeOptions o; o.honor_range = false; return o; }()},
      {"changed resource", [] { ServeOptions o; o.etag = "\"blob-2\""; return o; }()},
      {"wrong range", [] { ServeOptions o; o.wrong_range = true; return o; }()},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest& req, HttpConnection& conn) {
      test_support::serve_bytes(req, conn, data, c.serve);
    });
    test_support::TempDir dir;
    fs::path target = dir / "f.bin";
    // A partial file of an older version, with its validator.
    test_support::write_file(partial_path(target), old_data.substr(0, 60000));
    test_support::write_file(fs::path(partial_path(target).string() + ".validator"), "\"blob-1\"");
    DownloadOptions o;
    o.resume = true;
    auto res = download_to_file(test_client(), server.url("/f"), target, o);
    ASSERT_TRUE(res) << c.name << ": " << res.error();
    EXPECT_FALSE(res->resumed) << c.name;
    EXPECT_TRUE(test_support::read_file(target) == data) << c.name;
  }
}

// The resume rule, case by case: a part is continued only as the same
// version of the file, never joined to another version's tail.
TEST(Download, ResumeCasesGiveExactlyTheServersFile) {
  // Both versions have the same length, so a wrong mix of the two cannot be noticed by size and
  // only the content comparison reveals it.
  const std::string old_version = blob(120000, 1), new_version = blob(120000, 2);
  for (const auto& c : test_support::resume_cases()) {
    SCOPED_TRACE(c.name);
    const std::string& served = c.changed ? new_version : old_version;
    HttpServer server([&](const HttpRequest& req, HttpConnection& conn) {
      test_support::serve_bytes(req, conn, served, c.serve);
    });
    test_support::TempDir dir;
    fs::path target = dir / "f.bin";
    test_support::write_file(partial_path(target), old_version.substr(0, 50000));
    // A case without a validator gets no validator file at all, rather than an empty one.
    if (!c.saved_validator.empty())
      test_support::write_file(fs::path(partial_path(target).string() + ".validator"), c.saved_validator);
    DownloadOptions o;
    o.resume = true;
    auto res = download_to_file(test_client(), server.url("/f"), target, o);
    ASSERT_TRUE(res) << res.error();
    EXPECT_TRUE(test_support::read_file(target) == served);
    // `continues` says whether the client asks for a range, `appended` whether the part ends up in
    // the result. They are separate because a server may answer a range request with the whole
    // file.
    EXPECT_EQ(res->resumed, c.appended);
    // Stops the test before `front()` is called on an empty list.
    ASSERT_FALSE(server.requests().empty());
    // The first request shows what the client decided from the files on disk, before any answer
    // could change its course.
    const HttpRequest first = server.requests().front();
    EXPECT_EQ(first.header("range").value_or("(none)"), c.continues ? "bytes=50000-" : "(none)");
    if (c.continues) {
      EXPECT_EQ(first.header("if-range").value_or("(none)"), c.saved_validator);
    }
    // The old part and its validator must be gone after every success, including the cases where
    // the part was not used.
    EXPECT_FALSE(fs::exists(partial_path(target)));
    EXPECT_FALSE(fs::exists(fs::path(partial_path(target).string() + ".validator")));
    EXPECT_FALSE(fs::exists(kept_folder(target)));
  }
}

// A part an earlier version left beside the target ("<name>.part" and its
// validator) is continued only when it is a regular file of this user's
// that nobody else may write, with one link; anything else at that name
// is left as it is and the download starts from byte 0. The download's own
// folder, planted by another user, is never entered: the download then
// runs without a resume. Every time the result is the server's file, the
// user's, private.
TEST(Download, AnEarlierPartIsContinuedOnlyWhenItIsOursAlone) {
  const std::string data = blob(200000);
  // An empty string means that another user is available; otherwise the string is not empty and
  // the cases that need one are skipped.
  const bool other = test_support::other_user_unavailable().empty();
  struct Case {
    const char* name;
    // Runs after a good part and validator have been written, so each case changes one thing. The
    // first case changes nothing and shows that the untouched setup is continued.
    std::function<void(const fs::path& part, const fs::path& folder, const fs::path& elsewhere)> plant;
    bool continued;
    bool needs_other_user = false;
  } cases[] = {
      {"ours, 0600", [](const fs::path&, const fs::path&, const fs::path&) {}, true},
      {"ours, but others may write it", [](const fs::path& part, const fs::path&, const fs::path&) {
         ::chmod(part.c_str(), 0666);
       }, false},
      {"a link of ours to a file holding the bytes", [](const fs::path& part, const fs::path&, const fs::path& elsewhere) {
         // The right bytes can still be read through the link, so refusing it has to depend on
         // what the name is and not on its content.
         fs::rename(part, elsewhere);
         fs::create_symlink(elsewhere, part);
       }, false},
      {"a second name of a file of the user's", [](const fs::path& part, const fs::path&, const fs::path& elsewhere) {
         // Both names now lead to one file with a link count of 2, and appending to the part would
         // also change `elsewhere`.
         fs::create_hard_link(part, elsewhere);
       }, false},
      {"another user's file", [](const fs::path& part, const fs::path&, const fs::path&) {
         // `ASSERT_EQ` can be used here because the lambda returns void; a failure leaves the
         // lambda, not the test around it.
         ASSERT_EQ(::chown(part.c_str(), 65534, 65534), 0);
       }, false, true},
      {"the download's folder made first by another user", [](const fs::path&, const fs::path& folder, const fs::path&) {
         // Mode 777 would let this user enter and write, so the folder has to be turned down for
         // its owner and not for a lack of access.
         ASSERT_EQ(test_support::run_as_other_user({"mkdir", "-m", "777", folder.string()}).status.code, 0);
       }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !other) continue;
    HttpServer server([&](const HttpRequest& req, HttpConnection& conn) { test_support::serve_bytes(req, conn, data); });
    test_support::PassableDir shared;
    ::chmod(shared.path().c_str(), 01777);
    test_support::TempDir mine;
    const fs::path target = shared / "f.bin";
    const fs::path part = partial_path(target), elsewhere = mine / "kept.bin";
    // The prefix comes from the very data being served, so the final content is the same whether
    // or not the part was continued. Only `resumed` and the `Range` header tell the two apart.
    const std::string prefix = data.substr(0, 60000);
    test_support::write_file(part, prefix);
    ::chmod(part.c_str(), 0600);
    test_support::write_file(fs::path(part.string() + ".validator"), "\"blob-1\"");
    ::chmod((part.string() + ".validator").c_str(), 0600);
    // Has to come after the writes and chmods above, which would otherwise undo or follow what the
    // case plants.
    c.plant(part, kept_folder(target), elsewhere);
    DownloadOptions o;
    o.resume = true;
    auto res = download_to_file(test_client(), server.url("/f"), target, o);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->resumed, c.continued);
    EXPECT_EQ(server.requests().front().header("range").has_value(), c.continued);
    EXPECT_TRUE(test_support::read_file(target) == data);
    struct stat st {};
    // `lstat` does not follow links, so a symlink left at the target would show up as one and fail
    // the regular file check.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exists only in the two link cases. Had the download written through either link, this file
    // would no longer equal the 60000-byte prefix.
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(test_support::read_file(elsewhere) == prefix) << "the user's file changed";
    }
    if (!c.continued && fs::exists(part)) {
      EXPECT_TRUE(test_support::read_file(part) == prefix);
    }
  }
}

// Every road that claims a part by its own name (speech models, weights,
// OCR models, yt-dlp's partial file): another user's file there, or a
// second name of some other file, is refused before a byte is written.
TEST(PartClaim, AnotherUsersFileOrASecondNameIsRefused) {
  test_support::TempDir dir;
  const fs::path part = dir / "m.bin.part", other_name = dir / "users-file";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"another user's file", [&] {
         test_support::write_file(part, "theirs");
         ASSERT_EQ(::chown(part.c_str(), 65534, 65534), 0);
       }},
      {"a second name of a file of the user's", [&] {
         test_support::write_file(other_name, "theirs");
         fs::create_hard_link(other_name, part);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto claimed = PartFile::claim(part);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), kNotOurPartText);
    // The content is unchanged, so the claim must not truncate the file before it has checked
    // whose it is.
    EXPECT_EQ(test_support::read_file(part), "theirs");
    // Both names are cleared so the next case starts from nothing. `fs::remove` does not fail on a
    // missing path, which covers the case that never creates `other_name`.
    fs::remove(part);
    fs::remove(other_name);
  }
  // The same path can be claimed once it is empty, so the refusals above came from what was
  // planted there and not from the path.
  auto mine = PartFile::claim(part);
  EXPECT_TRUE(mine) << mine.error();
}

// The part already holds offsets 0 to 4999 of a 5000-byte file, so continuing from 5000 has
// nothing left to fetch. That must count as finished, not as a failure.
TEST(Download, AlreadyCompletePartialIsFinishedWithoutBody) {
  std::string data = blob(5000);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data); });
  test_support::TempDir dir;
  fs::path target = dir / "f.bin";
  test_support::write_file(partial_path(target), data);
  test_support::write_file(fs::path(partial_path(target).string() + ".validator"), "\"blob-1\"");
  DownloadOptions o;
  o.resume = true;
  auto res = download_to_file(test_client(), server.url("/f"), target, o);
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(test_support::read_file(target) == data);
}

TEST(Download, BadTargetsAndConcurrentDownloads) {
  std::string data = blob(400000);
  ServeOptions slow;
  // 400000 bytes make 98 chunks, and at 5 ms each the transfer lasts about half a second, long
  // enough for a second download to meet the first.
  slow.chunk = 4096;
  slow.pause_per_chunk = Millis(5);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data, slow); });
  test_support::TempDir dir;

  // The target is a folder; its parent is a file; the folder is read-only.
  fs::create_directories(dir / "a-folder");
  test_support::write_file(dir / "plain-file", "x");
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  std::vector<fs::path> bad_targets = {dir / "a-folder", dir / "plain-file" / "x.bin"};
  if (::geteuid() != 0) bad_targets.push_back(dir / "ro" / "x.bin");  // root writes anyway
  for (const auto& bad : bad_targets) {
    auto res = download_to_file(test_client(), server.url("/f"), bad);
    ASSERT_FALSE(res) << bad;
  }
  // Bad targets must be refused before anything is sent. This has to be checked before the
  // downloads below, which do reach the server.
  EXPECT_TRUE(server.requests().empty());

  // Two downloads to one target: the second is refused while the first runs.
  fs::path target = dir / "same.bin";
  auto first = runtime::spawn_blocking([&] { return download_to_file(test_client(), server.url("/f"), target); });
  while (!fs::exists(kept_part(target))) std::this_thread::sleep_for(Millis(5));
  // The part's appearance shows that the first download has taken the target. The extra 50 ms is
  // short against its half second, so it should still be running.
  std::this_thread::sleep_for(Millis(50));
  auto second = download_to_file(test_client(), server.url("/f"), target);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("is already in progress"), std::string::npos) << second.error();
  // The refused second call must not disturb the first, which has to finish with the complete
  // file.
  auto done = first.wait();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fs::file_size(target), data.size());
  EXPECT_TRUE(test_support::read_file(target) == data);
}

TEST(Download, CancelStopsAndLeavesNoTarget) {
  std::string data = blob(400000);
  ServeOptions slow;
  // Left alone, 391 chunks at 20 ms would take almost 8 seconds, so the cancel at a little over
  // 10000 bytes comes early in the transfer.
  slow.chunk = 1024;
  slow.pause_per_chunk = Millis(20);
  HttpServer server([&](const HttpRequest& req, HttpConnection& c) { test_support::serve_bytes(req, c, data, slow); });
  test_support::TempDir dir;
  runtime::CancelSource source;
  DownloadOptions o;
  o.cancel = source.token();
  o.on_progress = [&](std::uint64_t done, std::uint64_t) {
    // The cancel comes from inside the download's own progress callback, and it may be repeated,
    // since every later report is also above 10000.
    if (done > 10000) source.cancel();
  };
  auto res = download_to_file(test_client(), server.url("/f"), dir / "c.bin", o);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("cancelled"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "c.bin"));
  EXPECT_FALSE(fs::exists(partial_path(dir / "c.bin")));
  EXPECT_FALSE(fs::exists(kept_folder(dir / "c.bin")));
}

}  // namespace

namespace {

// The file is the resource as stored: a download asks for no coding, and a
// body encoded anyway (whole, or a range of a resume) is refused, with
// nothing at the target; a resumable part is kept as it was.
TEST(Download, AnEncodedBodyIsRefused) {
  const std::string data = blob(300000);
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resuming" : "from the start");
    HttpServer server([&](const HttpRequest& req, HttpConnection& c) {
      // The same encoding header goes out on both paths. The stated range starts at 100, just
      // after the 100-byte part written below, so the coding is what is wrong with the answer.
      c.respond(req.header("range") ? 206 : 200, "\x1f\x8b not really",
                {{"Content-Encoding", "gzip"}, {"Content-Range", "bytes 100-299999/300000"}, {"ETag", "\"blob-1\""}});
    });
    test_support::TempDir dir;
    const fs::path target = dir / "file.bin";
    DownloadOptions o;
    o.resume = resume;
    if (resume) {
      fs::create_directories(kept_folder(target));
      test_support::write_file(kept_part(target), data.substr(0, 100));
    }
    auto res = download_to_file(test_client(), server.url("/f"), target, o);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "Download failed: the server sent the body encoded as gzip although none was asked for");
    EXPECT_FALSE(fs::exists(target));
    // `identity` asks for the bytes unchanged. Without an `Accept-Encoding` header, HTTP leaves
    // the server free to pick a coding.
    for (const auto& req : server.requests()) EXPECT_EQ(req.header("accept-encoding"), "identity");
  }
}

}  // namespace

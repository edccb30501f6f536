// The yt-dlp command line every run starts from, and the pieces the
// downloads share: where FFmpeg is for yt-dlp, the finished-download test
// and the per-link locks.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/yt_dlp/context.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

// A yt-dlp run not yet started: the program and its arguments in order.
struct YtdlpCommand {
  std::filesystem::path program;
  std::vector<std::string> args;

  YtdlpCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  // Appends the link so that, whatever it holds, yt-dlp reads it as a link,
  // never as an option: "--" and the link; or, for a link that carries a
  // secret (one the log's link rule would mask: a signed address, a token),
  // "--batch-file" and a private file holding it (`link_file`, removed with
  // the last copy of the command), since every local user can read a
  // command line; when that file cannot be written, nothing (yt-dlp fails
  // for want of a link). Call it last.
  YtdlpCommand& link(std::string url);
  std::shared_ptr<const PrivateRunFile> link_file;
  std::vector<std::string> links;  // every link given to `link`
  // A proxy of the run's own (`ProxyArg::add_to`): yt-dlp then connects to
  // the proxy, not to the links' hosts.
  bool via_proxy = false;
  // The program and its arguments, to start at once: yt-dlp connects on its
  // own, so without a proxy a link on a loopback host must lead to a
  // listener of the user's, asked at this moment (net/loopback_peers.h);
  // refused with the client's own text ("error sending request: the
  // listener at 127.0.0.1:18614 is not this user's").
  runtime::Result<std::vector<std::string>> argv() const;
  // The program and each argument in double quotes (backslashes doubled,
  // quotes and control characters escaped), separated by blanks.
  std::string render() const;
};

// The program with, for a YouTube link while Deno is installed, "--js-runtimes"
// and "deno:<path>". The caller adds its options and then the link (`link`).
YtdlpCommand build_ytdlp_command(const YtdlpContext& ctx, const std::filesystem::path& ytdlp,
                                 std::string_view url);

// Something exists at `path` (links followed; any kind of entry).
bool entry_exists(const std::filesystem::path& path);

// A downloaded file counts as finished when it is larger than 100000 bytes
// and no "<path>.part" exists.
bool is_complete_download(const std::filesystem::path& path);

// Removes what a download under the random name `stem` (a link without a
// video id) left in `folder`: every entry named `stem` followed by "." that
// is not a folder ("<stem>.mp4.part", "<stem>.mp4.ytdl", fragments, an
// unfinished output). Nobody can ever come back to such a name, so after a
// cancel or a failure nothing of it may stay. Answers the entries removed.
std::size_t remove_download_leftovers(const std::filesystem::path& folder, std::string_view stem);

// Per-link locks: callers that pass the same link text take turns. The
// table keeps only locks someone holds or waits for.
class UrlLock {
 public:
  UrlLock() = default;
  UrlLock(UrlLock&&) noexcept = default;
  UrlLock& operator=(UrlLock&&) = delete;
  ~UrlLock();

 private:
  friend UrlLock lock_url(std::string_view table, const std::string& url);

 public:
  struct Entry;  // the table's own; opaque

 private:
  std::string table_;
  std::string url_;
  std::shared_ptr<Entry> entry_;
  std::unique_lock<std::mutex> lock_;
};
// Waits until no other holder of (`table`, `url`) remains and takes it.
UrlLock lock_url(std::string_view table, const std::string& url);
// Entries of `table` (for tests): stays bounded by the holders and waiters.
std::size_t url_lock_entries(std::string_view table);

}  // namespace app_core::yt_dlp

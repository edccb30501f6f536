/*
 * Prepares yt-dlp runs and looks after what they leave on disk. A command starts in
 * `build_ytdlp_command`, takes its options and then its link, and `argv` turns it into the list to
 * run, or an error when a link is refused. The file functions judge and clear download results by
 * name and size. The link locks let one holder at a time work on a link within a named table,
 * through one table set shared by the whole process.
 */
#include "app_core/yt_dlp/command.h"

#include <map>
#include <system_error>

#include "app_core/command_utils.h"
#include "app_core/net/loopback_peers.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "runtime/log.h"
#include "text/link_redaction.h"

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kTarget = "app_core::yt_dlp::download";

}  // namespace

// A failed query does not throw. Symbolic links are followed, so one whose target is gone counts
// as absent.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

YtdlpCommand& YtdlpCommand::link(std::string url) {
  // Recorded even when the link goes into a file, because `argv` checks this list and not the
  // arguments.
  links.push_back(url);
  if (text::link_has_secret(url)) {
    auto file = std::make_shared<const LinkArg>(LinkArg::holding(url));
    if (file->path()) {
      arg("--batch-file").arg(file->path()->string());
      link_file = std::move(file);
      return *this;
    }
    // Its file could not be written (logged): the secret still stays off the
    // command line, and yt-dlp, given no link, fails saying so.
    if (LinkArg::fits_one_line(url)) return *this;
  }
  // "--" ends the options, so a link that begins with '-' is not taken for one. Options must
  // therefore be added before the link.
  return arg("--").arg(std::move(url));
}

runtime::Result<std::vector<std::string>> YtdlpCommand::argv() const {
  // With `via_proxy` set the list is empty and no link is checked.
  for (const auto& url : via_proxy ? std::vector<std::string>{} : links)
    if (auto refused = net::loopback_address_refusal(url)) {
      logging::error(kTarget, "[yt-dlp] Refused {}: {}", text::redact_link(url), *refused);
      return runtime::Err(*refused);
    }
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.push_back(program.string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// For reading only: unlike `argv` it checks no link. A link kept in a file shows as that file's
// path.
std::string YtdlpCommand::render() const {
  std::string out = logging::quoted(program.string());
  for (const auto& a : args) {
    out += ' ';
    out += logging::quoted(a);
  }
  return out;
}

// `url` only decides whether the JS runtime option is added; the caller still has to add the link
// itself.
YtdlpCommand build_ytdlp_command(const YtdlpContext& ctx, const std::filesystem::path& ytdlp,
                                 std::string_view url) {
  YtdlpCommand cmd;
  cmd.program = ytdlp;
  if (!is_youtube_url_exact(url)) {
    logging::info(kTarget, "[yt-dlp] Skipping JS runtime for non-YouTube URL: {}", text::redact_link(url));
    return cmd;
  }
  if (ctx.app_data_dir.empty()) return cmd;
  auto deno = command_utils::deno_for_ytdlp(ctx.app_data_dir);
  if (!deno) return cmd;
  std::string value = "deno:" + deno->string();
  logging::info(kTarget, "[yt-dlp] Using Deno JS runtime: {}", value);
  cmd.arg("--js-runtimes").arg(std::move(value));
  return cmd;
}

bool is_complete_download(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Exactly 100000 bytes is still too small; a file whose size cannot be read is not complete
  // either.
  if (ec || size <= 100000) return false;
  auto marker = path;
  // Appended to the whole name: "a.mp4" is unfinished while "a.mp4.part" exists.
  marker += ".part";
  return !entry_exists(marker);
}

std::size_t remove_download_leftovers(const std::filesystem::path& folder, std::string_view stem) {
  // An empty stem would make the prefix "." and match every dot file in the folder.
  if (stem.empty()) return 0;
  const std::string prefix = std::string(stem) + ".";
  // Names are collected first and removed afterwards, so the folder does not change while it is
  // being listed. For the stem "clip", "clip.f1.mp4.part" matches and "clip2.mp4" does not.
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
    found.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& p : found) {
    std::error_code rec;
    if (std::filesystem::remove(p, rec)) {
      logging::info(kTarget, "[yt-dlp] Removed what the download left: {}", p.string());
      ++removed;
    }
  }
  return removed;
}

// ---- per-link locks ----

struct UrlLock::Entry {
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters; guarded by the table's mutex
};

namespace {

struct LockTables {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::shared_ptr<UrlLock::Entry>>, std::less<>> tables;
};

LockTables& lock_tables() {
  // Never deleted, so a lock released while the process is exiting still finds the tables.
  static LockTables* t = new LockTables();
  return *t;
}

}  // namespace

UrlLock lock_url(std::string_view table, const std::string& url) {
  std::shared_ptr<UrlLock::Entry> entry;
  {
    auto& t = lock_tables();
    std::lock_guard lock(t.mutex);
    auto& slot = t.tables[std::string(table)][url];
    if (!slot) slot = std::make_shared<UrlLock::Entry>();
    // Counted before waiting, under the table's mutex: otherwise a leaving holder could erase the
    // entry, and a later caller would get a second mutex for the same link.
    slot->users++;
    entry = slot;
  }
  UrlLock held;
  held.table_ = std::string(table);
  held.url_ = url;
  // The wait happens after the table's mutex is released, so a busy link does not hold up the
  // others. A thread that already holds this link must not lock it again.
  held.lock_ = std::unique_lock(entry->mutex);
  held.entry_ = std::move(entry);
  return held;
}

UrlLock::~UrlLock() {
  if (!entry_) return;
  lock_.unlock();
  auto& t = lock_tables();
  std::lock_guard lock(t.mutex);
  // With one holder and one waiter the count goes from 2 to 1 and the entry stays; the last user
  // brings it to 0 and erases it.
  if (--entry_->users > 0) return;
  auto table = t.tables.find(table_);
  if (table == t.tables.end()) return;
  table->second.erase(url_);
  if (table->second.empty()) t.tables.erase(table);
}

std::size_t url_lock_entries(std::string_view table) {
  auto& t = lock_tables();
  std::lock_guard lock(t.mutex);
  auto it = t.tables.find(table);
  return it == t.tables.end() ? 0 : it->second.size();
}

}  // namespace app_core::yt_dlp

/*
 * Prints an agent skill and an MCP client configuration, and installs the skill as a file for one
 * of three agent tools. An install goes from run_skill_install to install_skill, which picks the
 * base folder, the folders below it and the file name, and on to write_below, which does the disk
 * work. The Cursor target first passes the text through cursor_rule_from_skill; the other two
 * write it unchanged. Failures travel up as the text of a Result and become a message and exit
 * code 1 in run_skill_install.
 */
#include "app_core/cli_skill/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/regular_file.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "text/trim.h"
#include "platform/created_files.h"

namespace app_core::cli_skill {
namespace fs = std::filesystem;
using runtime::Err;

namespace {

// A fixed ASCII set, so the answer does not depend on the locale and no byte of a multi-byte UTF-8
// character counts as a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Owns one descriptor and closes it on scope exit; -1 means it holds none.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  // Swaps instead of closing: the descriptor held before ends up in `o` and is closed when `o`
  // goes out of scope.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates `folders` below `base` one at a time, never through a link and
// never into a folder of another user's (platform::why_not_owned_folder), and
// replaces `file` in the last one with `content` by temp file and rename.
runtime::Result<fs::path> write_below(const fs::path& base, const std::vector<std::string>& folders,
                                      const std::string& file, std::string_view content) {
  // The full path serves the messages, the temporary name and the returned value. The files
  // themselves are reached through `dir`, so a folder swapped for a link during the walk does not
  // redirect the write.
  fs::path folder = base;
  for (const auto& f : folders) folder /= f;
  auto cannot_create = [&](int e) { return Err("Cannot create " + folder.string() + ": " + std::strerror(e)); };
  // The base folder itself (home or working folder) is the user's: made
  // when missing, its own links followed. Below it nothing is.
  (void)platform::make_folders(base, platform::kUserFolderMode);
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return cannot_create(errno);
  fs::path folder_so_far = base;
  for (const auto& f : folders) {
    // EEXIST is no failure here: the open and the owner check that follow decide whether the
    // existing entry will do.
    if (::mkdirat(dir.fd, f.c_str(), 0755) != 0 && errno != EEXIST) return cannot_create(errno);
    Fd next(::openat(dir.fd, f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      int e = errno;
      // O_DIRECTORY speaks first for a link ("Not a directory"): name the link.
      struct stat st {};
      if (::fstatat(dir.fd, f.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
      return cannot_create(e);
    }
    // A folder another user made first (a shared working folder's
    // ".cursor/rules") is theirs to change: nothing is written into it.
    struct stat st {};
    if (::fstat(next.fd, &st) != 0) return cannot_create(errno);
    folder_so_far /= f;
    if (auto why = platform::why_not_owned_folder(st, folder_so_far))
      return Err("Cannot create " + folder.string() + ": " + *why);
    // Steps one level down; the parent's descriptor moves into `next` and is closed at the end of
    // this pass.
    dir = std::move(next);
  }
  fs::path target = folder / file;
  auto cannot_write = [&](int e) { return Err("Cannot write " + target.string() + ": " + std::strerror(e)); };
  const std::string tmp = platform::temporary_path_beside(target).filename().string();
  // O_EXCL refuses a name that already exists, so the content goes into a file created by this
  // call. `release` hands the descriptor over to `out`, which closes it.
  Fd out(platform::open_regular_file_for_write_at(dir.fd, tmp, O_CREAT | O_EXCL, 0644).release());
  if (out.fd < 0) return cannot_write(errno);
  // The content is flushed to disk before the rename, so that the final name is not given to data
  // still waiting to be written.
  if (!write_all(out.fd, content) || ::fsync(out.fd) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    int e = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return cannot_write(e);
  }
  struct stat st {};
  // The entry itself is examined, not what it links to. A folder in the file's place fails with a
  // clear reason, while a link there is replaced by the rename and its target left alone.
  if (::fstatat(dir.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return cannot_write(EISDIR);
  }
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, file.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return cannot_write(e);
  }
  return target;
}

}  // namespace

// The URL is inserted without JSON escaping, so it must already be fit to stand inside a JSON
// string. The token is a placeholder for the user to fill in.
std::string mcp_config_text(const SkillSettings& s) {
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"velmora\": {\n"
         "      \"url\": \"" + s.mcp_endpoint_url + "\",\n"
         "      \"headers\": {\n"
         "        \"Authorization\": \"Bearer YOUR_API_TOKEN_HERE\"\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}";
}

// Text without an opening "---" or without a closing one is returned unchanged, leading blanks
// included. Otherwise only the description survives from the front matter, and the body is
// appended with its own line ends.
std::string cursor_rule_from_skill(std::string_view skill) {
  std::string_view rest = skill;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.substr(0, 3) != "---") return std::string(skill);
  rest.remove_prefix(3);
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  // The first line that starts with "---" after the opening ends the front matter, so later rules
  // in the body are not mistaken for it.
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::string(skill);
  std::string_view front = rest.substr(0, close);
  // Skips the four characters of "\n---".
  std::string_view body = rest.substr(close + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);

  std::vector<std::string_view> lines;
  for (std::string_view f = front;;) {
    auto nl = f.find('\n');
    std::string_view line = f.substr(0, nl);
    // The embedded skill ends its lines in CR LF, so the CR left by splitting at the line feed is
    // dropped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    f.remove_prefix(nl + 1);
  }
  std::optional<std::string> description;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = text::trim(lines[i]);
    if (t.substr(0, 12) != "description:") continue;
    std::string_view value = text::trim(t.substr(12));
    // A block value (">" or "|") has its text on the following lines. Both kinds are joined with
    // single spaces, so "a" and "b" on two indented lines give "a b".
    if (!value.empty() && (value.front() == '>' || value.front() == '|')) {
      std::string collected;
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        std::string_view l = lines[j];
        // An unindented line with a colon is the next key and ends the block. An indented line
        // such as "  sibling skills: x" still belongs to the description, colon or not.
        if (!l.empty() && !is_space(l.front()) && l.find(':') != std::string_view::npos) break;
        std::string_view piece = l;
        while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
        if (!collected.empty()) collected += ' ';
        collected.append(piece);
      }
      description = std::string(text::trim(collected));
    } else {
      while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
      description = std::string(value);
    }
    break;
  }
  std::string rule = "---\ndescription: ";
  rule += description.value_or("Velmora — AI video & audio summarizer.");
  rule += "\nalwaysApply: false\n---\n\n";
  rule.append(body);
  return rule;
}

SkillPlaces skill_places_from_environment() {
  SkillPlaces p;
  if (auto home = platform::home_dir()) p.home = *home;
  // The error code form does not throw when the working folder cannot be read, for instance
  // because it was deleted; only a Cursor install then fails.
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec)
    p.cwd_error = ec.message();
  else
    p.cwd = cwd;
  return p;
}

runtime::Result<fs::path> install_skill(SkillTarget target, const SkillPlaces& places) {
  if (target == SkillTarget::Cursor) {
    if (!places.cwd) return Err("Cannot read current directory: " + places.cwd_error);
    return write_below(*places.cwd, {".cursor", "rules"}, "velm.mdc", cursor_rule_from_skill(skill_text()));
  }
  // A relative home would make the install land somewhere below the working folder, so it is
  // treated like a missing one.
  if (!places.home || places.home->empty() || !places.home->is_absolute()) return Err("Cannot find home directory");
  std::string tool = target == SkillTarget::Claude ? ".claude" : ".codex";
  return write_below(*places.home, {tool, "skills", "velm"}, "SKILL.md", skill_text());
}

int print_skill(const SkillSettings& s, std::ostream& out, std::ostream& err) {
  out << skill_text() << "\n";
  // Flushed before the hint is written, so the two appear in this order when both streams go to
  // one terminal.
  out.flush();
  err << "\n# For full skill (references + workflows):\n#   " << s.skill_add_command << "\n";
  return 0;
}

int print_mcp_config(const SkillSettings& s, std::ostream& out) {
  out << "Add this to your MCP client config (Claude Desktop / Cursor / Codex / etc.):\n\n"
      << mcp_config_text(s) << "\n\n"
      << "Get your API token at: " << s.token_page_url << "\n"
      << "Or run: velm auth login\n";
  return 0;
}

int run_skill_install(SkillTarget target, const SkillSettings& s, const SkillPlaces& places, std::ostream& out,
                      std::ostream& err) {
  auto installed = install_skill(target, places);
  if (!installed) {
    err << "Install failed: " << installed.error() << "\n";
    return 1;
  }
  out << "Installed: " << installed->string() << "\n\n"
      << "Note: only SKILL.md is embedded in the velm binary. For the full\n"
      << "skill (references/, workflows/), run:\n"
      << "  " << s.skill_add_command << "\n";
  return 0;
}

}  // namespace app_core::cli_skill

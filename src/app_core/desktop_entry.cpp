#include "app_core/desktop_entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/created_files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "platform/system.h"
#include "runtime/log.h"

namespace app_core {

namespace {

constexpr const char* kTarget = "app_core::desktop_entry";
constexpr auto kXdgMimeTimeout = std::chrono::seconds(10);

std::string desktop_file_name(std::string_view identifier) { return std::string(identifier) + ".desktop"; }

// Desktop entry string values escape "\" and line breaks.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// The `Icon` line of the [Desktop Entry] group of `existing` (the custom
// icon the program's launchers follow) carried into `text`, right after its
// group header, where the launcher update puts it; `text` as it is when
// `existing` has no such line or `text` has one of its own.
std::string with_kept_icon(std::string_view text, std::string_view existing) {
  std::optional<std::string_view> icon;
  bool in_entry = false;
  for (std::size_t at = 0; at < existing.size() && !icon;) {
    std::size_t end = existing.find('\n', at);
    if (end == std::string_view::npos) end = existing.size();
    std::string_view line = existing.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
    } else if (in_entry && line.starts_with("Icon")) {
      const auto key_end = line.find_first_of(" \t=", 4);
      if (key_end == 4 && line.find('=') != std::string_view::npos) icon = line;
    }
    at = end + 1;
  }
  constexpr std::string_view kHeader = "[Desktop Entry]\n";
  std::string out(text);
  if (!icon || !out.starts_with(kHeader) || out.find("\nIcon=") != std::string::npos) return out;
  out.insert(kHeader.size(), std::string(*icon) + "\n");
  return out;
}

std::string executable_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

}  // namespace

std::optional<std::string> quote_exec_argument(std::string_view argument) {
  // The characters that make an argument need quotes; an argument without
  // them is written bare, as openers that look the program up before
  // running it (xdg-open's `which`) want it.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool needs_quotes = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out = needs_quotes ? "\"" : "";
  for (char c : argument) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (needs_quotes) out += '"';
  return string_value(out);
}

runtime::Result<std::string> desktop_entry_text(std::string_view product_name, std::string_view executable,
                                                 const std::vector<std::string>& schemes) {
  if (executable.find('%') != std::string_view::npos)
    return runtime::Err("the openers of links cannot start a program whose path holds \"%\": " +
                        std::string(executable));
  auto exec = quote_exec_argument(executable);
  if (!exec) return runtime::Err("the program's path cannot be written in a desktop entry: " + std::string(executable));
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << string_value(product_name) << "\n"
      << "Exec=" << *exec << " %u\n"
      << "Terminal=false\n"
      << "Categories=AudioVideo;Utility;\n"
      << "MimeType=" << mime << "\n"
      << kDesktopEntryMarker << "\n";
  return out.str();
}

runtime::Result<DesktopEntryOutcome> write_desktop_entry(const std::filesystem::path& applications,
                                                         std::string_view identifier, std::string_view text) {
  auto path = applications / desktop_file_name(identifier);
  std::string kept(text);
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (!std::filesystem::is_regular_file(status)) return DesktopEntryOutcome::NotOurs;
    // Read as any state file is (something else put there meanwhile is not
    // ours either), bounded: an entry is a few hundred bytes.
    auto current = platform::read_regular_file(path, 1 << 20);
    if (!current.ok()) return DesktopEntryOutcome::NotOurs;
    const auto& existing = current.bytes;
    if (existing.find(kDesktopEntryMarker) == std::string::npos)
      return existing == text ? DesktopEntryOutcome::Unchanged : DesktopEntryOutcome::NotOurs;
    kept = with_kept_icon(text, existing);
    if (existing == kept) return DesktopEntryOutcome::Unchanged;
  }
  ec = platform::make_folders(applications, platform::kSharedFolderMode);
  if (ec) return runtime::Err("cannot create " + applications.string() + ": " + ec.message());
  if (auto failed = platform::replace_file_atomically(path, kept, {platform::kSharedFileMode}))
    return runtime::Err("cannot write " + path.string() + ": " + std::strerror(failed->error));
  return DesktopEntryOutcome::Written;
}

std::vector<std::string> claim_unhandled_schemes(std::string_view identifier, const std::vector<std::string>& schemes) {
  std::vector<std::string> claimed;
  const auto ours = desktop_file_name(identifier);
  for (const auto& scheme : schemes) {
    const std::string type = "x-scheme-handler/" + scheme;
    auto query = platform::run_captured({"xdg-mime", "query", "default", type}, {}, kXdgMimeTimeout);
    if (!query || query->timed_out || query->status.code != 0) {
      logging::warn(kTarget, "xdg-mime could not tell the handler of {}", type);
      continue;
    }
    std::string current = query->stdout_text;
    while (!current.empty() && (current.back() == '\n' || current.back() == ' ')) current.pop_back();
    // Another application's handler stays; ours (found by its MimeType line)
    // is made the explicit choice.
    if (!current.empty() && current != ours) continue;
    // xdg-mime writes the desktop's list of handlers (~/.config/mimeapps.list),
    // which decides what runs for a link: under any umask it stays the user's
    // alone to change.
    char mask[16];
    std::snprintf(mask, sizeof mask, "%04o", platform::current_umask() | 022);
    auto set = platform::run_captured(
        {"sh", "-c", std::string("umask ") + mask + " && exec xdg-mime \"$@\"", "xdg-mime", "default", ours, type}, {},
        kXdgMimeTimeout);
    if (set && !set->timed_out && set->status.code == 0)
      claimed.push_back(scheme);
    else
      logging::warn(kTarget, "xdg-mime could not give {} to {}", type, ours);
  }
  return claimed;
}

std::filesystem::path user_applications_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::filesystem::path(data) / "applications";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local/share/applications";
}

runtime::Result<std::filesystem::path> program_for_links(std::string_view identifier,
                                                         const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  auto data = platform::app_data_dir(identifier);
  const bool plain = executable.string().find('%') == std::string::npos;
  if (!data && plain) return executable;
  if (!data) return runtime::Err(data.error());
  const fs::path link = *data / "bin" / "velmora";
  std::error_code ec;
  const auto link_status = fs::symlink_status(link, ec);
  if (plain) {
    // The link of a start from such a folder is no longer named anywhere.
    if (fs::is_symlink(link_status)) fs::remove(link, ec);
    return executable;
  }
  if (link.string().find('%') != std::string::npos)
    return runtime::Err("the program's path and its data folder's path both hold \"%\" (" + executable.string() +
                        ", " + link.parent_path().string() + ")");
  // Only a link is ever replaced: anything else there is left as it is.
  if (fs::exists(link_status) && !fs::is_symlink(link_status))
    return runtime::Err(link.string() + " is in the way of a link to " + executable.string());
  if (fs::is_symlink(link_status) && fs::read_symlink(link, ec) == executable && !ec) return link;
  ec = platform::make_folders(link.parent_path());
  if (ec) return runtime::Err("cannot create " + link.parent_path().string() + ": " + ec.message());
  // Made beside it and renamed over it: the link is never missing or half
  // made for an opener that runs meanwhile.
  const fs::path fresh = link.parent_path() / (".velmora-link-" + std::to_string(::getpid()));
  fs::remove(fresh, ec);
  fs::create_symlink(executable, fresh, ec);
  if (!ec) fs::rename(fresh, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return runtime::Err("cannot link " + link.string() + " to " + executable.string() + ": " + ec.message());
  }
  return link;
}

void register_desktop_entry(std::string_view identifier, std::string_view product_name,
                            const std::vector<std::string>& schemes) {
  auto program = program_for_links(identifier, executable_path());
  if (!program) {
    logging::warn(kTarget, "No desktop entry is written, links of our schemes do not start the program: {}",
                  program.error());
    return;
  }
  auto text = desktop_entry_text(product_name, program->string(), schemes);
  if (!text) {
    logging::warn(kTarget, "{}", text.error());
    return;
  }
  auto written = write_desktop_entry(user_applications_folder(), identifier, *text);
  if (!written) {
    logging::warn(kTarget, "{}", written.error());
    return;
  }
  if (*written == DesktopEntryOutcome::NotOurs) {
    logging::warn(kTarget, "{} belongs to another program; links of our schemes are not registered",
                  desktop_file_name(identifier));
    return;
  }
  auto claimed = claim_unhandled_schemes(identifier, schemes);
  for (const auto& s : claimed) logging::info(kTarget, "links of {}:// now open {}", s, product_name);
}

}  // namespace app_core

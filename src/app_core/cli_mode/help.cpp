/*
 * Composes the text printed for help and version requests. A scan of the argument words picks
 * either a one-line version answer or the full help: fixed usage text, then the listing built from
 * the cached manifest, then notes and examples. The listing takes two passes: the first groups and
 * sorts pointers into the caller's manifest and measures the label column, the second pads and
 * writes the lines. Those pointers are used only within the one call, so the manifest just has to
 * outlive it.
 */
#include "app_core/cli_mode/help.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "app_core/app_version.h"
#include "app_core/cli_mode/addresses.h"
#include "app_core/cli_mode/records.h"
#include "app_core/endpoints.h"
#include "text/terminal.h"
#include "text/trim.h"

namespace app_core::cli_mode {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as 1. This is a count of code points, not of terminal columns.
size_t utf8_length(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `n` code points of `s`.
std::string utf8_prefix(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    // The loop stops on the lead byte of code point n + 1, so the cut never falls inside a
    // character. Text with n code points or fewer runs to the end and comes back whole.
    if ((s[i] & 0xC0) != 0x80 && seen++ == n) break;
  }
  return s.substr(0, i);
}


std::string join(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// "  name" padded so the description starts in column 32.
std::string entry(std::string_view name, std::string_view text) {
  // The padding is a minimum, not a limit: a name over 29 characters is kept whole and pushes its
  // own description to the right. "summarize <INPUT> --subtitle" takes 28 and still fits.
  return fmt::format("  {:<29}{}\n", name, text);
}

// "  example" padded so the comment starts in column 47.
std::string example(std::string_view command, std::string_view comment) {
  return fmt::format("  {:<44}{}\n", command, comment);
}

std::string top_level_text() {
  std::string t;
  t += "velm - AI video/audio summarizer CLI (Velmora Desktop)\n\n";
  t += "Usage: velm <command> [args] [options]\n\n";
  t += "Start here (for AI agents):\n";
  t += "  velm skill\n\n";
  t += "  The bundled Agent Skill ships with the CLI (always version-matched) and\n";
  t += "  covers workflows, intent routing, and copy-paste examples. Prefer it over\n";
  t += "  guessing commands from flag docs alone. Command list and schemas come from\n";
  t += "  the live server, so new capabilities appear without a binary update.\n\n";
  t += entry("skill", "Print bundled Agent Skill (SKILL.md) to stdout");
  t += entry("skill --install [--target T]", "Install skill into an Agent (claude, ...)");
  t += entry("skill mcp-config", "Print MCP client config snippet (JSON)");
  t += entry("commands", "Re-fetch and list all server-defined commands");
  t += entry("<command> --help", "Progressive help with examples, per command");
  t += "\nSummarize:\n";
  t += entry("summarize <INPUT>", "URL or local file path -> Markdown summary");
  t += entry("summarize <INPUT> --async", "Async mode (recommended for videos >30 min)");
  t += entry("summarize <INPUT> --chapter", "Chapter-by-chapter summary with timestamps");
  t += entry("summarize <INPUT> --subtitle", "Subtitles/transcript only (no AI summary)");
  t += entry("summarize <INPUT> --json", "Full JSON response instead of Markdown");
  t += "\nAuth:\n";
  t += entry("auth check", "Show current auth status");
  t += entry("auth login", "Login via browser (desktop session)");
  t += entry("auth set-token <TOKEN>", fmt::format("Use an API token ({})", integration_page_url()));
  t += "\nEscape Hatch:\n";
  t += entry("call <PROC> [--key value]", "Invoke any tRPC procedure by dotted name");
  // The empty name leaves the first column blank, so this reads as a continuation of the
  // description above.
  t += entry("", fmt::format("(full schemas: {})", openapi_url()));
  t += "\nSetup:\n";
  t += entry("upgrade", "Upgrade to the latest version (alias: self-update)");
  t += entry("check-update", "Check whether a newer version exists");
  t += "\nGUI:\n";
  t += entry("velm [INPUT]", "Open GUI and summarize URL or file");
  t += entry("-u, --url <URL>", "Open and summarize a video/audio URL (GUI)");
  t += entry("-f, --file <PATH>", "Open and summarize a local file (GUI)");
  t += "\nOptions:\n";
  t += entry("-h, --help", "Print help information");
  t += entry("-V, --version", "Print version information");
  t += "\nEnvironment:\n";
  t += entry("VELM_API_URL",
             "API base with its /api (default " + service_api_base(endpoints::kDefaultServiceBaseUrl) + ")");
  t += entry("VELM_API_TOKEN", "API token (instead of the desktop login)");
  t += "\n";
  return t;
}

std::string notes_text() {
  const std::string youtube = "\"https://www.youtube.com/watch?v=xxxxx\"";
  std::string t;
  t += "Notes:\n";
  t += "  URLs containing ? or & must be quoted to avoid shell interpretation.\n";
  t += "  Local files supported: .mp4 .mkv .avi .mov .webm .mp3 .wav .m4a .flac .ogg\n\n";
  t += "Examples:\n";
  t += "  velm summarize " + youtube + "\n";
  t += "  velm summarize \"https://www.bilibili.com/video/BVxxxxx\" --chapter\n";
  t += "  velm summarize \"/path/to/video.mp4\" --async\n";
  t += example("velm me", "# account & quota");
  t += example("velm feed --limit 20 --json", "# latest from subscribed channels");
  t += example("velm library list --channelId <id> --json", "# saved videos by channel");
  // At 47 characters this command overruns the 44 that example() pads to, so a comment after it
  // would not line up with the others.
  t += "  velm notes update --contentId <id> --text \"...\"\n";
  t += example("velm skill --install", "# install Agent Skill to Claude Code");
  t += "  velm " + youtube + "    (opens GUI)\n\n";
  return t;
}

// A summary that is present wins even when it is empty; the description is used only when there is
// no summary at all.
std::string listed_text(const ListedCommand& c) {
  const std::optional<std::string>& source = c.summary ? c.summary : c.description;
  if (!source) return {};
  // Only the first line is kept. Without a newline, find gives npos and substr takes the whole
  // text.
  std::string text(text::trim(source->substr(0, source->find('\n'))));
  // Text of up to 56 code points stays whole; 57 or more becomes 53 plus the ellipsis, 54 in
  // total.
  if (utf8_length(text) > 56) text = utf8_prefix(text, 53) + "\u2026";
  return text;
}

}  // namespace

std::string server_commands_section(const std::optional<std::vector<ListedCommand>>& manifest) {
  const std::string header = "SERVER-DEFINED COMMANDS:\n";
  // No manifest and an empty one differ: the first gives the header with a hint, while a manifest
  // with nothing to list gives an empty string without a header.
  if (!manifest) return header + "    (run `velm commands` once after auth to populate this list)\n\n";

  // Groups in byte order of their keys: one-word commands under "(top-level)",
  // the rest under their first word; inside a group by the words joined with
  // "/", equal keys in manifest order.
  std::map<std::string, std::vector<const ListedCommand*>> groups;
  for (const auto& c : *manifest) {
    // An unset hidden flag counts as shown. Skipping commands without words also keeps front()
    // below valid.
    if (c.hidden.value_or(false) || c.command.empty()) continue;
    groups[c.command.size() == 1 ? "(top-level)" : c.command.front()].push_back(&c);
  }
  if (groups.empty()) return {};
  // Labels get at least 20 columns; one longer label widens the column for all groups, so
  // descriptions stay aligned across them.
  size_t width = 20;
  for (auto& [key, list] : groups) {
    std::stable_sort(list.begin(), list.end(), [](const ListedCommand* a, const ListedCommand* b) {
      return join(a->command, "/") < join(b->command, "/");
    });
    for (const auto* c : list) width = std::max(width, join(c->command, " ").size());
  }
  std::string out = header;
  for (const auto& [key, list] : groups) {
    // The group keys decide the order of the lines but are not printed.
    for (const auto* c : list) {
      std::string label = join(c->command, " ");
      // A 7-character label at width 20 gets 13 spaces plus the fixed two. The min keeps the
      // unsigned subtraction from wrapping round to a huge count.
      out += "    " + label + std::string(width - std::min(width, utf8_length(label)), ' ') + "  " +
             listed_text(*c) + "\n";
    }
  }
  return out + "\n";
}

bool print_top_level_help_or_version(const std::vector<std::string>& argv, std::ostream& out,
                                     const std::optional<std::vector<ListedCommand>>& manifest) {
  static const char* const kOwnHelp[] = {"auth", "call", "skill", "commands", "summarize"};
  // These verbs answer their own help, so returning false here leaves `velm summarize --help` to
  // them. Only the first word after the program path is compared.
  if (argv.size() > 1 && std::find(std::begin(kOwnHelp), std::end(kOwnHelp), argv[1]) != std::end(kOwnHelp)) {
    return false;
  }
  // Words are tried from left to right and the first match ends the call: `velm -h -V` prints the
  // help, `velm -V -h` the version.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "-V" || w == "--version" || w == "version") {
      out << "Velmora " << app_version() << "\n";
      return true;
    }
    if (w == "-h" || w == "--help" || w == "help") {
      // The listing holds the cached manifest's texts.
      out << top_level_text() << text::inert(server_commands_section(manifest)) << notes_text();
      return true;
    }
  }
  return false;
}

}  // namespace app_core::cli_mode

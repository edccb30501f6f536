/*
 * Builds help as plain strings and prints nothing itself. Four functions return fixed text for
 * built-in verbs, with a few addresses filled in on each call. The server-defined verbs have no
 * fixed text: `server_command_help` composes theirs from the manifest the caller passes in, trying
 * an exact entry first, then the entries below the typed words, then a hint to fetch the list. The
 * answers that find nothing also carry `local_work_note`.
 */
#include "app_core/cli_mode/verb_help.h"

#include <algorithm>

#include "app_core/cli_mode/addresses.h"

namespace app_core::cli_mode {

// The options are literal text with no link to the code that parses them, so a changed action must
// be edited here as well.
std::string auth_help_text() {
  std::string t;
  t += "Manage authentication for Velmora CLI.\n\n";
  t += "USAGE:\n    velm auth <ACTION>\n\n";
  t += "ACTIONS:\n";
  t += "    check              Check current authentication status\n";
  t += "    login              Open browser to log in via desktop app\n";
  t += "    set-token <TOKEN>  Set API token (from " + integration_page_url() + ")\n";
  t += "    -h, --help         Print this help\n\n";
  t += "EXAMPLES:\n";
  t += "    velm auth check\n";
  t += "    velm auth login\n";
  t += "    velm auth set-token xxxxxxxxxxxxxxxx\n\n";
  t += "ENVIRONMENT:\n";
  t += "    VELM_API_TOKEN     API token (alternative to desktop login or set-token)\n";
  return t;
}

// The `procedure` printed by `server_command_help` is the dotted name this verb expects, so the
// two texts lead a reader from one to the other.
std::string call_help_text() {
  std::string t;
  t += "Escape hatch — invoke any tRPC procedure by its dotted name.\n\n";
  t += "You usually don't need this. Top-level commands like `velm feed` or\n";
  t += "`velm library list` work directly via the manifest. `velm call` is for:\n";
  t += "    • debugging when manifest dispatch picks the wrong procedure\n";
  t += "    • calling internal procedures that aren't in the standard CLI surface\n";
  t += "    • scripting where you want explicit dotted names regardless of the\n";
  t += "      manifest's command-path layout\n\n";
  t += "USAGE:\n    velm call <PROCEDURE> [--key value ...] [--json]\n\n";
  t += "ARGUMENTS:\n";
  t += "    <PROCEDURE>    Dotted procedure name (see `velm commands` for the list)\n\n";
  t += "OPTIONS:\n";
  t += "    --key value    Argument as a key/value pair (also --key=value)\n";
  t += "    --flag         Boolean flag — sent as true\n";
  t += "    --json         Force raw JSON output (default: server-rendered markdown\n";
  t += "                   on a TTY, JSON when piped — for `| jq` and Agent callers)\n";
  t += "    -h, --help     Print this help\n\n";
  t += "EXAMPLES:\n";
  t += "    velm call me                                          # → equivalent: velm me\n";
  t += "    velm call library.list --limit 10                     # → equivalent: velm library list --limit 10\n";
  // The two adjacent literals join into one printed line; the line end comes only after the
  // second.
  t += "    velm call channels.subscribe --channelUrl \"https://...\"  # → equivalent: velm channels subscribe "
       "--channelUrl \"...\"\n\n";
  t += "NOTES:\n";
  t += "    - The CLI fetches /api/cli-manifest.json (cached at ~/.cache/velmora/) so the\n";
  t += "      procedure list reflects the live server. New capabilities → no velm update.\n";
  t += "    - Full input/output schemas: " + openapi_url() + "\n";
  t += "    - Use `velm commands` to discover available procedures.\n";
  return t;
}

// The target names and the default appear in several places below (OPTIONS, TARGETS, EXAMPLES) and
// have to be changed together.
std::string skill_help_text() {
  std::string t;
  t += "Print or install the bundled Velmora Agent Skill.\n\n";
  t += "USAGE:\n";
  t += "    velm skill                          Print bundled SKILL.md to stdout\n";
  t += "    velm skill mcp-config               Print MCP client config snippet (JSON)\n";
  t += "    velm skill --install [--target T]   Install SKILL.md to target Agent's skill dir\n\n";
  t += "OPTIONS:\n";
  t += "    --install        Write SKILL.md to the target Agent's skill directory\n";
  t += "    --target <T>     Agent to install for, one of TARGETS below (default: claude)\n";
  t += "    -h, --help       Print this help\n\n";
  t += "TARGETS:\n";
  t += "    claude           ~/.claude/skills/velm/SKILL.md  (default)\n";
  t += "    cursor           ./.cursor/rules/velm.mdc        (frontmatter converted)\n";
  t += "    codex            ~/.codex/skills/velm/SKILL.md\n\n";
  t += "EXAMPLES:\n";
  t += "    velm skill                                    # print to stdout\n";
  t += "    velm skill | pbcopy                           # copy to clipboard (macOS)\n";
  t += "    velm skill --install                          # install to Claude Code\n";
  t += "    velm skill --install --target claude          # explicit target\n";
  t += "    velm skill mcp-config                         # print MCP server JSON\n\n";
  t += "NOTES:\n";
  t += "    Only the SKILL.md entry-point is embedded in the velm binary.\n";
  t += "    For the full skill (references/, workflows/), use:\n";
  t += "        " + skill_add_command() + "\n";
  t += "    The embedded SKILL.md tracks the velm binary version — run\n";
  t += "    `velm upgrade` to refresh.\n";
  return t;
}

std::string summarize_help_text() {
  // The first operand must be a std::string, since two plain C strings cannot be added. The quotes
  // belong to the printed example: the address contains "?", which a shell may take as a file
  // pattern.
  const std::string youtube = std::string("\"") + kExampleYoutubeUrl + "\"";
  std::string t;
  t += "Summarize a video, audio, or podcast — by URL or local file path.\n\n";
  t += "USAGE:\n    velm summarize <INPUT> [OPTIONS]\n\n";
  t += "ARGUMENTS:\n    <INPUT>    URL or local file path\n\n";
  t += "OPTIONS:\n";
  t += "    --async      Async mode (recommended for videos >30 min)\n";
  t += "    --chapter    Summarize by chapter with timestamps\n";
  t += "    --subtitle   Fetch subtitles/transcript only (no AI summary)\n";
  t += "    --json       Output full JSON response instead of Markdown\n";
  t += "    -h, --help   Print this help\n\n";
  t += "EXAMPLES:\n";
  t += "    velm summarize " + youtube + "\n";
  t += std::string("    velm summarize \"") + kExampleBilibiliUrl + "\" --chapter\n";
  t += "    velm summarize " + youtube + " --subtitle --json\n";
  t += "    velm summarize \"/path/to/video.mp4\"\n";
  t += "    velm summarize \"/path/to/audio.m4a\" --async\n\n";
  t += "OUTPUT:\n";
  t += "    Default: Markdown summary to stdout, progress to stderr\n";
  t += "    --json:  Full JSON response to stdout (includes id, summary, costDuration, remainingTime)\n";
  t += "    --subtitle: Raw transcript text to stdout\n\n";
  t += "NOTES:\n";
  t += "    - YouTube and Bilibili URLs use the desktop app's local yt-dlp + cookies\n";
  t += "      (same pipeline as the GUI task queue). If the app is already running,\n";
  t += "      the job appears there and this command waits for the same result.\n";
  t += "    - URLs with ? or & must be quoted to avoid shell interpretation\n";
  t += "    - Local files are uploaded automatically (requires ffmpeg for transcoding)\n";
  t += "    - Use --async for long videos to avoid timeout\n";
  t += "    - Pipe-friendly: velm summarize \"<URL>\" > summary.md\n";
  t += "    - Local extraction failed (YouTube/Bilibili): authorize in Desktop Settings, then retry\n";
  return t;
}

namespace {

// Joins with single blanks: {"library", "list"} becomes "library list", and an empty list becomes
// an empty string. The column width further down is measured on this same text, so both uses must
// keep calling it.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// Ends with its own line end, so callers append it last and add nothing after it.
std::string local_work_note() {
  return "`velm` runs the service's verbs only. Local work (transcription, text recognition, editing,\n"
         "notes) runs through the invoke harness, build/tools/invoke/invoke: one JSON request per line,\n"
         "e.g. {\"command\": \"stt_transcribe\", \"args\": {...}} (the README's first screen shows the road;\n"
         "docs/commands.md lists every command).\n";
}

// Three outcomes are tried in order, and the order matters: a command that is itself an entry
// shows its own help, even when longer commands begin with the same words.
std::string server_command_help(const std::vector<std::string>& words,
                                const std::optional<CliManifestPayload>& cached) {
  const std::string typed = joined(words);
  // No manifest at all is a different answer from a manifest without the command: here the words
  // may well be valid, so the text asks the user to fetch the list and repeat the same request.
  if (!cached) {
    return "`" + typed + "` is no built-in command, and the server-defined commands are not cached yet:\n" +
           "run `velm commands` to fetch them from the service, then `velm " + typed + " --help` again.\n" +
           local_work_note();
  }
  // The match may cover fewer words than were typed. With an entry "library list", the words
  // "library list extra" still show that entry, and the title uses the entry's own words instead
  // of the typed ones.
  if (auto match = match_manifest_command(cached->commands, words)) {
    const ManifestCommand& entry = *match->command;
    const std::string name = joined(entry.command);
    std::string t = "velm " + name;
    if (auto blurb = manifest_command_blurb(entry); !blurb.empty()) t += " \u2014 " + blurb;
    t += "\n\n";
    // The optionals are compared as a whole, so a description identical to the summary is not
    // printed twice. Without a summary the two differ: a description "A\nB" then gives "A" in the
    // title line and both lines here.
    if (entry.description && entry.description != entry.summary) t += *entry.description + "\n\n";
    t += "USAGE:\n    velm " + name + " [--key value ...] [--json]\n\n";
    t += "PROCEDURE:\n    " + entry.procedure + " (" + entry.method + " " + entry.path + ")";
    // Continues the PROCEDURE line, which is why the line end is left to the next statement.
    if (entry.mcp_name) t += ", MCP tool " + *entry.mcp_name;
    t += "\n    Full input/output schemas: " + openapi_url() + "\n\n";
    t += "From the cached command list; `velm commands` fetches it again.\n";
    return t;
  }
  // The entries below the typed words: `velm library --help` lists
  // `library get`, `library list`, ...
  std::vector<const ManifestCommand*> below;
  // Collects pointers into `cached`, which the caller keeps alive for the whole call; manifest
  // order is preserved in the listing.
  for (const auto& entry : cached->commands) {
    // An absent `hidden` counts as visible. The length test must come before the comparison below:
    // std::equal reads as many elements from the entry as there are words, and a shorter entry
    // would be read past its end. Entries of equal length can be dropped too, because a visible
    // one with the same words was already returned as a match.
    if (entry.hidden.value_or(false) || entry.command.size() <= words.size()) continue;
    if (std::equal(words.begin(), words.end(), entry.command.begin())) below.push_back(&entry);
  }
  // Reached with a manifest present, so the hint is that the cached list may be out of date.
  if (below.empty()) {
    return "`" + typed + "` is not in the cached list of server-defined commands:\n" +
           "run `velm commands` to fetch the list from the service again.\n" + local_work_note();
  }
  // First pass: the longest name sets the column. With "library get" (11) and "library list" (12)
  // the width is 12.
  std::size_t width = 0;
  for (const auto* entry : below) width = std::max(width, joined(entry->command).size());
  std::string t = "Server-defined commands under `" + typed + "`:\n";
  for (const auto* entry : below) {
    const std::string name = joined(entry->command);
    // Pads to the widest name plus two blanks: "library get" gets 12 - 11 + 2 = 3 and "library
    // list" gets 2. The unsigned subtraction cannot wrap, since `width` is the maximum over these
    // same names.
    t += "    " + name + std::string(width - name.size() + 2, ' ') + manifest_command_blurb(*entry) + "\n";
  }
  t += "\nFrom the cached command list; `velm commands` fetches it again.\n";
  return t;
}

}  // namespace app_core::cli_mode

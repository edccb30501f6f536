// The agent skill the executable carries. Written here with bare line feeds
// and handed out with CR LF, as the skill format's other copies use.
#include "app_core/cli_skill/skill.h"

namespace app_core::cli_skill {
namespace {

// The raw string needs no escapes, but it ends at the first closing parenthesis followed by SKILL
// and a quote, so the text must not contain that sequence. cursor_rule_from_skill reads the front
// matter, which sets rules for edits here: the text must open with "---", the next line starting
// with "---" closes the block, and the continuation lines of the description must stay indented.
// The line holding "Triggers:" has a colon and would end the description early if it began in the
// first column; as it stands, "agent_created: true" ends it.
constexpr const char* kSkill = R"SKILL(---
name: velm
description: >
  Video summarizer agent skill for Claude Code, Codex, ChatGPT, Cursor and
  OpenClaw. Summarizes YouTube, Bilibili, TikTok, Twitter/X and Xiaohongshu
  links, podcasts and any online or local video or audio; extracts
  timestamped transcripts and subtitles; writes chapter-by-chapter
  summaries; can remix the takeaway into a vertical music video. Saved
  videos, channel feeds and slides, frames or mind maps belong to the
  sibling skills velm-library, velm-feed and velm-vision. Triggers:
  "summarize this video", "what does this podcast say", "get the
  transcript", "chapter summary", "总结这个视频", "提取字幕", "视频要点".
  Works through the velm tool (Linux, macOS and Windows), the hosted MCP
  server, or the service's OpenAPI interface when no tool is
  installed.
agent_created: true
---

# Velmora — video summarizer agent skill (summarize / transcript / chapters)

This file is a discovery stub, not the usage guide: it tells you which mode
to use and where the live documentation is. Read the live sources below
before acting; they change more often than this file.

This skill covers watching videos only: summaries, transcripts, subtitles
and chapters. Saved videos, collections and notes are `velm-library`;
channels and feeds are `velm-feed`; slides, frames and mind maps are
`velm-vision`.

- Landing page: https://velmora.app
- Install page: https://velmora.app/download
- Each paid plan includes a daily quota for the agent-skill channel; plans
  and extra minutes are on https://velmora.app/shop

## 1. Detect Mode

Run `scripts/velm-check.sh` if present. Otherwise check, in this order:

| Check | Mode | Notes |
|---|---|---|
| `velm` is on the PATH (`command -v velm`) | CLI mode | Local files work; sign in with `velm auth login` or the desktop app |
| `VELM_API_TOKEN` is set | API mode | Token from https://velmora.app/user/integration |
| You are an MCP client | MCP mode | Connect to https://velmora.app/api/mcp (OAuth 2.1) |

With none of them, ask the user to install the desktop application or to
get an API token:

- macOS: `brew install --cask velmora`
- Windows: `winget install Velmora --source winget`
- Linux: download the Linux archive from https://velmora.app/download and
  unpack it into a folder of your own (for example `~/.local/opt/velmora`)

Details are in `references/installation.md`.

## 2. Load Live Docs (per mode)

- CLI mode: run `velm check-update` once at the start of your work (and
  suggest `velm upgrade` to the user when it reports a newer version). Then
  `velm --help`, `velm <command> --help` and `velm commands`: commands that
  the service defines appear there without a new release.
- API mode: the OpenAPI document is
  https://velmora.app/api/openapi.json; examples are in `references/api.md`.
- MCP mode: https://velmora.app/api/mcp (Streamable HTTP, OAuth 2.1) lists
  its own tools.
- The skill repository's raw files (`SKILL.md`, `references/`,
  `workflows/`) hold the newest docs. When this install has only the
  embedded `SKILL.md` and no local `references/` or `workflows/` folder,
  fetch them from there.

## 3. Intent Routing

| User Intent | Workflow |
|---|---|
| Quick summary of one link or file | `workflows/quick-summary.md` |
| Deep dive with chapters and key quotes | `workflows/deep-dive.md` |
| Transcript or subtitles only | `workflows/transcript-extract.md` |
| Rewrite a video as an article or thread | `workflows/article-rewrite.md` |
| Turn the takeaway into a vertical music video | `workflows/video-to-tiktok-mv.md` |
| Read back a music-video project | `workflows/mv-project-read.md` |
| Many links at once | `workflows/batch-process.md` |
| Compile research across several videos | `workflows/research-compile.md` |
| Export notes (Markdown, Obsidian, Notion) | `workflows/export-notes.md` |
| Slides, frames, visual analysis, mind maps | `velm-vision` (fallback `workflows/visual-analysis.md` or `workflows/advanced-tools.md`) |
| Account, quota or sign-in status | `workflows/account-check.md` |
| Browse saved videos | `velm-library` (fallback `workflows/library-browse.md`) |
| Follow or manage channels | `velm-feed` (fallback `workflows/channels-manage.md`) |
| Latest videos from followed channels | `velm-feed` (fallback `workflows/feed-latest.md`) |
| Manage collections | `velm-library` (fallback `workflows/collections-manage.md`) |
| Manage notes | `velm-library` (fallback `workflows/notes-manage.md`) |
| Manage highlights | `velm-library` (fallback `workflows/highlights-manage.md`) |
| Other library tools | `velm-library` (fallback `workflows/advanced-tools.md`) |
| Payment trouble (HTTP 402, no token) | `references/billing-aipay.md` |

When several rows fit, ask the user one clarifying question. When none
fits, ask what they want. A bare link without context is a quick summary.

## 4. Quick One-Liners (CLI mode)

```bash
velm summarize "https://www.youtube.com/watch?v=VIDEO_ID"
velm summarize ~/Videos/talk.mp4
velm summarize "https://www.youtube.com/watch?v=VIDEO_ID" --chapter
velm summarize "https://www.youtube.com/watch?v=VIDEO_ID" --subtitle
velm me
```

Quote every link that holds "?" or "&", or the shell cuts it. API mode
cannot upload local files; see `references/supported-platforms.md`.

## 5. Payment Fallback (HTTP 402)

Without credentials, or when the quota is used up, the service can answer
with HTTP 402 and a `Payment-Needed` header. The velm tool then prints the
marker line "[HTTP/402 Payment Required]" on standard error before any other
text. On either signal, stop and tell the user: show the amount and the
shop page, and let the user decide how to pay or which token to use
(`references/billing-aipay.md` explains the options). Never install payment
software, wallets or payment skills yourself, and never pay on the user's
behalf.
)SKILL";

// Copies the text and puts a carriage return before each line feed: "a\nb\n", four characters,
// becomes "a\r\nb\r\n", six. The input must hold bare line feeds only, since a line that already
// ended in CR LF would come out with two carriage returns. The pointer must not be null, and the
// copy stops at the first zero byte, which for a string literal is its end. An empty text gives an
// empty string.
std::string with_crlf(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    // Works on single bytes, which is fine for the Chinese phrases in the text: in UTF-8 no byte
    // of a multi-byte character has the value of a line feed, so a character is never split.
    if (*p == '\n') out += '\r';
    out += *p;
  }
  return out;
}

}  // namespace

// Hands out the one converted copy by reference, so callers can print it or take a view of it
// without copying. cursor_rule_from_skill therefore sees carriage returns at the line ends and has
// to strip them from the front matter lines. The text ends in CR LF, because the literal has a
// line feed before its closing delimiter; print_skill adds one more line feed after that.
const std::string& skill_text() {
  // Built on the first call and kept until the program exits. The language guarantees that the
  // initialisation of a local static runs once even when several threads make the first call
  // together, so no lock is needed, and the const string can then be read from all of them.
  static const std::string text = with_crlf(kSkill);
  return text;
}

}  // namespace app_core::cli_skill

// `velm` as a user runs it: the real executable through a link named "velm",
// in a home of its own. Help texts, usage errors and their exit codes are
// compared byte for byte; a usage error never reaches the service.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_core/cli_skill/skill.h"
#include "support/service_standin.h"
#include "support/velm_runner.h"

using test_support::ServiceStandIn;
using test_support::VelmRun;
using test_support::VelmRunner;

namespace {

// Help texts as the user sees them with the service at https://svc.test.
const std::string kAuthHelp =
    "Manage authentication for Velmora CLI.\n"
    "\n"
    "USAGE:\n"
    "    velm auth <ACTION>\n"
    "\n"
    "ACTIONS:\n"
    "    check              Check current authentication status\n"
    "    login              Open browser to log in via desktop app\n"
    "    set-token <TOKEN>  Set API token (from https://svc.test/user/integration)\n"
    "    -h, --help         Print this help\n"
    "\n"
    "EXAMPLES:\n"
    "    velm auth check\n"
    "    velm auth login\n"
    "    velm auth set-token xxxxxxxxxxxxxxxx\n"
    "\n"
    "ENVIRONMENT:\n"
    "    VELM_API_TOKEN     API token (alternative to desktop login or set-token)\n";

const std::string kCallHelp =
    "Escape hatch — invoke any tRPC procedure by its dotted name.\n"
    "\n"
    "You usually don't need this. Top-level commands like `velm feed` or\n"
    "`velm library list` work directly via the manifest. `velm call` is for:\n"
    "    • debugging when manifest dispatch picks the wrong procedure\n"
    "    • calling internal procedures that aren't in the standard CLI surface\n"
    "    • scripting where you want explicit dotted names regardless of the\n"
    "      manifest's command-path layout\n"
    "\n"
    "USAGE:\n"
    "    velm call <PROCEDURE> [--key value ...] [--json]\n"
    "\n"
    "ARGUMENTS:\n"
    "    <PROCEDURE>    Dotted procedure name (see `velm commands` for the list)\n"
    "\n"
    "OPTIONS:\n"
    "    --key value    Argument as a key/value pair (also --key=value)\n"
    "    --flag         Boolean flag — sent as true\n"
    "    --json         Force raw JSON output (default: server-rendered markdown\n"
    "                   on a TTY, JSON when piped — for `| jq` and Agent callers)\n"
    "    -h, --help     Print this help\n"
    "\n"
    "EXAMPLES:\n"
    "    velm call me                                          # → equivalent: velm me\n"
    "    velm call library.list --limit 10                     # → equivalent: velm library list --limit 10\n"
    "    velm call channels.subscribe --channelUrl \"https://...\"  # → equivalent: velm channels subscribe "
    "--channelUrl \"...\"\n"
    "\n"
    "NOTES:\n"
    "    - The CLI fetches /api/cli-manifest.json (cached at ~/.cache/velmora/) so the\n"
    "      procedure list reflects the live server. New capabilities → no velm update.\n"
    "    - Full input/output schemas: https://svc.test/api/openapi.json\n"
    "    - Use `velm commands` to discover available procedures.\n";

const std::string kSkillHelp =
    "Print or install the bundled Velmora Agent Skill.\n"
    "\n"
    "USAGE:\n"
    "    velm skill                          Print bundled SKILL.md to stdout\n"
    "    velm skill mcp-config               Print MCP client config snippet (JSON)\n"
    "    velm skill --install [--target T]   Install SKILL.md to target Agent's skill dir\n"
    "\n"
    "OPTIONS:\n"
    "    --install        Write SKILL.md to the target Agent's skill directory\n"
    "    --target <T>     Agent to install for, one of TARGETS below (default: claude)\n"
    "    -h, --help       Print this help\n"
    "\n"
    "TARGETS:\n"
    "    claude           ~/.claude/skills/velm/SKILL.md  (default)\n"
    "    cursor           ./.cursor/rules/velm.mdc        (frontmatter converted)\n"
    "    codex            ~/.codex/skills/velm/SKILL.md\n"
    "\n"
    "EXAMPLES:\n"
    "    velm skill                                    # print to stdout\n"
    "    velm skill | pbcopy                           # copy to clipboard (macOS)\n"
    "    velm skill --install                          # install to Claude Code\n"
    "    velm skill --install --target claude          # explicit target\n"
    "    velm skill mcp-config                         # print MCP server JSON\n"
    "\n"
    "NOTES:\n"
    "    Only the SKILL.md entry-point is embedded in the velm binary.\n"
    "    For the full skill (references/, workflows/), use:\n"
    "        npx skills add velmora-app/velm-skill\n"
    "    The embedded SKILL.md tracks the velm binary version — run\n"
    "    `velm upgrade` to refresh.\n";

const std::string kSummarizeHelp =
    "Summarize a video, audio, or podcast — by URL or local file path.\n"
    "\n"
    "USAGE:\n"
    "    velm summarize <INPUT> [OPTIONS]\n"
    "\n"
    "ARGUMENTS:\n"
    "    <INPUT>    URL or local file path\n"
    "\n"
    "OPTIONS:\n"
    "    --async      Async mode (recommended for videos >30 min)\n"
    "    --chapter    Summarize by chapter with timestamps\n"
    "    --subtitle   Fetch subtitles/transcript only (no AI summary)\n"
    "    --json       Output full JSON response instead of Markdown\n"
    "    -h, --help   Print this help\n"
    "\n"
    "EXAMPLES:\n"
    "    velm summarize \"https://www.youtube.com/watch?v=xxxxx\"\n"
    "    velm summarize \"https://www.bilibili.com/video/BVxxxxx\" --chapter\n"
    "    velm summarize \"https://www.youtube.com/watch?v=xxxxx\" --subtitle --json\n"
    "    velm summarize \"/path/to/video.mp4\"\n"
    "    velm summarize \"/path/to/audio.m4a\" --async\n"
    "\n"
    "OUTPUT:\n"
    "    Default: Markdown summary to stdout, progress to stderr\n"
    "    --json:  Full JSON response to stdout (includes id, summary, costDuration, remainingTime)\n"
    "    --subtitle: Raw transcript text to stdout\n"
    "\n"
    "NOTES:\n"
    "    - YouTube and Bilibili URLs use the desktop app's local yt-dlp + cookies\n"
    "      (same pipeline as the GUI task queue). If the app is already running,\n"
    "      the job appears there and this command waits for the same result.\n"
    "    - URLs with ? or & must be quoted to avoid shell interpretation\n"
    "    - Local files are uploaded automatically (requires ffmpeg for transcoding)\n"
    "    - Use --async for long videos to avoid timeout\n"
    "    - Pipe-friendly: velm summarize \"<URL>\" > summary.md\n"
    "    - Local extraction failed (YouTube/Bilibili): authorize in Desktop Settings, then retry\n";

const std::string kMissingInput = "Error: missing <INPUT> (URL or file path)\n\n";
const std::string kMissingProcedure = "Error: missing <PROCEDURE> name (e.g. `velm call library.list`)\n\n";
const std::string kPositionalHint = "Hint: use --key value or --key=value form.\n";
const std::string kManifestUnreachable = "Failed to fetch manifest from https://svc.test/api/cli-manifest.json: ";
// The service's host goes to a closed port on this machine: no name is
// looked up, nothing leaves it.
const char* const kServiceToClosedPort = "svc.test::127.0.0.1:9";

struct Case {
  std::vector<std::string> words;
  int code;
  std::string out;
  std::string err;
  bool err_is_prefix = false;  // the rest names a system error
};

class VelmUsage : public ::testing::Test {
 protected:
  // The service address names no reachable host: the texts must come out
  // whole without it.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string label;
      for (const auto& w : c.words) label += "[" + (w.size() > 40 ? w.substr(0, 40) + "..." : w) + "] ";
      SCOPED_TRACE(label);
      VelmRun r = velm_.run(c.words, {{"VELM_API_URL", "https://svc.test/api"},
                                      {"VELMORA_CONNECT_TO", kServiceToClosedPort},
                                      {"VELMORA_SIGN_IN_WAIT_SECONDS", "1"}});
      EXPECT_EQ(r.exit_code, c.code);
      EXPECT_EQ(r.out, c.out);
      if (c.err_is_prefix)
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      else
        EXPECT_EQ(r.err, c.err);
    }
  }
  VelmRunner velm_{VELMORA_EXE};
};

TEST_F(VelmUsage, Auth) {
  check({
      {{"auth", "-h"}, 0, kAuthHelp, ""},
      {{"auth", "--help", "extra"}, 0, kAuthHelp, ""},
      {{"auth", "bogus"}, 1, kAuthHelp, "Unknown auth action: bogus\n\n"},
      {{"auth", "CHECK"}, 1, kAuthHelp, "Unknown auth action: CHECK\n\n"},
      {{"auth", ""}, 1, kAuthHelp, "Unknown auth action: \n\n"},
      {{"auth", "--"}, 1, kAuthHelp, "Unknown auth action: --\n\n"},
      {{"auth", " -x"}, 1, kAuthHelp, "Unknown auth action:  -x\n\n"},
      // the top-level version words are not looked at behind "auth"
      {{"auth", "--version"}, 1, kAuthHelp, "Unknown auth action: --version\n\n"},
      {{"auth", "set-token"}, 1, kAuthHelp, "Error: set-token requires a token argument\n\n"},
      {{"auth", "set-token", ""}, 1, kAuthHelp, "Error: set-token requires a token argument\n\n"},
  });
}

TEST_F(VelmUsage, Call) {
  check({
      {{"call", "--help"}, 0, kCallHelp, ""},
      {{"call", "-h"}, 0, kCallHelp, ""},
      {{"call"}, 1, kCallHelp, kMissingProcedure},
      {{"call", "--json", "me"}, 1, kCallHelp, kMissingProcedure},
      {{"call", "--"}, 1, kCallHelp, kMissingProcedure},
      {{"call", "x", "--offset", "-5"}, 1, "", "Unexpected positional arg: -5\n" + kPositionalHint},
      {{"call", "x", "stray"}, 1, "", "Unexpected positional arg: stray\n" + kPositionalHint},
      {{"call", "x", "--a", "", "tail"}, 1, "", "Unexpected positional arg: \n" + kPositionalHint},
      {{"call", "x", "-k"}, 1, "", "Unexpected positional arg: -k\n" + kPositionalHint},
  });
}

TEST_F(VelmUsage, Skill) {
  const std::string target_error_tail =
      ". Supported targets: claude, cursor, codex.\n"
      "For other clients, copy the SKILL.md output of `velm skill` manually,\n"
      "or use `npx skills add velmora-app/velm-skill` for the full skill.\n";
  check({
      {{"skill", "--help"}, 0, kSkillHelp, ""},
      {{"skill", "-h", "--install"}, 0, kSkillHelp, ""},
      {{"skill", "--install", "--target", "Claude"}, 1, "", "Unsupported skill target: Claude" + target_error_tail},
      {{"skill", "--target", "vim", "--install"}, 1, "", "Unsupported skill target: vim" + target_error_tail},
      {{"skill", "--install", "--target", "--install"}, 1, "",
       "Unsupported skill target: --install" + target_error_tail},
  });
}

TEST_F(VelmUsage, Summarize) {
  check({
      {{"summarize", "--help"}, 0, kSummarizeHelp, ""},
      {{"summarize", "-h", "x"}, 0, kSummarizeHelp, ""},
      {{"summarize"}, 1, kSummarizeHelp, kMissingInput},
      {{"summarize", "--"}, 1, kSummarizeHelp, kMissingInput},
      {{"summarize", "-"}, 1, kSummarizeHelp, kMissingInput},
      {{"summarize", "--async", "https://v.test/a"}, 1, kSummarizeHelp, kMissingInput},
      // Blanks do not hide an option from the check.
      {{"summarize", " -x"}, 1, kSummarizeHelp, kMissingInput},
      {{"summarize", " \t--exec=touch /tmp/x"}, 1, kSummarizeHelp, kMissingInput},
      {{"summarize", "\u3000-x"}, 1, kSummarizeHelp, kMissingInput},
      {{"summarize", ""}, 1, kSummarizeHelp, kMissingInput},
      {{"summarize", "   "}, 1, kSummarizeHelp, kMissingInput},
  });
}

// Words no verb reads as its own: capitals, unknown words, bytes that are
// not UTF-8 and a 100 KB word reach the server-defined verbs (which first
// fetch the manifest, here from a host that does not resolve) and never
// crash the grammar.
TEST_F(VelmUsage, OtherWordsReachTheServerDefinedVerbs) {
  const std::string big(100 * 1024, 'w');
  const std::string not_utf8 = "\xff\xfe\x80word";
  check({
      {{"Summarize", "x"}, 1, "", kManifestUnreachable, true},
      {{"AUTH"}, 1, "", kManifestUnreachable, true},
      {{"bogus", "--json", "--json"}, 1, "", kManifestUnreachable, true},
      {{not_utf8}, 1, "", kManifestUnreachable, true},
      {{big}, 1, "", kManifestUnreachable, true},
      {{""}, 1, "", kManifestUnreachable, true},
  });
}

// With the service a real stand-in: nothing of the above sends a request.
TEST_F(VelmUsage, UsageErrorsAndHelpSendNothing) {
  ServiceStandIn service({}, velm_.root() / "service-log.jsonl");
  const std::vector<std::vector<std::string>> launches = {
      {"auth", "bogus"},         {"auth", "set-token"},   {"auth", "--help"},
      {"call"},                  {"call", "x", "stray"},  {"call", "-h"},
      {"skill", "--install", "--target", "Claude"},       {"skill", "--help"},
      {"summarize"},             {"summarize", " -x"},    {"summarize", "--help"},
      {"--help"},                {"--version"},
  };
  for (const auto& words : launches) {
    VelmRun r = velm_.run(words, {{"VELM_API_URL", service.url("/api")}, {"VELM_API_TOKEN", "tok"}});
    EXPECT_NE(r.exit_code, -1);
  }
  EXPECT_TRUE(service.log().empty());
  EXPECT_FALSE(std::filesystem::exists(service.log_file()));
}

// A verb of local work, with the service out of reach or the command list
// not cached, and its help: each answer names the invoke harness, where
// local work runs. `velm auth check` without a token names the program to
// sign in with, never the service's address. Before, the first two only
// said to fetch the service's list again, and the sign-in help named the
// API's address as a download.
TEST_F(VelmUsage, LocalWorkAndTheSignInNameWhereTheyRun) {
  const std::string harness = "Local work (transcription, text recognition, editing,\n"
                              "notes) runs through the invoke harness, build/tools/invoke/invoke";
  const struct {
    std::vector<std::string> words;
    bool on_stdout;
    std::string says;
  } cases[] = {
      {{"transcribe", "clip.mp4"}, false, harness},
      {{"ocr", "page.png", "--help"}, true, harness},
      {{"auth", "check"}, false, "  1. Start Velmora Desktop: `velmora`, this program without a verb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    VelmRun r = velm_.run(c.words, {{"VELM_API_URL", "https://svc.test/api"}, {"VELMORA_CONNECT_TO", kServiceToClosedPort}});
    const std::string& text = c.on_stdout ? r.out : r.err;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ((r.out + r.err).find("download it from"), std::string::npos) << r.err;
  }
}

// A settings file that is there but does not read: the no-sign-in answer
// says so, naming it, instead of only "No authentication found.".
TEST_F(VelmUsage, ASettingsFileThatDoesNotReadIsNamed) {
  const std::string file = velm_.settings_path().string();
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"cut JSON", [&] { test_support::write_file(file, R"({"VelmoraApiToken": "abcdefgh)"); },
       "it is not a JSON object"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "Not a regular file"},
      {"a folder", [&] { std::filesystem::create_directories(file); }, "Is a directory (os error 21)"},
      {"a link to nothing", [&] { std::filesystem::create_symlink(velm_.root() / "nowhere.json", file); },
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(velm_.app_data_dir());
    std::filesystem::create_directories(velm_.app_data_dir());
    c.make();
    VelmRun r = velm_.run({"auth", "check"}, {{"VELM_API_URL", "https://svc.test/api"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("No authentication found.\n\nThe settings file " + file + " does not read (" + c.why +
                              "): a sign-in saved there is not seen.\n\nOptions:\n",
                          0),
              0u)
        << r.err;
  }
}

// Each verb reaches its flow, after the service address was checked for
// the verbs that use it (the service's host does not resolve here).
TEST_F(VelmUsage, EachVerbReachesItsFlow) {
  const std::string token_help =
      "To use this API token, set the environment variable:\n"
      "\n"
      "  export VELM_API_TOKEN='it'\\''s-mine'\n"
      "\n"
      "To keep it for new shells, add that line to ~/.profile.\n";
  check({
      {{"summarize", "https://v.test/watch?v=1"}, 1, "", "Summarizing...\nError: ", true},
      {{"summarize", "  ./talk.mp4  ", "--json"}, 1, "", "Local file does not exist: ", true},
      {{"auth"}, 1, "", "No authentication found.\n"
                        "\n"
                        "Options:\n"
                        "  1. Start Velmora Desktop: `velmora`, this program without a verb\n"
                        "     Then log in via the desktop app.\n"
                        "  2. Set API token: export VELM_API_TOKEN=<your-token>\n"
                        "     (add that line to ~/.profile to keep it for new shells)\n"
                        "\n"
                        "Run `velm auth check` to verify your authentication status.\n"},
      // No browser comes back within the (shortened) wait; or, on a busy
      // machine, every sign-in port is taken.
      {{"auth", "login"}, 1, "", "", true},
      {{"auth", "set-token", "it's-mine"}, 0, token_help, ""},
      // The runner's release manifest address is a closed port on 127.0.0.1.
      {{"check-update"}, 1, "", "Checking for updates...\nFailed to check for updates: ", true},
      {{"upgrade"}, 1, "", "Checking for updates...\nFailed to check for updates: ", true},
      {{"self-update"}, 1, "", "Checking for updates...\nFailed to check for updates: ", true},
      {{"call", "me", "--json"}, 1, "", kManifestUnreachable, true},
      {{"commands"}, 1, "", kManifestUnreachable, true},
      {{"skill"}, 0, app_core::cli_skill::skill_text() + "\n",
       "\n# For full skill (references + workflows):\n#   npx skills add velmora-app/velm-skill\n"},
      {{"me"}, 1, "", kManifestUnreachable, true},
  });
}

TEST_F(VelmUsage, ServiceAddressFromTheEnvironment) {
  const std::string refused_example =
      "Error: Refusing VELM_API_URL http://example.org: plain http sends your credentials in clear; use https "
      "(plain http is accepted only for localhost and 127.0.0.1).\n";
  struct Case {
    std::vector<std::string> words;
    std::string api_url;
    int code;
    std::string out;
    std::string err;
    bool err_is_prefix = false;  // the rest names a system error
  };
  const Case cases[] = {
      {{"commands"}, "http://example.org", 1, "", refused_example},
      {{"summarize", "https://v.test/a"}, "http://example.org", 1, "", refused_example},
      {{"auth", "check"}, "http://example.org", 1, "", refused_example},
      {{"me"}, "ftp://svc.test/api", 1, "", "Error: VELM_API_URL is not an http(s) address: ftp://svc.test/api\n"},
      // Verbs that do not talk to the service are not held back.
      {{"auth", "set-token", "t"}, "http://example.org", 0,
       "To use this API token, set the environment variable:\n\n  export VELM_API_TOKEN='t'\n\n"
       "To keep it for new shells, add that line to ~/.profile.\n",
       ""},
      {{"check-update"}, "http://example.org", 1, "", "Checking for updates...\nFailed to check for updates: ", true},
      // An empty value is an empty base: refused, never the default service.
      {{"commands"}, "", 1, "", "Error: VELM_API_URL is not an http(s) address: \n"},
      // Accepted: loopback over http, a trailing "/api/".
      {{"commands"}, "http://127.0.0.1:9/api", 1, "",
       "Failed to fetch manifest from http://127.0.0.1:9/api/cli-manifest.json: ", true},
      {{"commands"}, "https://svc.test/api/", 1, "", kManifestUnreachable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api_url + " " + c.words.front());
    VelmRun r = velm_.run(c.words, {{"VELM_API_URL", c.api_url}, {"VELMORA_CONNECT_TO", "::127.0.0.1:9"}});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (c.err_is_prefix)
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
}

// Without the service, the verbs that need its command list say what to
// check next; `velm commands` would only fail the same way.
TEST_F(VelmUsage, AnUnreachableServiceNamesTheNextStep) {
  const std::string next =
      "\nThe command list comes from the service: check the network connection, and VELM_API_URL when it is set.\n";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"commands"}, {"call", "me"}, {"library", "list"}}) {
    SCOPED_TRACE(words.front());
    VelmRun r = velm_.run(words, {{"VELM_API_URL", "http://127.0.0.1:9/api"}, {"VELM_API_TOKEN", "tok"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Failed to fetch manifest from http://127.0.0.1:9/api/cli-manifest.json: ", 0), 0u) << r.err;
    // A verb of its own (not `commands`, not `call`) may be local work:
    // after the next step comes where local work runs.
    if (words.front() == "library") {
      EXPECT_NE(r.err.find(next + "`velm` runs the service's verbs only. Local work"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(r.err.ends_with(next)) << r.err;
    }
    EXPECT_EQ(r.err.find("run `velm commands`"), std::string::npos) << r.err;
  }
}

// The cached manifest decides server-defined words and fills the help; an
// unusable cache counts as none, without a message.
TEST_F(VelmUsage, CachedManifest) {
  const std::string manifest = R"({"baseUrl":"https://svc.test","commands":[
      {"command":["me"],"procedure":"user.me","method":"GET","path":"/x","summary":"Account and quota\nmore"},
      {"command":["library","list"],"procedure":"library.list","method":"GET","path":"/x","description":"Saved videos"},
      {"command":["secret"],"procedure":"s.s","method":"GET","path":"/x","hidden":true,"summary":"hidden"}]})";
  const std::string listing =
      "SERVER-DEFINED COMMANDS:\n"
      "    me                    Account and quota\n"
      "    library list          Saved videos\n"
      "\n";
  const std::string empty_listing =
      "SERVER-DEFINED COMMANDS:\n"
      "    (run `velm commands` once after auth to populate this list)\n"
      "\n";
  struct Case {
    const char* label;
    std::optional<std::string> cache;
    std::vector<std::string> words;
    int code;
    std::string out_contains;
    std::string err;
  };
  const Case cases[] = {
      {"listed", manifest, {"--help"}, 0, listing, ""},
      {"no cache", std::nullopt, {"--help"}, 0, empty_listing, ""},
      {"not JSON", "{oops", {"help"}, 0, empty_listing, ""},
      {"not a manifest", R"({"commands":"no"})", {"-h"}, 0, empty_listing, ""},
      {"a match is a call", manifest, {"library", "list", "--limit", "5"}, 1, "", kManifestUnreachable},
      {"the rest must be options", manifest, {"library", "list", "stray"}, 1, "",
       "Unexpected positional arg: stray\nHint: use --key value or --key=value form.\n"},
      {"no match", manifest, {"library"}, 1, "", kManifestUnreachable},
      {"hidden never matches", manifest, {"secret"}, 1, "", kManifestUnreachable},
      {"unusable cache", "[]", {"me"}, 1, "", kManifestUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(velm_.manifest_cache_path());
    if (c.cache) test_support::write_file(velm_.manifest_cache_path(), *c.cache);
    VelmRun r = velm_.run(c.words, {{"VELM_API_URL", "https://svc.test/api"}, {"VELMORA_CONNECT_TO", kServiceToClosedPort}});
    EXPECT_EQ(r.exit_code, c.code);
    if (c.out_contains.empty()) EXPECT_EQ(r.out, "");
    else EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
    if (c.err == kManifestUnreachable)  // then the resolver's words
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
  // A FIFO in place of the cache must not hang the start.
  std::filesystem::remove(velm_.manifest_cache_path());
  ASSERT_EQ(::mkfifo(velm_.manifest_cache_path().c_str(), 0600), 0);
  VelmRun r = velm_.run({"--help"}, {}, std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find(empty_listing), std::string::npos);
}

}  // namespace

/*
 * Pins down the access rules from the permission manifests to the answer for a single call. A
 * capability and the manifests go through `resolve_capability`, which yields grants by command
 * key; `PermissionModel::create` turns them and the window patterns into a model, which the tests
 * ask about plugin, command, window and origin. Two fixtures, each built once and shared
 * read-only, feed most tests: the widest list for Windows and the default one for Linux. The exact
 * counts depend on the manifests and the default capability, so a change in either shows up here
 * as a different number.
 */
#include "app_context/capability.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <set>

using namespace app_context;

namespace {

// The capability exactly as first designed (every grant, any loopback port,
// the full program list), resolved for Windows: the values the access list
// was specified with.
const ResolvedAccessList& designed() {
  // Built on the first call and kept until the program ends, so references and pointers into it
  // stay valid in every test that takes them.
  static const ResolvedAccessList list = [] {
    // The second flag opens every loopback port, as the test with {false, true, false} shows on
    // its own; here all three are on.
    CapabilityOptions all{true, true, true};
    auto r = resolve_capability(default_capability(Endpoints{}, all), build_manifests(),
                                Platform::Windows);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }();
  return list;
}

// The default options resolved for Linux, a narrower list than `designed()`: 230 commands against
// 400, and 8 contexts for "plugin:window|show" against 11.
const PermissionModel& shipped() {
  static const PermissionModel model = [] {
    Capability cap = default_capability(Endpoints{});
    auto r = resolve_capability(cap, build_manifests(), Platform::Linux);
    EXPECT_TRUE(r) << r.error();
    // The window patterns are handed over beside the resolved list, so `cap` has to outlive the
    // resolution; only the list is moved.
    auto m = PermissionModel::create(build_manifests(), std::move(*r), cap.windows);
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
  }();
  return model;
}

// How many permissions grant the command `key`: each one adds a grant for every context (the local
// pages and each remote pattern), so 44 grants over 11 contexts make 4 groups. A command that is
// not in the list gives 0. `contexts` must be the list's own number of contexts, or the division
// means nothing.
std::size_t groups(const ResolvedAccessList& list, const std::string& key, std::size_t contexts) {
  auto it = list.allowed.find(key);
  return it == list.allowed.end() ? 0 : it->second.size() / contexts;
}

}  // namespace

// The numbers check one another: 366 + 28 + 4 + 2 commands make 400, their groups 366 + 56 + 12 +
// 8 make 442, and 442 groups of 11 contexts make the 4862 entries.
TEST(Capability, DesignedListCounts) {
  const auto& list = designed();
  EXPECT_EQ(list.allowed.size(), 400u);
  EXPECT_TRUE(list.denied.empty());
  EXPECT_FALSE(list.app_has_access_list);
  std::size_t entries = 0;
  std::map<std::size_t, std::size_t> by_groups;
  std::set<std::string> plugins;
  for (const auto& [key, grants] : list.allowed) {
    entries += grants.size();
    // A remainder would mean a group that lacks some context, and every group count below would be
    // wrong, so the test stops here.
    ASSERT_EQ(grants.size() % 11, 0u) << key;
    ++by_groups[grants.size() / 11];
    // "plugin:" is 7 characters long, so this takes the name between it and the "|":
    // "plugin:fs|stat" gives "fs".
    plugins.insert(key.substr(7, key.find('|') - 7));
    for (const auto& g : grants) {
      EXPECT_EQ(g.window_patterns,
                (std::vector<std::string>{"velm-pet", "capsule-*", "floating-input", "main",
                                          "main-*", "recording-waveform"}));
      // Grants go by window label only; a web view's label plays no part in them.
      EXPECT_TRUE(g.webview_patterns.empty());
    }
  }
  EXPECT_EQ(entries, 4862u);
  EXPECT_EQ(by_groups, (std::map<std::size_t, std::size_t>{{1, 366}, {2, 28}, {3, 4}, {4, 2}}));
  EXPECT_EQ(plugins.size(), 47u);
  // "velm-pet" is among the window patterns above, but no plugin of that name has a granted
  // command.
  EXPECT_FALSE(plugins.count("velm-pet"));

  // The order of contexts is fixed: the local one first, then the ten remote patterns in the order
  // of the capability. Index 0 and the loop from 1 rely on it.
  const auto& grants = list.allowed.at("plugin:window|show");
  EXPECT_TRUE(grants[0].context.local);
  std::vector<std::string> remote;
  for (std::size_t i = 1; i < 11; ++i) remote.push_back(grants[i].context.remote_pattern);
  EXPECT_EQ(remote, (std::vector<std::string>{
                        "https://*.velmora.app", "https://velmora.app", "https://velmora.cn",
                        "https://velmora.ai", "https://marbleops.com", "https://*.marbleops.com",
                        "http://localhost:3000", "http://127.0.0.1:3000", "http://127.0.0.1:*",
                        "http://localhost:*"}));
  // These two commands are the whole {4, 2} bucket counted above, and the next four are the whole
  // {3, 4} bucket; the six after them are a sample of the 28 with two groups.
  for (const char* k : {"plugin:fs|exists", "plugin:fs|read_dir"}) EXPECT_EQ(groups(list, k, 11), 4u) << k;
  for (const char* k : {"plugin:fs|read_file", "plugin:fs|read_text_file",
                        "plugin:fs|read_text_file_lines_next", "plugin:fs|stat"})
    EXPECT_EQ(groups(list, k, 11), 3u) << k;
  for (const char* k : {"plugin:event|emit", "plugin:resources|close", "plugin:window|available_monitors",
                        "plugin:updater|check", "plugin:shell|open", "plugin:autostart|enable"})
    EXPECT_EQ(groups(list, k, 11), 2u) << k;
  // Commands of plugins that are otherwise granted: a plugin in the list does not bring all its
  // commands with it.
  for (const char* k : {"plugin:window|minimize", "plugin:window|set_title", "plugin:shell|spawn",
                        "plugin:app|exit", "plugin:os|hostname", "plugin:clipboard-next|get_text",
                        "plugin:fs|rename", "plugin:webview|print"})
    EXPECT_FALSE(list.allowed.count(k)) << k;
}

TEST(Capability, DesignedScopes) {
  const auto& list = designed();
  ASSERT_EQ(list.command_scopes.size(), 8u);
  // Gives one scope number for each group of a command, after checking that the 11 contexts of the
  // group share it. "plugin:http|fetch" has 22 grants and so gives two values, 4 and none: one
  // permission with a scope and one without.
  auto scope_of_groups = [&](const std::string& key) {
    std::vector<std::optional<uint64_t>> out;
    const auto& g = list.allowed.at(key);
    for (std::size_t i = 0; i < g.size(); i += 11) {
      for (std::size_t j = i; j < i + 11; ++j) EXPECT_EQ(g[j].scope_number, g[i].scope_number);
      out.push_back(g[i].scope_number);
    }
    return out;
  };
  using V = std::vector<std::optional<uint64_t>>;
  // In braces, V{1} is a list with the single value 1, not a vector of one empty element.
  EXPECT_EQ(scope_of_groups("plugin:shell|execute"), V{1});
  EXPECT_EQ(scope_of_groups("plugin:opener|open_path"), V{2});
  // The order within a list is the order of the groups: here the group without a scope comes
  // first, for the http commands it comes last.
  EXPECT_EQ(scope_of_groups("plugin:opener|open_url"), (V{std::nullopt, 3}));
  EXPECT_EQ(scope_of_groups("plugin:http|fetch"), (V{4, std::nullopt}));
  EXPECT_EQ(scope_of_groups("plugin:http|fetch_cancel"), (V{5, std::nullopt}));
  EXPECT_EQ(scope_of_groups("plugin:http|fetch_send"), (V{6, std::nullopt}));
  EXPECT_EQ(scope_of_groups("plugin:http|fetch_read_body"), (V{7, std::nullopt}));
  EXPECT_EQ(scope_of_groups("plugin:http|fetch_cancel_body"), (V{8, std::nullopt}));
  // Counts commands, not grants: the `break` leaves a command after its first scoped grant. The
  // total of 8 shows that no command beyond the eight above carries a scope.
  std::size_t scoped_keys = 0;
  for (const auto& [key, grants] : list.allowed)
    for (const auto& g : grants)
      if (g.scope_number) {
        ++scoped_keys;
        break;
      }
  EXPECT_EQ(scoped_keys, 8u);

  EXPECT_EQ(list.command_scopes.at(1).allow.size(), 8u);
  EXPECT_EQ(list.command_scopes.at(2).allow.size(), 6u);
  EXPECT_EQ(list.command_scopes.at(3).allow.size(), 7u);
  // The five http commands have scopes numbered on their own but with equal contents, so a change
  // to the allowed addresses must reach all of them.
  for (uint64_t n = 4; n <= 8; ++n) {
    EXPECT_EQ(list.command_scopes.at(n).allow.size(), 32u);
    EXPECT_EQ(list.command_scopes.at(n).allow, list.command_scopes.at(4).allow);
  }
  EXPECT_EQ(list.command_scopes.at(4).allow[7]["url"], "http://localhost:3000/*");
  for (const auto& [n, s] : list.command_scopes) EXPECT_TRUE(s.deny.empty());
  // Comparing the dumped text covers the whole entry, its fixed first argument and the pattern for
  // the second as well as the names.
  EXPECT_EQ(list.command_scopes.at(1).allow[4].dump(),
            R"({"args":["/select,",{"validator":".*"}],"cmd":"explorer","name":"explorer","sidecar":false})");

  // Global scopes are kept by plugin name, apart from the numbered scopes, which belong to single
  // commands.
  ASSERT_EQ(list.global_scopes.size(), 2u);
  const auto& fs = list.global_scopes.at("fs");
  EXPECT_EQ(fs.allow.size(), 45u);
  // First, sixteenth and last of the 45 entries: enough to notice a change in the order as well as
  // in the contents.
  EXPECT_EQ(fs.allow[0]["path"], "$APPCONFIG");
  EXPECT_EQ(fs.allow[15]["path"], "$RESOURCE");
  EXPECT_EQ(fs.allow[44]["path"], "/**/*");
  ASSERT_EQ(fs.deny.size(), 1u);
  EXPECT_EQ(fs.deny[0]["path"], "$APPLOCALDATA/EBWebView/**");
  EXPECT_EQ(list.global_scopes.at("opener").allow.size(), 4u);
  EXPECT_TRUE(list.global_scopes.at("opener").deny.empty());
}

// Patterns are compiled for every entry, with none shared: 4862 entries with 6 window patterns
// each make 29172 globs, and the 10 remote contexts of each of the 442 groups make 4420 address
// patterns (a local context has none).
TEST(Capability, CompiledPatternCounts) {
  Capability cap = default_capability(Endpoints{}, {true, true, true});
  auto model = PermissionModel::create(build_manifests(), designed(), cap.windows);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->compiled_window_globs(), 29172u);
  EXPECT_EQ(model->compiled_url_patterns(), 4420u);
}

TEST(Capability, ShippedListLeavesOutDataOnlyPluginsAndOpenLoopback) {
  const auto& list = shipped().resolved();
  EXPECT_EQ(list.allowed.size(), 230u);
  for (const char* k : {"plugin:agent|execute_shell_command", "plugin:pty|pty_spawn",
                        "plugin:vision|studio_render_mp4"})
    EXPECT_FALSE(list.allowed.count(k)) << k;
  EXPECT_TRUE(list.allowed.count("plugin:llm|llm_chat_text"));
  EXPECT_TRUE(list.allowed.count("plugin:finder-ext|install_finder_extension"));
  const auto& grants = list.allowed.at("plugin:window|show");
  EXPECT_EQ(grants.size(), 8u);
  EXPECT_EQ(grants.back().context.remote_pattern, "http://localhost:3000");
  // On Linux the web view's own data folders are what the file plug-in must
  // never reach.
  const auto& fs = list.global_scopes.at("fs");
  // The same plugin has a single denied path in the list resolved for Windows; the deny entries
  // depend on the platform.
  ASSERT_EQ(fs.deny.size(), 9u);
  EXPECT_EQ(fs.deny[0]["path"], "$APPLOCALDATA/CacheStorage/**");
  // Only the opener, with one checked link.
  const auto& programs = list.command_scopes.at(1).allow;
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0]["name"], "xdg-open");
}

// Each row must pass on all counts at once: a granted command, a listed window and an accepted
// origin. Most refused rows differ from an admitted one in a single part, which shows what the
// refusal rests on.
TEST(Admission, TableOfCalls) {
  const PermissionModel& m = shipped();
  const CallOrigin local{true, {}};
  auto remote = [](const char* url) { return CallOrigin{false, url}; };
  // Window labels are matched whole and by case: "main-3" fits "main-*", "main3" fits nothing, and
  // "capsule-" fits "capsule-*" because the star may stand for no characters. A star in the label
  // itself is an ordinary character, so a window called "*" is refused.
  struct Case {
    const char* plugin;
    const char* command;
    const char* window;
    CallOrigin origin;
    bool allowed;
  } cases[] = {
      {"window", "show", "main", local, true},
      {"window", "show", "main-3", local, true},
      {"window", "show", "login-youtube", local, false},
      {"window", "show", "main3", local, false},
      {"window", "minimize", "main", local, false},
      {"window", "set_title", "main", local, false},
      {"shell", "spawn", "main", local, false},
      {"shell", "execute", "main", local, true},
      {"fs", "read_file", "capsule-1", local, true},
      {"fs", "read_file", "capsule-", local, true},
      {"fs", "read_file", "floating-input", local, true},
      {"fs", "read_file", "floating-input-2", local, false},
      {"fs", "read_file", "velm-pet", local, true},
      {"fs", "read_file", "recording-waveform", local, true},
      {"fs", "read_file", "main", remote("https://evil.example/page"), false},
      {"fs", "read_file", "main", remote("https://velmora.app/app"), true},
      {"fs", "read_file", "main", remote("https://VELMORA.APP:443/x?y#z"), true},
      {"fs", "read_file", "main", remote("https://www.velmora.app/"), true},
      {"fs", "read_file", "main", remote("https://a.b.velmora.app/"), true},
      {"fs", "read_file", "main", remote("http://velmora.app/"), false},
      {"fs", "read_file", "main", remote("https://velmora.app:8443/"), false},
      {"fs", "read_file", "main", remote("https://velmora.app.evil.example/"), false},
      {"fs", "read_file", "main", remote("https://evilvelmora.app/"), false},
      {"fs", "read_file", "main", remote("https://evil.example\\@velmora.app/"), false},
      {"fs", "read_file", "main", remote("https://user:pw@velmora.app/"), false},
      {"fs", "read_file", "main", remote("https://velmora.app./"), false},
      {"fs", "read_file", "main", remote("https://velm%6fra.app/"), false},
      {"fs", "read_file", "main", remote("https://velmora.app /"), false},
      {"fs", "read_file", "main", remote("velmora.app"), false},
      {"fs", "read_file", "main", remote(""), false},
      {"fs", "read_file", "main", remote("https://marbleops.com"), true},
      {"fs", "read_file", "main", remote("https://x.marbleops.com/p"), true},
      {"fs", "read_file", "main", remote("http://localhost:3000/index.html"), true},
      {"fs", "read_file", "main", remote("http://localhost:03000/"), true},
      {"fs", "read_file", "main", remote("http://localhost:3001/"), false},
      {"fs", "read_file", "main", remote("http://127.0.0.1:8080/"), false},
      {"fs", "read_file", "main", remote("http://127.0.0.1:3000/"), false},
      {"fs", "read_file", "main", remote("http://192.168.1.5:3000/"), false},
      {"fs", "read_file", "main", remote("https://localhost:3000/"), false},
      {"fs", "read_file", "", local, false},
      {"fs", "read_file", "ma*in", local, false},
      {"fs", "read_file", "main\n", local, false},
      {"fs", "read_file", "*", local, false},
      {"fs", "rename", "main", local, false},
      {"velm-pet", "anything", "main", local, false},
      {"agent", "execute_shell_command", "main", local, false},
      {"llm", "llm_status", "main", local, true},
      {"finder-ext", "install_finder_extension", "velm-pet", local, true},
      {"http", "fetch", "main", local, true},
      {"FS", "read_file", "main", local, false},
      {"fs", "READ_FILE", "main", local, false},
  };
  for (const auto& c : cases) {
    Admission a = m.check(c.plugin, c.command, c.window, {}, c.origin);
    EXPECT_EQ(a.allowed, c.allowed) << c.plugin << "|" << c.command << " from " << c.window
                                    << " at " << (c.origin.local ? "local" : c.origin.url);
    if (!a.allowed) {
      // The message names the command but neither the window nor the origin, so it is the same
      // whichever of them caused the refusal.
      EXPECT_EQ(a.denial, fmt::format("Command plugin:{}|{} not allowed by ACL", c.plugin, c.command));
    }
  }
}

// With only the port flag on, 8080 and 1 are both accepted on the loopback names, while a private
// network address stays refused: the star stands for the port, not for the host.
TEST(Admission, AnyLoopbackPortOnlyWhenAskedFor) {
  Capability cap = default_capability(Endpoints{}, {false, true, false});
  auto r = resolve_capability(cap, build_manifests(), Platform::Linux);
  auto m = PermissionModel::create(build_manifests(), std::move(*r), cap.windows);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->check("fs", "read_file", "main", {}, {false, "http://127.0.0.1:8080/"}).allowed);
  EXPECT_TRUE(m->check("fs", "read_file", "main", {}, {false, "http://localhost:1/"}).allowed);
  EXPECT_FALSE(m->check("fs", "read_file", "main", {}, {false, "http://10.0.0.2:80/"}).allowed);
}

TEST(Admission, ScopesOfTheRetainedGrants) {
  const PermissionModel& m = shipped();
  Admission fetch = m.check("http", "fetch", "main", {}, {true, {}});
  // Only numbers of grants that carry a scope are reported.
  EXPECT_EQ(fetch.scope_numbers, std::vector<uint64_t>{4});
  Admission exists = m.check("fs", "exists", "main", {}, {true, {}});
  // Allowed with no scope numbers is a normal result: the command has no scope of its own, and the
  // limits on paths sit in the global scope of "fs", asked for below.
  EXPECT_TRUE(exists.allowed);
  EXPECT_TRUE(exists.scope_numbers.empty());
  ASSERT_TRUE(m.global_scope("fs"));
  // The http plugin is limited by command scopes alone, so it has no global one to ask for.
  EXPECT_FALSE(m.global_scope("http"));
  // No grant names web-view labels, so a web view called "main" inside an
  // unlisted window gains nothing.
  EXPECT_FALSE(m.check("http", "fetch", "other", "main", {true, {}}).allowed);
  EXPECT_TRUE(m.check("http", "fetch", "main", "anything", {true, {}}).allowed);
}

TEST(Admission, HookFormAndApplicationCommands) {
  const PermissionModel& m = shipped();
  // This form takes the page's address as text and returns nothing for an admitted call, or the
  // message of the denial. An empty address counts as local, and so do both forms of the
  // application's own address.
  EXPECT_EQ(m.deny_reason("window", "show", "main", ""), std::nullopt);
  EXPECT_EQ(m.deny_reason("window", "show", "main", "velmora://localhost/index.html"), std::nullopt);
  EXPECT_EQ(m.deny_reason("window", "show", "main", "https://velmora.localhost/route"), std::nullopt);
  EXPECT_EQ(m.deny_reason("window", "show", "main", "https://evil.example/"),
            "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(m.deny_reason("window", "show", "login-1", ""),
            "Command plugin:window|show not allowed by ACL");

  EXPECT_TRUE(m.admits_app_command("main", classify_origin("")));
  EXPECT_TRUE(m.admits_app_command("main-2", classify_origin("velmora://localhost/")));
  EXPECT_FALSE(m.admits_app_command("login-google", classify_origin("")));
  EXPECT_FALSE(m.admits_app_command("main", classify_origin("https://velmora.app/")));
  EXPECT_FALSE(m.admits_app_command("main", classify_origin("http://localhost:3000/")));
  EXPECT_FALSE(m.admits_app_command("", classify_origin("")));
}

TEST(Matching, GlobsAndUrlPatterns) {
  // A glob must cover the whole text, and a star takes any run of characters, an empty one
  // included. In "aXbYbc" the stars can take "X" and "Yb"; "aXbYbd" fails because nothing may
  // follow or replace the final "c".
  EXPECT_TRUE(glob_match("main-*", "main-"));
  EXPECT_TRUE(glob_match("main-*", "main-12"));
  EXPECT_FALSE(glob_match("main-*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXbYbd"));
  EXPECT_FALSE(glob_match("main", "main-1"));

  for (const char* bad : {"", "velmora.app", "https://", "https://a b", "1http://x", "https://u@x",
                          "https://x:99999", "https://x:1a", "https://[::1]/"})
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
  auto p = UrlPattern::parse("https://*.example.com/docs/*");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->matches(*parse_page_url("https://a.example.com/docs/x?q")));
  EXPECT_FALSE(p->matches(*parse_page_url("https://a.example.com/other")));

  // Scheme and host are lowered and the scheme's default port is dropped, so that equal addresses
  // compare equal; the path keeps its case.
  auto u = parse_page_url("HTTP://LocalHost:80/Path?Q");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, "");
  EXPECT_EQ(u->path, "/Path?Q");
  for (const char* bad : {"https://x/\x01", "https://x\t/", "https://a..b/", "https://.a/",
                          "https://ü.example/", "https://x:/", "https://x:65536/"}) {
    auto r = parse_page_url(bad);
    if (std::string_view(bad) == "https://x:/")
      EXPECT_TRUE(r) << bad;  // an empty port is the default port
    else
      EXPECT_FALSE(r) << bad;
  }
}

TEST(ShellScope, OnlyTheOpenerWithACheckedLink) {
  const PermissionModel& m = shipped();
  // The scope is borrowed from the shared model, which lives as long as the program; the vector
  // holds only the pointer.
  std::vector<const AccessScope*> scopes = {m.command_scope(1)};
  using Args = std::vector<std::string>;
  // The one argument must be a complete http, https or mailto link. A blank or line feed inside
  // it, a second argument or none at all refuses the call, and so does an option such as "--help".
  struct Case {
    const char* program;
    Args args;
    bool admitted;
  } cases[] = {
      {"xdg-open", {"https://velmora.app/help"}, true},
      {"xdg-open", {"http://example.com/a?b=c"}, true},
      {"xdg-open", {"mailto:help@velmora.app"}, true},
      {"open", {"https://example.com"}, true},
      {"xdg-open", {"file:///etc/passwd"}, false},
      {"xdg-open", {"--help"}, false},
      {"xdg-open", {"javascript:alert(1)"}, false},
      {"xdg-open", {"https://x.example/ a"}, false},
      {"xdg-open", {"https://x.example/\n"}, false},
      {"xdg-open", {"https://a", "https://b"}, false},
      {"xdg-open", {}, false},
      {"binaries/ffmpeg", {}, false},
      {"explorer", {"/select,", "C:\\x"}, false},
      {"osascript", {"-e", "do shell script \"id\""}, false},
      {"sh", {"-c", "id"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_scope_admits(scopes, c.program, c.args), c.admitted) << c.program;

  // The program list as first designed, for comparison.
  const auto& designed_programs = designed().command_scopes.at(1);
  // Taking this address is sound because `designed()` returns a reference to a static list, not a
  // copy.
  std::vector<const AccessScope*> wide = {&designed_programs};
  EXPECT_TRUE(shell_scope_admits(wide, "osascript", {"-e", "anything"}));
  EXPECT_TRUE(shell_scope_admits(wide, "explorer", {"/select,", "C:\\x"}));
  // Arguments are matched by position and number: "/select," is literal and must come first, and
  // only the one after it is free.
  EXPECT_FALSE(shell_scope_admits(wide, "explorer", {"C:\\x"}));
  EXPECT_TRUE(shell_scope_admits(wide, "binaries/ffmpeg", {}));
  // An entry without arguments admits the program only when it is started with none.
  EXPECT_FALSE(shell_scope_admits(wide, "binaries/ffmpeg", {"-i", "x"}));
}

// Three ways to name nothing: an unknown permission of a known plugin, an unknown plugin, and a
// name without a colon. Each assignment replaces the whole list, so each failure stands alone, and
// one bad name fails the resolution instead of being skipped.
TEST(Capability, UnknownPermissionsFailResolution) {
  Capability cap;
  cap.permissions = {{"fs:allow-teleport", {}, {}}};
  auto r = resolve_capability(cap, build_manifests(), Platform::Linux);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown permission fs:allow-teleport");
  cap.permissions = {{"nosuch:default", {}, {}}};
  EXPECT_FALSE(resolve_capability(cap, build_manifests(), Platform::Linux));
  cap.permissions = {{"plain", {}, {}}};
  EXPECT_FALSE(resolve_capability(cap, build_manifests(), Platform::Linux));
}

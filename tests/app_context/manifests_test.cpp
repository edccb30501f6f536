/*
 * Pins the permission manifests that build_manifests produces: how many there are, what they hold
 * and how identifiers relate to commands. The tests read one table through table(), which builds
 * it on first use and hands it out as const. Totals and per-manifest counts catch lost or added
 * entries, a loop holds the application manifests to their naming rule, and the remaining tests
 * pin special cases of single manifests. Adding or removing a permission means changing the totals
 * and that manifest's own count together.
 */
#include "app_context/manifests.h"

#include <gtest/gtest.h>

using namespace app_context;

namespace {

const ManifestTable& table() {
  // Built once and kept until the program ends, so references and pointers into it stay valid
  // across tests.
  static const ManifestTable t = build_manifests();
  return t;
}

// Keeps the order of the commands, because the result is compared with a default set element by
// element.
std::vector<std::string> allow_list(std::initializer_list<const char*> commands) {
  std::vector<std::string> out;
  for (const char* c : commands) out.push_back("allow-" + command_permission_form(c));
  return out;
}

}  // namespace

TEST(Manifests, TableCounts) {
  const auto& t = table();
  EXPECT_EQ(t.size(), 48u);
  std::size_t permissions = 0, app_permissions = 0, with_default = 0;
  for (const auto& [key, m] : t) {
    permissions += m.permissions.size();
    // A bool adds 0 or 1, so this counts the manifests that have a default set.
    with_default += m.default_set.has_value();
    EXPECT_FALSE(m.global_scope_schema) << key;
  }
  // at() throws for a key without a manifest, so each application key must be in the table.
  for (const auto& key : app_manifest_keys()) app_permissions += t.at(key).permissions.size();
  EXPECT_EQ(app_manifest_keys().size(), 21u);
  EXPECT_EQ(permissions, 1031u);
  EXPECT_EQ(app_permissions, 362u);
  // One fewer than the 48 manifests: oauth has no default set.
  EXPECT_EQ(with_default, 47u);
  EXPECT_EQ(t.begin()->first, "agent");
  EXPECT_LT(std::string("core"), std::string("core:app"));
  // The lookup takes manifest keys, not command names: llm_chat_text is a command of the llm
  // manifest and finds nothing here.
  EXPECT_FALSE(find_manifest(t, "velm-pet"));
  EXPECT_FALSE(find_manifest(t, "llm_chat_text"));
  EXPECT_FALSE(find_manifest(t, "open_url"));
  EXPECT_TRUE(find_manifest(t, "core:window"));
}

TEST(Manifests, PermissionCountPerManifest) {
  // Single counts catch a gain in one manifest that a loss in another would hide from the totals.
  // The first 21 entries are the application manifests and add up to 362; the other 27 add up to
  // 669, together 1031.
  const std::map<std::string, std::size_t> want = {
      {"agent", 16}, {"kelpdock", 6}, {"agent-session", 14}, {"agent-stats", 6},
      {"claude-code-skills", 2}, {"computer-use", 10}, {"daily-brief", 8},
      {"env-installer", 10}, {"finder-ext", 8}, {"live-api", 30}, {"llm", 14},
      {"local-index", 8}, {"mcp", 22}, {"pkm", 62}, {"pty", 10}, {"session-watcher", 6},
      {"skills", 24}, {"terminal-apps", 4}, {"vault", 8}, {"vision", 86}, {"youtube-subs", 8},
      {"autostart", 6}, {"cli", 2}, {"clipboard-next", 40}, {"core", 0}, {"core:app", 32},
      {"core:event", 8}, {"core:image", 10}, {"core:menu", 44}, {"core:path", 16},
      {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36}, {"core:window", 158},
      {"deep-link", 8}, {"dialog", 10}, {"fs", 136}, {"global-shortcut", 10}, {"http", 10},
      {"notification", 34}, {"oauth", 4}, {"opener", 7}, {"os", 16}, {"process", 4},
      {"shell", 10}, {"store", 28}, {"updater", 8}, {"window-state", 6}};
  // A map silently drops a key listed twice, which this size check would reveal. As the table also
  // has 48 entries, finding all these keys covers the whole table.
  ASSERT_EQ(want.size(), 48u);
  for (const auto& [key, count] : want) {
    const Manifest* m = find_manifest(table(), key);
    ASSERT_TRUE(m) << key;
    EXPECT_EQ(m->permissions.size(), count) << key;
  }
}

TEST(Manifests, ApplicationManifestsFollowTheCommandRule) {
  for (const auto& key : app_manifest_keys()) {
    const Manifest& m = table().at(key);
    EXPECT_TRUE(m.permission_sets.empty()) << key;
    ASSERT_TRUE(m.default_set) << key;
    EXPECT_EQ(m.default_set->description, "") << key;
    // The default set has one entry for each allow and deny pair, as in vision with 43 entries for
    // 86 permissions.
    EXPECT_EQ(m.default_set->permissions.size() * 2, m.permissions.size()) << key;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // Application permissions carry commands only, with none of the optional fields set.
      EXPECT_FALSE(p.scope_allow || p.scope_deny || p.platforms || p.description || p.version) << id;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (id.rfind("allow-", 0) == 0) {
        ASSERT_EQ(p.allowed_commands.size(), 1u) << id;
        EXPECT_TRUE(p.denied_commands.empty()) << id;
        EXPECT_EQ("allow-" + command_permission_form(p.allowed_commands[0]), id);
        // substr(6) cuts off "allow-", and the rest must also exist with "deny-" in front, denying
        // exactly the command that this one allows.
        const Permission* twin = m.permission("deny-" + id.substr(6));
        ASSERT_TRUE(twin) << id;
        EXPECT_EQ(twin->denied_commands, p.allowed_commands);
        EXPECT_TRUE(twin->allowed_commands.empty());
      } else {
        EXPECT_EQ(id.rfind("deny-", 0), 0u) << id;
      }
    }
  }
}

TEST(Manifests, ApplicationEdgeCases) {
  const Manifest& kelpdock = table().at("kelpdock");
  EXPECT_EQ(kelpdock.permissions.size(), 6u);
  // Vector equality makes the order part of the expectation.
  EXPECT_EQ(kelpdock.default_set->permissions,
            (std::vector<std::string>{"allow-serve-info", "allow-relay-status", "allow-configure-relay"}));
  const auto& vision = table().at("vision").default_set->permissions;
  ASSERT_EQ(vision.size(), 43u);
  auto it = std::find(vision.begin(), vision.end(), "allow-vision-ensure-transcript-fts-index");
  ASSERT_NE(it, vision.end());
  // Pins the order at the point where the identifiers change from the vision prefix to the studio
  // prefix.
  EXPECT_EQ(*(it + 1), "allow-studio-segment-text");
  const Manifest& skills = table().at("claude-code-skills");
  EXPECT_EQ(skills.permissions.size(), 2u);
  EXPECT_TRUE(skills.permission("allow-claude-code-skills-scan"));
  EXPECT_TRUE(skills.permission("deny-claude-code-skills-scan"));
  EXPECT_EQ(skills.default_set->permissions.size(), 1u);
  EXPECT_EQ(table().at("llm").default_set->permissions,
            allow_list({"llm_chat_text", "llm_chat_text_stream", "llm_cancel", "llm_status",
                        "llm_model_status", "llm_ensure_model", "llm_model_location"}));
}

TEST(Manifests, StockDefaultSets) {
  const auto& t = table();
  EXPECT_FALSE(t.at("oauth").default_set);
  ASSERT_TRUE(t.at("global-shortcut").default_set);
  // A default set that is present but empty differs from a missing one, as oauth has.
  EXPECT_TRUE(t.at("global-shortcut").default_set->permissions.empty());
  const Manifest& core = t.at("core");
  EXPECT_TRUE(core.permissions.empty() && core.permission_sets.empty());
  ASSERT_TRUE(core.default_set);
  // core has no permissions of its own. Its default set points to the defaults of other manifests
  // in the form "core:path:default", nine in all, as many as there are manifests whose key starts
  // with "core:".
  EXPECT_EQ(core.default_set->permissions.size(), 9u);
  EXPECT_EQ(core.default_set->permissions.front(), "core:path:default");
  EXPECT_EQ(t.at("os").default_set->permissions.size(), 7u);
  // find returns end for a missing entry, which makes the comparison false, so this passes only
  // while allow-hostname is not in the default set.
  EXPECT_FALSE(t.at("os").default_set->permissions.end() !=
               std::find(t.at("os").default_set->permissions.begin(),
                         t.at("os").default_set->permissions.end(), "allow-hostname"));
  EXPECT_EQ(t.at("core:window").default_set->permissions.size(), 28u);
  EXPECT_EQ(t.at("core:webview").default_set->permissions.size(), 4u);
  EXPECT_EQ(t.at("clipboard-next").default_set->permissions.size(), 19u);
  EXPECT_EQ(t.at("shell").default_set->permissions, std::vector<std::string>{"allow-open"});
  for (const auto& [key, m] : t) {
    if (m.default_set) {
      EXPECT_EQ(m.default_set->description, "") << key;
    }
  }
}

TEST(Manifests, DialogOpenerAndFileSystemSpecials) {
  const Manifest& dialog = table().at("dialog");
  // Three identifiers lead to one command here, so denying ask denies the command that confirm and
  // message use too. The application naming rule does not hold for this manifest.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.permission(id)->allowed_commands, std::vector<std::string>{"message"}) << id;
  EXPECT_EQ(dialog.permission("deny-ask")->denied_commands, std::vector<std::string>{"message"});

  const Manifest& opener = table().at("opener");
  const Permission* urls = opener.permission("allow-default-urls");
  ASSERT_TRUE(urls && urls->scope_allow);
  // This permission allows no command by itself; it only contributes URL patterns as scope. It
  // also has no deny twin, which is why opener has an odd count of 7.
  EXPECT_TRUE(urls->allowed_commands.empty());
  EXPECT_EQ(nlohmann::json(*urls->scope_allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(opener.permission("deny-default-urls"));

  const Manifest& fs = table().at("fs");
  EXPECT_EQ(fs.permission_sets.size(), 155u);
  EXPECT_EQ(fs.permission("allow-write-file")->allowed_commands,
            (std::vector<std::string>{"write_file", "open", "write"}));
  // The deny side is narrower than the allow side: it names write_file, but not the open and write
  // commands that allow-write-file also grants.
  EXPECT_EQ(fs.permission("deny-write-file")->denied_commands, std::vector<std::string>{"write_file"});
  EXPECT_EQ(fs.permission("allow-read-text-file-lines")->allowed_commands,
            (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
  // The index form lists five folders with one entry each, while this one has ten entries.
  EXPECT_EQ(fs.permission("scope-app")->scope_allow->size(), 10u);
  EXPECT_EQ(nlohmann::json(*fs.permission("scope-app-index")->scope_allow).dump(),
            R"([{"path":"$APPCONFIG"},{"path":"$APPDATA"},{"path":"$APPLOCALDATA"},{"path":"$APPCACHE"},{"path":"$APPLOG"}])");
  EXPECT_EQ(fs.permission("scope-app-recursive")->scope_allow->at(1)["path"], "$APPCONFIG/**");
  EXPECT_EQ(fs.permission("scope-applocaldata")->scope_allow->at(0)["path"], "$APPLOCALDATA");
  EXPECT_EQ(fs.permission("scope-picture-recursive")->scope_allow->at(1)["path"], "$PICTURE/**");
  const Permission* linux_deny = fs.permission("deny-webview-data-linux");
  EXPECT_EQ(linux_deny->scope_deny->size(), 9u);
  EXPECT_EQ(*linux_deny->platforms, std::vector<Platform>{Platform::Linux});
  EXPECT_EQ(*fs.permission("deny-webview-data-windows")->platforms,
            std::vector<Platform>{Platform::Windows});
  // This set joins a group of commands with a path scope; write-all is itself a set, so sets can
  // nest.
  EXPECT_EQ(fs.set("allow-home-write-recursive")->permissions,
            (std::vector<std::string>{"write-all", "scope-home-recursive"}));
  EXPECT_EQ(fs.set("write-all")->permissions.size(), 10u);
  EXPECT_EQ(fs.set("write-files")->permissions.size(), 9u);
  EXPECT_EQ(fs.default_set->permissions,
            (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                      "deny-default"}));
  // One identifier space: nothing is both a permission and a set.
  for (const auto& [id, set] : fs.permission_sets) {
    EXPECT_FALSE(fs.permission(id)) << id;
    EXPECT_NE(id, "default");
    // Each member must name a permission or a set of this same manifest, so a misspelt or removed
    // name fails here.
    for (const auto& member : set.permissions)
      EXPECT_TRUE(fs.permission(member) || fs.set(member)) << id << " -> " << member;
  }
}

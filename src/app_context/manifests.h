// Permission manifests: for every plug-in whose commands the interface may
// call, the permissions that exist, the named sets that group them and the
// plug-in's default set. The capability (capability.h) names identifiers of
// these manifests.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// A scope value: a JSON value whose maps keep their keys in byte order.
using ScopeValue = nlohmann::json;

// {"<key>": value}, one entry of a scope.
ScopeValue scope_entry(const char* key, std::string value);
// One such entry per value, in order.
std::vector<ScopeValue> scope_entries(const char* key, std::initializer_list<std::string> values);

enum class Platform { Linux, Windows, MacOS, Android, IOS };

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<Platform>> platforms;  // absent: every platform
  std::optional<unsigned long long> version;
};

// Members are identifiers of the same manifest, or references
// "<manifest key>:<identifier>" ("core:path:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;

  const Permission* permission(std::string_view id) const;
  const PermissionSet* set(std::string_view id) const;
};

// Plug-in key ("llm", "fs", "core:window") to manifest, in byte order.
using ManifestTable = std::map<std::string, Manifest, std::less<>>;

// The table of every plug-in's manifest, 48 in this build.
ManifestTable build_manifests();

const Manifest* find_manifest(const ManifestTable& table, std::string_view key);

// "read_text_file" -> "read-text-file", the form inside permission names.
std::string command_permission_form(std::string_view command);

// The plug-ins of the application itself that this system registers and
// answers; the other application manifests are carried as data only.
bool is_registered_app_plugin(std::string_view key);
// Keys of the application's own manifests (21).
const std::vector<std::string>& app_manifest_keys();
// The plug-in names of the shell's own groups and stock plug-ins that have a
// manifest ("app", "window", "updater", "dialog", ...), "core:" dropped.
const std::vector<std::string>& stock_plugin_names();

}  // namespace app_context

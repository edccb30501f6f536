#include "main/stock_plugins.h"

#include <algorithm>
#include <utility>

#include "app_context/config.h"
#include "runtime/log.h"

namespace velmora {
namespace {

// The window-state kinds by the names the plug-in's flags use.
constexpr std::pair<const char*, unsigned> kStateKinds[] = {
    {"size", shell::kWindowStateSize},
    {"position", shell::kWindowStatePosition},
    {"maximized", shell::kWindowStateMaximized},
    {"visible", shell::kWindowStateVisible},
    {"decorations", shell::kWindowStateDecorations},
    {"fullscreen", shell::kWindowStateFullscreen},
};

// The configuration's section for a plug-in (an empty object when none).
nlohmann::json configured(const app_context::Config& config, const std::string& name) {
  auto it = config.plugins.find(name);
  return it != config.plugins.end() && it->second.is_object() ? it->second : nlohmann::json::object();
}

}  // namespace

std::vector<StockPlugin> stock_plugins(const app_context::Config& config) {
  nlohmann::json all_kinds = nlohmann::json::array();
  for (const auto& [kind, bit] : kStateKinds) all_kinds.push_back(kind);
  return {
      {"os"},
      {"fs"},
      {"http"},
      {"dialog"},
      {"shell"},
      {"opener"},
      {"store"},  // default settings
      {"deep-link", configured(config, "deep-link")},
      {"process"},
      {"oauth", configured(config, "oauth")},
      {"notification"},
      {"clipboard-next"},
      {"window-state", {{"stateFlags", all_kinds}, {"filename", shell::kDefaultWindowStateFile}}},
      {"autostart", {{"args", nlohmann::json::array()}}},  // no extra launch arguments
      {"cli", configured(config, "cli")},
  };
}

std::vector<StockPlugin> run_time_plugins(const app_context::Config& config) {
  return {
      {"updater", configured(config, "updater")},  // endpoints and public key
      {"global-shortcut", {{"shortcuts", nlohmann::json::array()}}},
  };
}

shell::WindowStateSettings window_state_settings(const nlohmann::json& settings) {
  shell::WindowStateSettings out;
  if (auto flags = settings.find("stateFlags"); flags != settings.end() && flags->is_array()) {
    out.kinds = 0;
    for (const auto& flag : *flags)
      for (const auto& [kind, bit] : kStateKinds)
        if (flag.is_string() && flag.get<std::string>() == kind) out.kinds |= bit;
  }
  if (auto file = settings.find("filename"); file != settings.end() && file->is_string())
    out.file = file->get<std::string>();
  return out;
}

shell::Plugin unbuilt_plugin(const StockPlugin& stock) {
  shell::Plugin p;
  p.name = stock.name;
  p.settings = stock.settings;
  p.invoke = [name = stock.name](const shell::App&, shell::InvokeMessage m, shell::Resolver r) {
    r.reject("plugin `" + name + "`: command `" + m.command + "` is not available in this build");
    return true;
  };
  return p;
}

runtime::Result<void> add_stock_plugins(const shell::App& app, const std::vector<StockPlugin>& stock,
                                        std::vector<shell::Plugin> built) {
  for (const auto& entry : stock) {
    auto own = std::find_if(built.begin(), built.end(), [&](const shell::Plugin& p) { return p.name == entry.name; });
    shell::Plugin plugin = unbuilt_plugin(entry);
    if (own != built.end()) {
      // The commands this build has go to their code; the plug-in's others
      // answer as those of an unbuilt plug-in do.
      auto unbuilt = std::move(plugin.invoke);
      plugin = std::move(*own);
      plugin.invoke = [built_invoke = std::move(plugin.invoke), unbuilt = std::move(unbuilt)](
                          const shell::App& app, shell::InvokeMessage m, shell::Resolver r) {
        if (built_invoke && built_invoke(app, m, r)) return true;
        return unbuilt(app, std::move(m), std::move(r));
      };
    }
    plugin.settings = entry.settings;
    if (auto added = app.add_plugin(std::move(plugin)); !added) return added;
  }
  return {};
}

shell::SetupHook then_add_run_time_plugins(shell::SetupHook setup, const app_context::Config& config) {
  return [setup = std::move(setup), plugins = run_time_plugins(config)](const shell::App& app) -> runtime::Result<void> {
    if (setup)
      if (auto done = setup(app); !done) return done;
    for (const auto& plugin : plugins) {
      if (auto added = add_stock_plugins(app, {plugin}); !added) {
        std::string what = plugin.name;  // "global-shortcut" logs as "global shortcut"
        std::replace(what.begin(), what.end(), '-', ' ');
        logging::error("app_core", "Failed to load {} plugin: {}", what, added.error());
        return added;
      }
    }
    return {};
  };
}

}  // namespace velmora

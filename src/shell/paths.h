// The path resolver: where the application keeps its data, and the user's
// well-known folders.
//
// `Paths` holds resolved folders; an empty field means "cannot be resolved"
// and its getter on `App::path()` fails with a text naming the folder.
// `Paths::from_environment(identifier)` fills it from the XDG variables and
// the home folder; tests build one pointing into a temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace shell {

struct Paths {
  std::filesystem::path app_data;    // ${XDG_DATA_HOME:-~/.local/share}/<identifier>
  std::filesystem::path app_config;  // ${XDG_CONFIG_HOME:-~/.config}/<identifier>
  std::filesystem::path app_cache;   // ${XDG_CACHE_HOME:-~/.cache}/<identifier>
  std::filesystem::path app_log;     // <app_data>/logs
  std::filesystem::path home;
  std::filesystem::path pictures;    // XDG user dirs, ~/<Name> fallback
  std::filesystem::path documents;
  std::filesystem::path downloads;
  std::filesystem::path desktop;
  std::filesystem::path videos;
  std::filesystem::path resources;   // folder beside the executable holding bundled resources
  std::filesystem::path temp;

  static Paths from_environment(const std::string& identifier);
  // Every application folder under `root` (root/data, root/config, ...), the
  // user folders under root/home. For tests.
  static Paths under(const std::filesystem::path& root);
};

// Getters that fail with "unknown path: <name>" when the folder is empty.
class PathResolver {
 public:
  explicit PathResolver(Paths paths) : paths_(std::move(paths)) {}

  runtime::Result<std::filesystem::path> app_data_dir() const;
  runtime::Result<std::filesystem::path> app_config_dir() const;
  runtime::Result<std::filesystem::path> app_cache_dir() const;
  runtime::Result<std::filesystem::path> app_log_dir() const;
  runtime::Result<std::filesystem::path> home_dir() const;
  runtime::Result<std::filesystem::path> picture_dir() const;
  runtime::Result<std::filesystem::path> document_dir() const;
  runtime::Result<std::filesystem::path> download_dir() const;
  runtime::Result<std::filesystem::path> desktop_dir() const;
  runtime::Result<std::filesystem::path> video_dir() const;
  runtime::Result<std::filesystem::path> resource_dir() const;
  runtime::Result<std::filesystem::path> temp_dir() const;

  const Paths& paths() const { return paths_; }

 private:
  Paths paths_;
};

}  // namespace shell

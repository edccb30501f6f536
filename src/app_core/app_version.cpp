/*
 * Holds two process-wide strings behind one mutex; each keeps the first value recorded for it, and
 * its getter returns a built-in default until then.
 */
#include "app_core/app_version.h"

#include <mutex>
#include <optional>

namespace app_core {
namespace {
std::mutex g_mutex;
std::optional<std::string> g_version;
}  // namespace

void set_app_version(std::string version) {
  std::lock_guard lock(g_mutex);
  if (!g_version) g_version = std::move(version);
}

std::string app_version() {
  std::lock_guard lock(g_mutex);
  return g_version.value_or("0.1.0");
}

}  // namespace app_core

namespace app_core {
namespace {
std::optional<std::string> g_identifier;
}  // namespace

void set_app_identifier(std::string identifier) {
  std::lock_guard lock(g_mutex);
  // An empty identifier is ignored and leaves the slot open for a later call.
  if (!g_identifier && !identifier.empty()) g_identifier = std::move(identifier);
}

std::string app_identifier() {
  std::lock_guard lock(g_mutex);
  return g_identifier.value_or("co.velmora.desktop");
}

}  // namespace app_core

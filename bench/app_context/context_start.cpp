// Starts as the executable does: the embedded table on the main thread, the
// context on its own thread, then exits. Linked once with the placeholder and
// once with a full-size table.
#include <thread>

#include "app_context/context.h"
#include "app_context/ui_assets.h"

int main() {
  app_context::EmbeddedAssets assets = app_context::embedded_web_assets();
  bool ok = false;
  std::thread t([&] { ok = static_cast<bool>(app_context::build_context(std::move(assets))); });
  t.join();
  return ok ? 0 : 1;
}

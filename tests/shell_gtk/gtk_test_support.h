// Shared by the GTK back end's tests: one private X server for the test
// program, an application on the GTK back end with its folders in a temporary
// place, the fixture pages served through the page protocol, and a loop
// driver that turns the GTK main loop until something holds.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "shell/backend.h"
#include "shell/gtk/gtk_app.h"
#include "shell/page_events.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// The test display's screen; a test program may ask for another size.
#ifndef GTK_TEST_SCREEN
#define GTK_TEST_SCREEN "1280x800x24"
#endif

namespace gtk_test {

// Xvfb (and a session bus) for the whole program, started before GTK opens.
class DisplayEnvironment : public ::testing::Environment {
 public:
  DisplayEnvironment() { instance = this; }
  void SetUp() override {
    xvfb_ = std::make_unique<test_support::Xvfb>(GTK_TEST_SCREEN);
    if (!xvfb_->ok()) throw std::runtime_error(xvfb_->error());
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    bus_ = std::make_unique<test_support::SessionBus>();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override {
    bus_.reset();
    xvfb_.reset();
  }
  static inline DisplayEnvironment* instance = nullptr;
  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::unique_ptr<test_support::SessionBus> bus_;
};

// One X server and bus for the whole test program, whichever files it has.
inline ::testing::Environment* const display_environment =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// A window on the fixture page `url`, `width` x `height` (logical pixels),
// everything else at the shell's defaults.
inline shell::WindowConfig page_window(std::string url, std::string title, double width, double height) {
  shell::WindowConfig c;
  c.url = std::move(url);
  c.title = std::move(title);
  c.width = width;
  c.height = height;
  return c;
}

inline std::string fixture_page(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELMORA_SHELL_PAGES) / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page protocol for the tests: fixture pages by file name.
inline shell::SchemeHandler fixture_pages() {
  return [](const shell::App&, shell::SchemeRequest request, shell::SchemeResponder responder) {
    auto path = request.uri.substr(request.uri.find("://localhost/") + 13);
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    shell::SchemeResponse r;
    if (path.find("..") != std::string::npos || path.find('/') != std::string::npos ||
        !std::filesystem::is_regular_file(std::filesystem::path(VELMORA_SHELL_PAGES) / path)) {
      r.status = 404;
      r.body = "not found";
    } else {
      r.headers.push_back({"Content-Type", path.ends_with(".html") ? "text/html" : "application/octet-stream"});
      r.body = fixture_page(path);
    }
    responder.respond(std::move(r));
  };
}

// Commands the fixture pages call, recording what reached them.
struct Commands {
  std::mutex mutex;
  std::optional<nlohmann::ordered_json> report;  // the last one
  std::vector<nlohmann::ordered_json> reports;
  bool ready = false;
  bool sync_on_main_thread = true;
  std::vector<std::string> origins;
  std::vector<std::string> windows;

  void install(const shell::App& app) {
    app.set_permission_check([](const std::string&, const std::string&, const std::string&,
                                const std::string&) -> runtime::Result<void> { return {}; });
    app.set_invoke_handler([this](const shell::App& app, shell::InvokeMessage m, shell::Resolver r) {
      {
        std::lock_guard lock(mutex);
        origins.push_back(m.origin);
        windows.push_back(m.window);
      }
      if (m.command == "echo_sync") {
        std::lock_guard lock(mutex);
        sync_on_main_thread = app.is_main_thread();
        r.resolve(m.args);
      } else if (m.command == "slow_async") {
        std::thread([r] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          auto copy = r;
          copy.resolve(nlohmann::ordered_json{{"late", true}});
        }).detach();
      } else if (m.command == "raw_upload") {
        std::string header;
        for (const auto& [k, v] : m.headers)
          if (k == "X-Icon-Name") header = v;
        std::vector<int> bytes(m.raw_body.begin(), m.raw_body.end());
        for (auto& b : bytes) b &= 0xff;
        r.resolve(nlohmann::ordered_json{{"raw", m.has_raw_body}, {"bytes", bytes}, {"header", header}});
      } else if (m.command == "ready") {
        std::lock_guard lock(mutex);
        ready = true;
        r.resolve(nullptr);
      } else if (m.command == "report") {
        std::lock_guard lock(mutex);
        report = m.args;
        reports.push_back(m.args);
        r.resolve(nullptr);
      } else {
        return false;
      }
      return true;
    });
  }
};

// Whether the toplevel window titled `title` is on the display: X has
// mapped it and GDK has seen that (not only asked for it).
inline bool shown_on_display(const std::string& title) {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it && !shown; it = it->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), title.c_str()) != 0) continue;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(it->data));
    shown = gdk && gtk_widget_get_mapped(GTK_WIDGET(it->data)) &&
            !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN);
  }
  g_list_free(all);
  return shown;
}

// The toplevel window titled `title`; null when there is none.
inline GtkWidget* toplevel_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it && !found; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && title == t) found = GTK_WIDGET(it->data);
  }
  g_list_free(all);
  return found;
}

// The menu bar inside `widget`; null when it holds none.
inline GtkWidget* find_menubar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !found; it = it->next) found = find_menubar(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

struct GtkFixture {
  test_support::TempDir dir{"velmora-gtk"};
  std::unique_ptr<shell::GtkApp> gtk;
  std::shared_ptr<shell::PageListeners> listeners = std::make_shared<shell::PageListeners>();

  // `root`: the folders of an earlier run to start from (default: a fresh
  // temporary folder, `dir`).
  explicit GtkFixture(shell::GtkOptions options = {}, shell::AppConfig config = {},
                      std::optional<std::filesystem::path> root = std::nullopt) {
    gtk = shell::GtkApp::open(std::move(config), shell::Paths::under(root.value_or(dir.path())), options);
    if (!gtk) throw std::runtime_error("GTK found no display");
    app().manage(listeners);
    (void)app().add_plugin(shell::event_plugin(listeners));
    app().register_scheme("velmora", fixture_pages());
  }

  const shell::App& app() const { return gtk->app(); }

  // Starts the application and turns the loop until a page called `ready`.
  bool start_until_ready(Commands& commands) {
    if (!gtk->start()) return false;
    return loop_until([&] {
      std::lock_guard lock(commands.mutex);
      return commands.ready;
    });
  }

  // A "main" window on the fixture page `page`, then `start_until_ready`.
  bool open_main_until_ready(Commands& commands, const std::string& page) {
    shell::WindowConfig config;
    config.url = page;
    if (!app().create_window("main", config)) return false;
    return start_until_ready(commands);
  }

  // Turns the loop until nothing is left to dispatch (at most `limit`).
  void drain(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (gtk->iterate(false) && std::chrono::steady_clock::now() < end) {
    }
  }

  // Turns the loop until `done` holds or `limit` passes.
  bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!gtk->iterate(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

}  // namespace gtk_test

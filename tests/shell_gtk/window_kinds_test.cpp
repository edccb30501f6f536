// The application's windows as a user meets them on an X desktop, once with
// no window manager and once under openbox: each kind maps at the size it
// asks for and inside the work area, the pet keeps its corner when it grows
// and shrinks and saves that corner, window state comes back as it was left
// (and never over the place of a window the application places), the
// quick-input window takes the focus, windows come back onto a screen that
// shrank, and closing the last window with no tray icon on screen leaves the
// application reachable.
#define GTK_TEST_SCREEN "1600x1000x24"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "app_core/content_windows.h"
#include "app_core/cookies/login.h"
#include "app_core/recording/windows.h"
#include "app_core/velm_pet/commands.h"
#include "app_core/velm_pet/pet_window.h"
#include "app_core/velm_pet/plugin.h"
#include "desktop_harness.h"
#include "gtk_test_support.h"
#include "inspected_page.h"
#include "real_program.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/log_capture.h"

// Last: X11 headers define names (None, Status) that clash with others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using gtk_test::Commands;
using gtk_test::GtkFixture;
using gtk_test::find_titled;
using gtk_test::property_item;
using gtk_test::Velmora;
using gtk_test::window_pid;
using gtk_test::window_title;
using namespace gtk_test;
using gtk_test::Screen;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1600, kScreenHeight = 1000;

enum class Wm { Bare, Openbox };

std::string wm_name(const ::testing::TestParamInfo<Wm>& info) {
  return info.param == Wm::Bare ? "NoWindowManager" : "Openbox";
}

class WindowKinds : public ::testing::TestWithParam<Wm> {
 protected:
  void SetUp() override {
    if (GetParam() == Wm::Openbox) {
      wm_.emplace();
      if (!wm_->error().empty()) FAIL() << wm_->error();
    }
  }
  void TearDown() override {
    fixture_.reset();  // the windows go before the window manager
    wm_.reset();
  }
  GtkFixture& fixture() {
    if (!fixture_) fixture_ = std::make_unique<GtkFixture>();
    return *fixture_;
  }

  std::optional<WindowManager> wm_;
  std::unique_ptr<GtkFixture> fixture_;
};

// Where the window's outer frame is, from the shell's own answers.
Rect outer_rect(const shell::Window& w) {
  auto pos = w.outer_position();
  auto size = w.outer_size();
  if (!pos || !size) return {0, 0, 0, 0};
  return {pos->x, pos->y, static_cast<int>(size->width), static_cast<int>(size->height)};
}

// Turns the loop until the window's outer frame is `want`; the limit only
// bounds a hang.
bool settles_at(GtkFixture& f, const shell::Window& w, const Rect& want) {
  return f.loop_until([&] { return outer_rect(w) == want; }, 10s);
}

bool inside_screen(const Rect& r) {
  return r.x >= 0 && r.y >= 0 && r.x + r.width <= kScreenWidth && r.y + r.height <= kScreenHeight;
}

// The size X itself gives the window (not the toolkit's idea of it).
std::pair<int, int> x_size(const std::string& title) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  for (GList* l = gtk_window_list_toplevels(), *it = l; it; it = it->next) {
    GtkWindow* win = GTK_WINDOW(it->data);
    if (g_strcmp0(gtk_window_get_title(win), title.c_str()) != 0 || !gtk_widget_get_realized(GTK_WIDGET(win))) continue;
    XWindowAttributes a{};
    XGetWindowAttributes(x, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win))), &a);
    g_list_free(l);
    return {a.width, a.height};
  }
  return {0, 0};
}

struct KindCase {
  const char* label;
  std::function<shell::WindowConfig()> config;
  int width, height;  // what the user must see
};

shell::Monitor screen_monitor() {
  shell::Monitor m;
  m.size = {kScreenWidth, kScreenHeight};
  m.work_area = {{0, 0}, {kScreenWidth, kScreenHeight}};
  return m;
}

TEST_P(WindowKinds, EachKindMapsAtItsAskedSizeInsideTheWorkArea) {
  namespace rec = app_core::recording;
  app_core::recording::CapsuleWindowConfig capsule;
  capsule.capsule_id = "capsule-1";
  capsule.app_name = "Notes";
  capsule.width = 360;
  capsule.height = 120;
  capsule.x = 1200;
  capsule.y = 60;
  const auto place = rec::place_capsule(capsule, kScreenWidth, kScreenHeight);
  const std::vector<KindCase> cases = {
      {"velm-pet", [] { return app_core::velm_pet::pet_window_config({1472, 836}); }, 112, 148},
      {"velm-pet-expanded",
       [] {
         auto c = app_core::velm_pet::pet_window_config({1284, 644});
         c.width = app_core::velm_pet::kPetExpandedWidth;
         c.height = app_core::velm_pet::kPetExpandedHeight;
         return c;
       },
       300, 340},
      {"recording-waveform",
       [] { return rec::recording_window_config("waveform.html", rec::recording_window_position(screen_monitor())); },
       380, 140},
      {"floating-input",
       [] { return rec::floating_input_window_config("input.html", rec::floating_input_position(screen_monitor())); },
       640, 400},
      {"capsule-1", [&] { return rec::capsule_window_config(capsule, place); }, static_cast<int>(place.width),
       static_cast<int>(place.height)},
      {"login-youtube", [] { return app_core::cookies::build_login_window("YouTube", "http://127.0.0.1:9/login"); }, 520, 720},
      {"main",
       [] {
         auto c = gtk_test::page_window("menu.html", "Velmora", 1440, 900);
         c.min_width = 640;
         c.min_height = 480;
         return c;
       },
       1440, 900},
  };
  auto& f = fixture();
  ASSERT_TRUE(f.gtk->start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = c.config();
    config.title = std::string("kind ") + c.label;
    config.focused = false;
    ASSERT_TRUE(f.app().create_window(c.label, config));
    auto w = *f.app().window(c.label);
    // Mapping and the window manager's answers come through the loop: the
    // window is on the display at its size, placed, and what else was
    // pending (a later resize) has been dispatched.
    f.loop_until([&] {
      auto size = w.inner_size();
      return gtk_test::shown_on_display(config.title) && size &&
             size->width == static_cast<std::uint32_t>(c.width) &&
             size->height == static_cast<std::uint32_t>(c.height) &&
             x_size(config.title) == std::make_pair(c.width, c.height) && inside_screen(outer_rect(w));
    }, 10s);
    f.drain();
    EXPECT_EQ(*w.inner_size(), (shell::PhysicalSize{static_cast<std::uint32_t>(c.width),
                                                   static_cast<std::uint32_t>(c.height)}));
    EXPECT_EQ(x_size(config.title), std::make_pair(c.width, c.height));
    auto r = outer_rect(w);
    EXPECT_TRUE(inside_screen(r)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    ASSERT_TRUE(w.destroy());
  }
}

// The pet as the plug-in opens it at launch: bottom-right of the work area,
// growing and shrinking about its bottom-right corner but never off the
// screen, and the corner it is left at saved in velm-pet.json.
TEST_P(WindowKinds, ThePetKeepsItsCornerAndSavesTheRightOne) {
  namespace pet = app_core::velm_pet;
  auto& f = fixture();
  ASSERT_TRUE(f.app().add_plugin(pet::velm_pet_plugin()));
  ASSERT_TRUE(f.gtk->start());
  ASSERT_TRUE(f.loop_until([&] { return f.app().window("velm-pet").has_value(); }, 30s));
  auto w = *f.app().window("velm-pet");
  auto settled_at = [&](Rect want) { EXPECT_TRUE(settles_at(f, w, want)) << outer_rect(w) << " for " << want; };
  // 16 px from the right and bottom edges of the work area.
  settled_at({kScreenWidth - 16 - 112, kScreenHeight - 16 - 148, 112, 148});

  ASSERT_TRUE(pet::pet_set_expanded(f.app(), true));
  settled_at({kScreenWidth - 16 - 300, kScreenHeight - 16 - 340, 300, 340});
  ASSERT_TRUE(pet::pet_set_expanded(f.app(), false));
  settled_at({kScreenWidth - 16 - 112, kScreenHeight - 16 - 148, 112, 148});

  // Expanded near the top-left corner, the pet is pushed back on screen.
  ASSERT_TRUE(w.set_position(100, 100));
  settled_at({100, 100, 112, 148});
  ASSERT_TRUE(pet::pet_set_expanded(f.app(), true));
  settled_at({0, 0, 300, 340});
  ASSERT_TRUE(pet::pet_set_expanded(f.app(), false));
  settled_at({188, 192, 112, 148});

  auto file = f.dir.path() / "config" / "velm-pet.json";
  nlohmann::json saved;
  auto expect_saved = [&](int x, int y) {
    f.loop_until([&] {
      std::ifstream in(file);
      saved = nlohmann::json::parse(in, nullptr, false);
      return saved.is_object() && saved["x"] == x && saved["y"] == y;
    }, 10s);
    EXPECT_EQ(saved["x"], x) << saved.dump();
    EXPECT_EQ(saved["y"], y) << saved.dump();
  };
  // Reset while expanded: the expanded pet goes to the collapsed default
  // place, its centre past the screen's corner. Collapsed, it is pulled back
  // into the work area, and that place is saved, not one no monitor shows.
  ASSERT_TRUE(pet::pet_set_expanded(f.app(), true));
  settled_at({0, 0, 300, 340});
  ASSERT_TRUE(pet::pet_reset_position(f.app()));
  settled_at({kScreenWidth - 16 - 112, kScreenHeight - 16 - 148, 300, 340});
  ASSERT_TRUE(pet::pet_set_expanded(f.app(), false));
  settled_at({kScreenWidth - 112, kScreenHeight - 148, 112, 148});
  expect_saved(kScreenWidth - 112, kScreenHeight - 148);

  // Moved by the user: the corner of the collapsed pet is what is saved.
  ASSERT_TRUE(w.set_position(100, 100));
  settled_at({100, 100, 112, 148});
  expect_saved(100, 100);
  EXPECT_EQ(saved["enabled"], true);
}

// A window-state file as JSON (discarded when it is not).
// Writes `text` to `file`, its folder made first.
void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

nlohmann::json read_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// The collapsed pet's place saved in velm-pet.json; nothing while the file
// holds none.
std::optional<std::pair<double, double>> saved_pet_place(const std::filesystem::path& file) {
  std::ifstream in(file);
  auto saved = nlohmann::json::parse(in, nullptr, false);
  if (!saved.is_object() || !saved["x"].is_number() || !saved["y"].is_number()) return std::nullopt;
  return std::make_pair(saved["x"].get<double>(), saved["y"].get<double>());
}

// The collapsed pet's place for the bottom-right corner of `r`.
std::pair<double, double> collapsed_place_of(const Rect& r) {
  return {r.x + r.width - app_core::velm_pet::kPetWindowWidth, r.y + r.height - app_core::velm_pet::kPetWindowHeight};
}

// The pet's window once `pet_set_expanded` has sized it around the corner of
// `from`, kept on this screen (its work area).
Rect pet_sized(const Rect& from, bool expanded) {
  const int width = expanded ? 300 : 112, height = expanded ? 340 : 148;
  return {std::clamp(from.x + from.width - width, 0, kScreenWidth - width),
          std::clamp(from.y + from.height - height, 0, kScreenHeight - height), width, height};
}

// Starts the pet as the plug-in opens it at launch and waits for its window.
std::optional<shell::Window> start_pet(GtkFixture& f) {
  if (!f.app().add_plugin(app_core::velm_pet::velm_pet_plugin()) || !f.gtk->start()) return std::nullopt;
  if (!f.loop_until([&] { return f.app().window("velm-pet").has_value(); }, 30s)) return std::nullopt;
  return f.app().window("velm-pet");
}

// Every place written to velm-pet.json while it lives, read as each write
// lands (the file is replaced by a rename, seen through inotify).
class PetFileWatch {
 public:
  explicit PetFileWatch(const std::filesystem::path& file) : file_(file) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
      throw std::runtime_error("inotify");
    thread_ = std::thread([this] { run(); });
  }
  ~PetFileWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::pair<double, double>> places() {
    std::lock_guard lock(mutex_);
    return places_;
  }

 private:
  void run() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      bool ours = false;
      for (ssize_t n = ::read(fd_, buffer, sizeof buffer); n > 0; n = ::read(fd_, buffer, sizeof buffer))
        for (char* at = buffer; at < buffer + n;) {
          auto* e = reinterpret_cast<inotify_event*>(at);
          if (e->len && file_.filename() == e->name) ours = true;
          at += sizeof(inotify_event) + e->len;
        }
      if (!ours) continue;
      if (auto place = saved_pet_place(file_)) {
        std::lock_guard lock(mutex_);
        if (places_.empty() || places_.back() != *place) places_.push_back(*place);
      }
    }
  }
  std::filesystem::path file_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<double, double>> places_;
  std::thread thread_;
};

// Twenty rounds of a move, expanding and collapsing, at places where
// expanding fits and where it is pushed back on screen: after each change
// has settled and everything it caused is dispatched, velm-pet.json holds
// the collapsed pet's place for the window's bottom-right corner, and no
// other place was ever written to it on the way (a crash at that moment
// would keep it).
TEST_P(WindowKinds, EveryChangeOfThePetSavesTheCollapsedPlace) {
  namespace pet = app_core::velm_pet;
  auto& f = fixture();
  auto started = start_pet(f);
  ASSERT_TRUE(started);
  auto w = *started;
  const auto file = f.dir.path() / "config" / "velm-pet.json";
  const Rect places[] = {{1472, 836, 112, 148}, {100, 100, 112, 148}, {700, 400, 112, 148}, {1300, 20, 112, 148}};
  ASSERT_TRUE(settles_at(f, w, places[0]));
  ASSERT_TRUE(f.loop_until([&] { return saved_pet_place(file) == collapsed_place_of(places[0]); }, 10s));
  std::map<std::string, int> wrong;
  std::vector<std::string> seen;
  std::set<std::pair<double, double>> chosen{collapsed_place_of(places[0])};
  PetFileWatch watch(file);
  auto check = [&](const std::string& change, const Rect& want) {
    const bool settled = settles_at(f, w, want);
    const auto expected = collapsed_place_of(want);
    chosen.insert(expected);
    f.loop_until([&] { return saved_pet_place(file) == expected; }, 5s);
    f.drain();
    const auto saved = saved_pet_place(file);
    if (settled && saved == expected) return;
    ++wrong[change];
    std::ostringstream what;
    what << change << ": window " << outer_rect(w) << " (wanted " << want << "), saved ";
    if (saved) what << saved->first << ", " << saved->second; else what << "nothing";
    what << ", expected " << expected.first << ", " << expected.second;
    seen.push_back(what.str());
  };
  for (int round = 0; round < 20; ++round) {
    const Rect& place = places[(round + 1) % std::size(places)];
    ASSERT_TRUE(w.set_position(place.x, place.y));
    check("move", place);
    ASSERT_TRUE(pet::pet_set_expanded(f.app(), true));
    const Rect expanded = pet_sized(place, true);
    check("expand", expanded);
    ASSERT_TRUE(pet::pet_set_expanded(f.app(), false));
    check("collapse", pet_sized(expanded, false));
  }
  for (const char* change : {"move", "expand", "collapse"}) EXPECT_EQ(wrong[change], 0) << change << " of 20 wrong";
  for (const auto& s : seen) ADD_FAILURE() << s;
  const auto written = watch.places();
  EXPECT_FALSE(written.empty());
  for (const auto& place : written)
    EXPECT_TRUE(chosen.contains(place)) << "velm-pet.json held " << place.first << ", " << place.second;
}

// The pet left collapsed or expanded when the application ends comes back
// collapsed with its bottom-right corner where it was left; the window
// state saved for it at the other size does not move it.
TEST_P(WindowKinds, ThePetOpensWithItsCornerWhereItWasLeft) {
  namespace pet = app_core::velm_pet;
  struct Case {
    const char* name;
    Rect place;     // where the collapsed pet is put
    bool expanded;  // expanded when the application ends
    Rect reopened;  // where the collapsed pet opens at the next start
  };
  const Case cases[] = {
      {"collapsed at its default place", {1472, 836, 112, 148}, false, {1472, 836, 112, 148}},
      {"expanded at its default place", {1472, 836, 112, 148}, true, {1472, 836, 112, 148}},
      {"expanded near the top-left, pushed on screen", {100, 100, 112, 148}, true, {188, 192, 112, 148}},
      {"collapsed after a move", {700, 400, 112, 148}, false, {700, 400, 112, 148}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("velmora-pet-restart");
    {
      GtkFixture first({}, {}, root.path());
      auto started = start_pet(first);
      ASSERT_TRUE(started);
      auto w = *started;
      ASSERT_TRUE(settles_at(first, w, {1472, 836, 112, 148})) << outer_rect(w);
      ASSERT_TRUE(w.set_position(c.place.x, c.place.y));
      ASSERT_TRUE(settles_at(first, w, c.place)) << outer_rect(w);
      if (c.expanded) {
        ASSERT_TRUE(pet::pet_set_expanded(first.app(), true));
        ASSERT_TRUE(settles_at(first, w, pet_sized(c.place, true))) << outer_rect(w);
      }
      ASSERT_TRUE(first.loop_until([&] { return saved_pet_place(root.path() / "config" / "velm-pet.json") ==
                                                collapsed_place_of(c.reopened); }, 10s));
      first.app().exit(0);
      ASSERT_TRUE(first.loop_until([&] { return first.gtk->exit_code().has_value(); }, 10s));
      first.drain();
    }
    auto state = read_state(root.path() / "config" / ".window-state.json");
    ASSERT_TRUE(state.is_object() && state["velm-pet"].is_object()) << state.dump();

    GtkFixture again({}, {}, root.path());
    auto started = start_pet(again);
    ASSERT_TRUE(started);
    EXPECT_TRUE(settles_at(again, *started, c.reopened)) << outer_rect(*started) << " for " << c.reopened;
  }
}

// ---- window state ----

// Opens "main" on a fixture page at `asked` (maximised when `maximized`) and
// waits until it is on the display: what each window-state round trip opens
// twice.
shell::Window open_state_window(GtkFixture& f, const Rect& asked, bool maximized = false) {
  auto config = gtk_test::page_window("menu.html", "state", asked.width, asked.height);
  config.x = asked.x;
  config.y = asked.y;
  config.maximized = maximized;
  EXPECT_TRUE(f.app().create_window("main", config));
  EXPECT_TRUE(f.loop_until([] { return gtk_test::shown_on_display("state"); }, 10s));
  return *f.app().window("main");
}

// Turns the loop until the window is in the state the next step needs:
// maximised and grown past `normal`, or not maximised and at `normal`. The
// limit only bounds a hang.
bool settles_in_state(GtkFixture& f, const shell::Window& w, bool maximized, const Rect& normal) {
  return f.loop_until([&] {
    if (w.is_maximized().value_or(!maximized) != maximized) return false;
    auto size = w.inner_size();
    if (!size) return false;
    if (maximized) return size->width > static_cast<std::uint32_t>(normal.width);
    auto at = w.outer_position();
    return at && *at == shell::PhysicalPosition{normal.x, normal.y} &&
           *size == shell::PhysicalSize{static_cast<std::uint32_t>(normal.width),
                                        static_cast<std::uint32_t>(normal.height)};
  }, 10s);
}

struct StateCase {
  const char* name;
  bool config_maximized;  // the configuration asks for a maximised window
  std::function<void(GtkFixture&, shell::Window&)> act;
  bool maximized;      // saved and restored
  Rect normal;         // saved and restored as the normal place and size
};

TEST_P(WindowKinds, WindowStateComesBackAsItWasLeft) {
  const Rect asked{100, 80, 700, 500};
  const Rect moved{300, 200, 800, 560};
  const std::vector<StateCase> cases = {
      {"left as opened", false, [](GtkFixture&, shell::Window&) {}, false, asked},
      {"moved and resized", false,
       [&](GtkFixture& f, shell::Window& w) {
         ASSERT_TRUE(w.set_position(moved.x, moved.y));
         ASSERT_TRUE(w.set_size(moved.width, moved.height));
         ASSERT_TRUE(settles_in_state(f, w, false, moved)) << outer_rect(w);
       },
       false, moved},
      {"maximised", false,
       [&](GtkFixture& f, shell::Window& w) {
         ASSERT_TRUE(w.maximize());
         ASSERT_TRUE(settles_in_state(f, w, true, asked)) << outer_rect(w);
       },
       true, asked},
      {"un-maximised after maximised", false,
       [&](GtkFixture& f, shell::Window& w) {
         ASSERT_TRUE(w.maximize());
         ASSERT_TRUE(settles_in_state(f, w, true, asked)) << outer_rect(w);
         ASSERT_TRUE(w.unmaximize());
         ASSERT_TRUE(settles_in_state(f, w, false, asked)) << outer_rect(w);
       },
       false, asked},
      {"un-maximised though the configuration maximises", true,
       [&](GtkFixture& f, shell::Window& w) {
         ASSERT_TRUE(w.unmaximize());
         ASSERT_TRUE(settles_in_state(f, w, false, asked)) << outer_rect(w);
       },
       false, asked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkFixture f;
    ASSERT_TRUE(f.gtk->start());
    auto open = [&] { return open_state_window(f, asked, c.config_maximized); };
    auto first = open();
    ASSERT_TRUE(settles_in_state(f, first, c.config_maximized, asked)) << outer_rect(first);
    c.act(f, first);
    ASSERT_TRUE(first.destroy());
    auto saved = read_state(f.dir.path() / "config" / ".window-state.json");
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["main"]["maximized"], c.maximized) << saved.dump();
    EXPECT_EQ(saved["main"]["x"], c.normal.x) << saved.dump();
    EXPECT_EQ(saved["main"]["y"], c.normal.y) << saved.dump();
    EXPECT_EQ(saved["main"]["width"], c.normal.width) << saved.dump();
    EXPECT_EQ(saved["main"]["height"], c.normal.height) << saved.dump();

    auto again = open();
    if (c.maximized) {
      // It covers the work area, and un-maximising gives the saved size back.
      EXPECT_TRUE(settles_in_state(f, again, true, c.normal)) << outer_rect(again);
      ASSERT_TRUE(again.unmaximize());
    } else {
      EXPECT_EQ(again.is_maximized(), false);
    }
    const shell::PhysicalSize normal{static_cast<std::uint32_t>(c.normal.width),
                                     static_cast<std::uint32_t>(c.normal.height)};
    f.loop_until([&] { return *again.inner_size() == normal; }, 10s);
    EXPECT_EQ(*again.inner_size(), normal);
    ASSERT_TRUE(again.destroy());
  }
}

// The window-state settings decide what is kept: a kind left out is neither
// written nor restored (the window opens as configured in that respect), and
// the state lives in the file the settings name.
TEST_P(WindowKinds, WindowStateKeepsOnlyTheKindsItsSettingsName) {
  const Rect asked{100, 80, 700, 500};
  const Rect moved{300, 200, 800, 560};
  struct Case {
    const char* name;
    unsigned kinds;
    const char* file;
    bool maximize;          // maximised before it closes
    Rect restored;          // where and how large it comes back (un-maximised)
    bool maximized_again;   // whether it comes back maximised
  };
  const unsigned all = shell::kAllWindowStateKinds;
  const Case cases[] = {
      {"every kind, another file", all, "windows.json", false, moved, false},
      {"size only", shell::kWindowStateSize, ".window-state.json", false, {asked.x, asked.y, moved.width, moved.height},
       false},
      {"position only", shell::kWindowStatePosition, ".window-state.json", false,
       {moved.x, moved.y, asked.width, asked.height}, false},
      {"maximised left out", all & ~shell::kWindowStateMaximized, ".window-state.json", true, moved, false},
      {"maximised kept", all, ".window-state.json", true, moved, true},
  };
  const std::pair<unsigned, const char*> fields[] = {
      {shell::kWindowStatePosition, "x"},         {shell::kWindowStatePosition, "y"},
      {shell::kWindowStateSize, "width"},         {shell::kWindowStateSize, "height"},
      {shell::kWindowStateMaximized, "maximized"}, {shell::kWindowStateVisible, "visible"},
      {shell::kWindowStateDecorations, "decorated"}, {shell::kWindowStateFullscreen, "fullscreen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::AppConfig app_config;
    app_config.window_state = {c.kinds, c.file};
    GtkFixture f({}, app_config);
    ASSERT_TRUE(f.gtk->start());
    auto open = [&] { return open_state_window(f, asked); };
    auto first = open();
    ASSERT_TRUE(settles_in_state(f, first, false, asked)) << outer_rect(first);
    ASSERT_TRUE(first.set_position(moved.x, moved.y));
    ASSERT_TRUE(first.set_size(moved.width, moved.height));
    ASSERT_TRUE(settles_in_state(f, first, false, moved)) << outer_rect(first);
    if (c.maximize) {
      ASSERT_TRUE(first.maximize());
      ASSERT_TRUE(settles_in_state(f, first, true, moved)) << outer_rect(first);
    }
    ASSERT_TRUE(first.destroy());
    EXPECT_EQ(std::string(c.file) != ".window-state.json",
              !std::filesystem::exists(f.dir.path() / "config" / ".window-state.json"));
    auto saved = read_state(f.dir.path() / "config" / c.file);
    ASSERT_TRUE(saved.is_object() && saved["main"].is_object()) << saved.dump();
    for (const auto& [kind, field] : fields)
      EXPECT_EQ(saved["main"].contains(field), (c.kinds & kind) != 0) << field << " in " << saved.dump();

    auto again = open();
    f.loop_until([&] { return again.is_maximized().value_or(!c.maximized_again) == c.maximized_again; }, 10s);
    EXPECT_EQ(again.is_maximized().value_or(!c.maximized_again), c.maximized_again);
    if (c.maximized_again) {
      ASSERT_TRUE(again.unmaximize());
    }
    const shell::PhysicalSize size{static_cast<std::uint32_t>(c.restored.width),
                                   static_cast<std::uint32_t>(c.restored.height)};
    f.loop_until([&] { return *again.inner_size() == size; }, 10s);
    EXPECT_EQ(*again.inner_size(), size);
    if (GetParam() == Wm::Bare) {
      // Without a window manager no frame moves the window: its place is exact.
      EXPECT_EQ(*again.outer_position(), (shell::PhysicalPosition{c.restored.x, c.restored.y}));
    }
    ASSERT_TRUE(again.destroy());
  }
}

using gtk_test::find_menubar;
using gtk_test::toplevel_titled;

// Chooses Window ▸ Zoom in the menu bar of the window titled `title`.
bool choose_zoom(const std::string& title) {
  GtkWidget* window = toplevel_titled(title);
  GtkWidget* bar = window ? find_menubar(window) : nullptr;
  if (!bar) return false;
  GList* top = gtk_container_get_children(GTK_CONTAINER(bar));
  GtkWidget* sub = top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data)) : nullptr;
  g_list_free(top);
  if (!sub) return false;
  GList* entries = gtk_container_get_children(GTK_CONTAINER(sub));
  GtkWidget* zoom = entries ? GTK_WIDGET(entries->data) : nullptr;
  g_list_free(entries);
  if (!zoom) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(zoom));
  return true;
}

// The X window of the toplevel titled `title` (0 when it is not realised).
::Window x_window(const std::string& title) {
  GtkWidget* window = toplevel_titled(title);
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

// What a user does through the window manager (or, with none, to X
// directly): moving and sizing the window, or asking the window manager to
// maximise it (its title bar's double click).
void user_moves(const std::string& title, const Rect& to) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XMoveResizeWindow(x, x_window(title), to.x, to.y, to.width, to.height);
  XFlush(x);
}
void window_manager_maximises(const std::string& title) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = x_window(title);
  e.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;  // from an application
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x);
}

// The main window opens maximised with no saved state; Zoom un-maximises it,
// the user moves and sizes it, and it is maximised again by Zoom or by the
// window manager (`while_maximising` runs between that request and the
// maximised state). The place the user gave it is the normal place saved,
// and Zoom after the next start takes the window back there.
void maximise_move_restart_unmaximise(bool by_window_manager, const std::function<void()>& start_window_manager,
                                      const std::function<void(GtkFixture&)>& while_maximising) {
  const Rect asked{100, 80, 700, 500};
  const Rect moved{200, 150, 900, 600};
  GtkFixture f;
  ASSERT_TRUE(f.app().set_menu(
      shell::Menu{{shell::MenuItem::submenu("Window", {shell::MenuItem::item("predefined:maximize", "Zoom")})}}));
  ASSERT_TRUE(f.gtk->start());
  start_window_manager();
  auto first = open_state_window(f, asked, true);
  ASSERT_TRUE(settles_in_state(f, first, true, asked)) << outer_rect(first);
  ASSERT_TRUE(choose_zoom("state"));
  ASSERT_TRUE(settles_in_state(f, first, false, asked)) << outer_rect(first);
  user_moves("state", moved);
  ASSERT_TRUE(settles_in_state(f, first, false, moved)) << outer_rect(first);
  if (by_window_manager)
    window_manager_maximises("state");
  else
    ASSERT_TRUE(choose_zoom("state"));
  while_maximising(f);
  ASSERT_TRUE(settles_in_state(f, first, true, moved)) << outer_rect(first);
  f.drain();
  ASSERT_TRUE(first.destroy());
  auto saved = read_state(f.dir.path() / "config" / ".window-state.json");
  ASSERT_TRUE(saved.is_object() && saved["main"].is_object()) << saved.dump();
  EXPECT_EQ(saved["main"]["maximized"], true) << saved.dump();
  EXPECT_EQ(saved["main"]["x"], moved.x) << saved.dump();
  EXPECT_EQ(saved["main"]["y"], moved.y) << saved.dump();
  EXPECT_EQ(saved["main"]["width"], moved.width) << saved.dump();
  EXPECT_EQ(saved["main"]["height"], moved.height) << saved.dump();

  auto again = open_state_window(f, asked, true);
  ASSERT_TRUE(settles_in_state(f, again, true, moved)) << outer_rect(again);
  ASSERT_TRUE(choose_zoom("state"));
  EXPECT_TRUE(settles_in_state(f, again, false, moved)) << outer_rect(again);
  ASSERT_TRUE(again.destroy());
}

// With no window manager Zoom maximises and un-maximises by the shell's own
// means.
TEST_P(WindowKinds, ZoomTakesAMaximisedWindowBackToItsLastNormalPlace) {
  for (const bool by_window_manager : {false, true}) {
    if (by_window_manager && GetParam() == Wm::Bare) continue;
    SCOPED_TRACE(by_window_manager ? "maximised again by the window manager" : "maximised again by Zoom");
    maximise_move_restart_unmaximise(by_window_manager, [] {}, [](GtkFixture&) {});
  }
}

// A window manager the test plays, on its own connection and thread: it maps
// and configures windows as they ask, announces that it maximises, and
// carries out a request to maximise in two steps in the order the test
// chooses (the maximised state first or the maximised geometry first),
// holding between them until the test lets it go on. Real window managers
// differ in that order, and openbox itself does not keep to one. A request
// to un-maximise gives the window back the geometry it had before.
class ScriptedWindowManager {
 public:
  // The maximised state first or the geometry first; or the geometry in two
  // steps, the size first (at the old place) or the place first (at the old
  // size), then the rest with the state. A restore takes the state and the
  // geometry in the same order.
  enum class Order { StateFirst, GeometryFirst, ResizeThenMove, MoveThenResize };

  // What it does of frames: nothing; says, as openbox does for a window
  // without decorations, that it put none around each window it maps
  // (_NET_FRAME_EXTENTS of 0); or puts each in a frame it builds in steps,
  // as openbox does: the window first inside a new frame of 1 x 1 at (0, 0),
  // configured there, then, once the test lets it go on, the frame where
  // the window asked to be, and both mapped.
  enum class Frames { Unsaid, SaidNone, BuiltInSteps };

  explicit ScriptedWindowManager(Order order, Frames frames = Frames::Unsaid) : order_(order), frames_(frames) {
    x_ = XOpenDisplay(nullptr);
    if (!x_) {
      error_ = "cannot open the display";
      return;
    }
    if (pipe(wake_) != 0) {
      error_ = std::string("no pipe: ") + std::strerror(errno);
      return;
    }
    const ::Window root = DefaultRootWindow(x_);
    static bool refused;
    refused = false;
    XSync(x_, False);
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
      refused = true;
      return 0;
    });
    XSelectInput(x_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(x_, False);
    XSetErrorHandler(previous);
    if (refused) {
      error_ = "another window manager runs on the display";
      return;
    }
    check_ = XCreateSimpleWindow(x_, root, -100, -100, 1, 1, 0, 0, 0);
    const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
    XChangeProperty(x_, check_, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check_), 1);
    XChangeProperty(x_, root, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check_), 1);
    Atom supported[] = {atom("_NET_WM_STATE"), atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                        atom("_NET_WM_STATE_MAXIMIZED_HORZ"), atom("_NET_FRAME_EXTENTS")};
    XChangeProperty(x_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), frames == Frames::SaidNone ? 4 : 3);
    XSync(x_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedWindowManager() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      [[maybe_unused]] auto n = write(wake_[1], "x", 1);
      thread_.join();
    }
    if (x_) {
      if (check_) {
        XDeleteProperty(x_, DefaultRootWindow(x_), atom("_NET_SUPPORTING_WM_CHECK"));
        XDeleteProperty(x_, DefaultRootWindow(x_), atom("_NET_SUPPORTED"));
        XDestroyWindow(x_, check_);
      }
      XCloseDisplay(x_);
    }
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }
  const std::string& error() const { return error_; }

  // Whether a maximise is half done: its first step is on the display.
  bool halfway() {
    std::lock_guard lock(mutex_);
    return halfway_;
  }
  // Lets the half-done maximise take its second step.
  void go_on() {
    {
      std::lock_guard lock(mutex_);
      go_ = true;
    }
    changed_.notify_all();
  }

 private:
  Atom atom(const char* name) { return XInternAtom(x_, name, False); }

  void run() {
    while (true) {
      while (XPending(x_)) {
        XEvent e;
        XNextEvent(x_, &e);
        handle(e);
      }
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd ready[] = {{ConnectionNumber(x_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(ready, 2, -1);
    }
  }

  void handle(const XEvent& e) {
    if (e.type == MapRequest) {
      const ::Window w = e.xmaprequest.window;
      if (frames_ == Frames::BuiltInSteps) {
        frame_in_steps(w);
        return;
      }
      if (has_maximised_state(w)) move_to_work_area(w);
      if (frames_ == Frames::SaidNone) {
        long none[4] = {0, 0, 0, 0};
        XChangeProperty(x_, w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(none), 4);
      }
      XMapWindow(x_, w);
    } else if (e.type == ConfigureRequest) {
      const auto& r = e.xconfigurerequest;
      XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
      if (auto framed = frame_of_.find(r.window); framed != frame_of_.end()) {
        // The frame takes the place; the window stays at its corner.
        XConfigureWindow(x_, framed->second, static_cast<unsigned>(r.value_mask & (CWX | CWY | CWWidth | CWHeight)), &c);
        c.x = c.y = 0;
      }
      XConfigureWindow(x_, r.window, static_cast<unsigned>(r.value_mask), &c);
    } else if (e.type == ClientMessage && e.xclient.message_type == atom("_NET_WM_STATE") &&
               static_cast<Atom>(e.xclient.data.l[1]) == atom("_NET_WM_STATE_MAXIMIZED_VERT")) {
      const ::Window w = e.xclient.window;
      if (e.xclient.data.l[0] == 1)
        maximise(w);
      else if (e.xclient.data.l[0] == 0)
        unmaximise(w);
    }
    XSync(x_, False);
  }

  bool has_maximised_state(::Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(x_, w, atom("_NET_WM_STATE"), 0, 32, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      for (unsigned long i = 0; i < count; ++i)
        if (reinterpret_cast<Atom*>(data)[i] == atom("_NET_WM_STATE_MAXIMIZED_VERT")) found = true;
      XFree(data);
    }
    return found;
  }

  void move_to_work_area(::Window w) {
    remember_geometry(w);
    XMoveResizeWindow(x_, w, 0, 0, kScreenWidth, kScreenHeight);
  }

  void set_maximised_state(::Window w, bool maximised) {
    Atom state[] = {atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ")};
    XChangeProperty(x_, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(state), maximised ? 2 : 0);
  }

  void remember_geometry(::Window w) {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(x_, w, &root, &x, &y, &width, &height, &border, &depth))
      before_[w] = {x, y, static_cast<int>(width), static_cast<int>(height)};
  }

  void maximise(::Window w) {
    const bool state_first = order_ == Order::StateFirst;
    if (order_ == Order::ResizeThenMove || order_ == Order::MoveThenResize) {
      remember_geometry(w);
      if (order_ == Order::ResizeThenMove)
        XResizeWindow(x_, w, kScreenWidth, kScreenHeight);
      else
        XMoveWindow(x_, w, 0, 0);
    } else if (state_first) {
      set_maximised_state(w, true);
    } else {
      move_to_work_area(w);
    }
    XSync(x_, False);
    hold_halfway();
    if (order_ == Order::ResizeThenMove) {
      XMoveWindow(x_, w, 0, 0);
      set_maximised_state(w, true);
    } else if (order_ == Order::MoveThenResize) {
      XResizeWindow(x_, w, kScreenWidth, kScreenHeight);
      set_maximised_state(w, true);
    } else if (state_first) {
      move_to_work_area(w);
    } else {
      set_maximised_state(w, true);
    }
  }

  void frame_in_steps(::Window w) {
    XWindowAttributes asked{};
    XGetWindowAttributes(x_, w, &asked);
    const ::Window frame = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    frame_of_[w] = frame;
    XAddToSaveSet(x_, w);
    XReparentWindow(x_, w, frame, 1, 1);
    XMoveWindow(x_, w, 0, 0);
    XSync(x_, False);
    hold_halfway();
    XMoveResizeWindow(x_, frame, asked.x, asked.y, static_cast<unsigned>(asked.width), static_cast<unsigned>(asked.height));
    XMapWindow(x_, w);
    XMapWindow(x_, frame);
  }

  // Holds until the test lets the step in progress go on.
  void hold_halfway() {
    std::unique_lock lock(mutex_);
    halfway_ = true;
    // The limit only bounds a test that never lets it go on.
    changed_.wait_for(lock, 60s, [&] { return go_ || stop_; });
    halfway_ = go_ = false;
  }

  void unmaximise(::Window w) {
    const bool state_first = order_ == Order::StateFirst;
    if (state_first) set_maximised_state(w, false);
    if (auto it = before_.find(w); it != before_.end())
      XMoveResizeWindow(x_, w, it->second.x, it->second.y, static_cast<unsigned>(it->second.width),
                        static_cast<unsigned>(it->second.height));
    if (!state_first) set_maximised_state(w, false);
  }

  Order order_;
  Frames frames_;
  std::map<::Window, ::Window> frame_of_;  // each framed window's frame
  Display* x_ = nullptr;
  int wake_[2] = {-1, -1};
  ::Window check_ = 0;
  std::map<::Window, Rect> before_;  // the geometry each maximised window had before
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool halfway_ = false, go_ = false, stop_ = false;
  std::string error_;
};

// What the shell's own handlers have been given of the window titled
// `title`: this test's handlers run after them.
struct Delivered {
  bool maximised = false;
  int width = 0;  // of the last configure event
  GtkWidget* window = nullptr;
  gulong state_handler = 0, configure_handler = 0;

  explicit Delivered(const std::string& title) : window(gtk_test::toplevel_titled(title)) {
    if (!window) return;
    state_handler = g_signal_connect(window, "window-state-event",
                                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer self) -> gboolean {
                                       static_cast<Delivered*>(self)->maximised =
                                           ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                                       return FALSE;
                                     }),
                                     this);
    configure_handler = g_signal_connect(window, "configure-event",
                                         G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* ev, gpointer self) -> gboolean {
                                           static_cast<Delivered*>(self)->width = ev->width;
                                           return FALSE;
                                         }),
                                         this);
  }
  ~Delivered() {
    if (!window) return;
    g_signal_handler_disconnect(window, state_handler);
    g_signal_handler_disconnect(window, configure_handler);
  }
};

// Whichever step of maximising the window manager takes first, the shell has
// handled it before the second comes, and the normal place saved and given
// back is the one the user left.
TEST(MaximisingOrder, EitherStepFirstKeepsTheLastNormalPlace) {
  using Order = ScriptedWindowManager::Order;
  for (const Order order : {Order::StateFirst, Order::GeometryFirst})
    for (const bool by_window_manager : {false, true}) {
      SCOPED_TRACE(std::string(order == Order::StateFirst ? "the maximised state first" : "the geometry first") +
                   (by_window_manager ? ", maximised by the window manager" : ", maximised by Zoom"));
      std::optional<ScriptedWindowManager> wm;
      auto start = [&] {
        wm.emplace(order);
        ASSERT_EQ(wm->error(), "");
      };
      maximise_move_restart_unmaximise(by_window_manager, start, [&](GtkFixture& f) {
        Delivered seen("state");
        ASSERT_TRUE(f.loop_until([&] { return wm->halfway(); }, 30s));
        if (order == Order::StateFirst)
          ASSERT_TRUE(f.loop_until([&] { return seen.maximised; }, 30s));
        else
          ASSERT_TRUE(f.loop_until([&] { return seen.width == kScreenWidth; }, 30s));
        wm->go_on();
      });
    }
}

// ---- the windows the application places ----

// The state GDK holds for the toplevel titled `title` (0 when there is none).
GdkWindowState gdk_state(const std::string& title) {
  GtkWidget* window = gtk_test::toplevel_titled(title);
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// The pet, the recording strip, the quick-input window and a capsule open
// as their configuration asks, whatever the window state saved for their
// label: maximised or full screen there (a user's maximise through the
// window menu, say) is not given back. Only the saved place comes back (the
// user's, where they left the window), and not to the pet, whose own file
// keeps its place.
// The windows the application places, as their commands configure them on
// this screen: where each opens and whether it takes the focus.
struct PlacedKind {
  const char* label;
  shell::WindowConfig config;
  Rect asked;
  bool takes_focus;
};

std::vector<PlacedKind> placed_kinds() {
  namespace rec = app_core::recording;
  rec::CapsuleWindowConfig capsule;
  capsule.capsule_id = "c1";
  capsule.app_name = "Notes";
  const auto place = rec::place_capsule(capsule, kScreenWidth, kScreenHeight);
  return {
      {"velm-pet", app_core::velm_pet::pet_window_config({1472, 836}), {1472, 836, 112, 148}, false},
      {"recording-waveform",
       rec::recording_window_config("waveform.html", rec::recording_window_position(screen_monitor())),
       {610, 780, 380, 140}, false},
      {"floating-input", rec::floating_input_window_config("input.html", rec::floating_input_position(screen_monitor())),
       {480, 500, 640, 400}, true},
      {"capsule-c1", rec::capsule_window_config(capsule, place),
       {static_cast<int>(place.left), static_cast<int>(place.top), static_cast<int>(place.width),
        static_cast<int>(place.height)},
       false},
  };
}

TEST_P(WindowKinds, WindowsTheApplicationPlacesGetOnlyTheirSavedPlaceBack) {
  const char* saved_states[] = {R"("maximized": true, "fullscreen": false)", R"("maximized": false, "fullscreen": true)"};
  for (const auto& kind : placed_kinds())
    for (const char* saved : saved_states) {
      SCOPED_TRACE(std::string(kind.label) + " saved with " + saved);
      test_support::TempDir root("velmora-placed-state");
      write_file(root.path() / "config" / ".window-state.json",
                 std::string(R"({")") + kind.label + R"(": {"x": 0, "y": 0, "width": 1600, "height": 1000, )" + saved +
                     R"(, "visible": true, "decorated": true}})");
      GtkFixture f({}, {}, root.path());
      ASSERT_TRUE(f.gtk->start());
      auto config = kind.config;
      config.title = std::string("placed ") + kind.label;
      ASSERT_TRUE(f.app().create_window(kind.label, config));
      auto w = *f.app().window(kind.label);
      ASSERT_TRUE(f.loop_until([&] { return gtk_test::shown_on_display(config.title); }, 10s));
      const bool keeps_its_place = kind.config.place_kept_by_application;
      const Rect want = keeps_its_place ? kind.asked : Rect{0, 0, kind.asked.width, kind.asked.height};
      EXPECT_TRUE(settles_at(f, w, want)) << outer_rect(w);
      f.drain();
      EXPECT_EQ(outer_rect(w), want);
      EXPECT_EQ(gdk_state(config.title) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN), 0);
      EXPECT_EQ(w.is_maximized(), false);
      EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(gtk_test::toplevel_titled(config.title))));
      ASSERT_TRUE(w.destroy());
    }
}

// The X window behind the toplevel titled `title` (0 when there is none).
::Window xid_of(const std::string& title) {
  GtkWidget* window = gtk_test::toplevel_titled(title);
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

// Whether X window `w`'s _NET_WM_STATE holds `state` (the test's display
// unless `x` is given).
bool net_state_has(::Window w, const char* state = "_NET_WM_STATE_MAXIMIZED_VERT", Display* x = nullptr) {
  return gtk_test::x_state_has(x ? x : gdk_x11_display_get_xdisplay(gdk_display_get_default()), w, state);
}

bool x_maximised(::Window w) { return net_state_has(w); }

// A maximised window hidden (into the tray, say) keeps its maximised state,
// though a window manager forgets it once the window is withdrawn: it comes
// back maximised when shown, and the window state records it maximised.
TEST_P(WindowKinds, AMaximisedWindowHiddenStaysMaximisedShownAgainAndRecorded) {
  const Rect asked{100, 80, 700, 500};
  GtkFixture f;
  ASSERT_TRUE(f.gtk->start());
  auto w = open_state_window(f, asked);
  ASSERT_TRUE(settles_in_state(f, w, false, asked)) << outer_rect(w);
  ASSERT_TRUE(w.maximize());
  ASSERT_TRUE(settles_in_state(f, w, true, asked)) << outer_rect(w);
  const ::Window xid = xid_of("state");
  auto hide_and_wait = [&] {
    ASSERT_TRUE(w.hide());
    // Withdrawn, and the window manager has dropped its state.
    ASSERT_TRUE(f.loop_until([&] { return !gtk_test::shown_on_display("state") && !x_maximised(xid); }, 10s));
    f.drain();
  };
  hide_and_wait();
  EXPECT_EQ(w.is_maximized(), true);
  ASSERT_TRUE(w.show());
  EXPECT_TRUE(settles_in_state(f, w, true, asked)) << outer_rect(w);
  if (GetParam() == Wm::Openbox) {
    EXPECT_TRUE(f.loop_until([&] { return x_maximised(xid); }, 10s)) << "the window manager maximises it again";
  }
  hide_and_wait();
  ASSERT_TRUE(w.destroy());
  auto saved = read_state(f.dir.path() / "config" / ".window-state.json");
  EXPECT_EQ(saved["main"]["maximized"], true) << saved.dump();
  EXPECT_EQ(saved["main"]["visible"], false) << saved.dump();
  EXPECT_EQ(saved["main"]["width"], asked.width) << saved.dump();
}

// The quick-input window takes the keyboard focus when it opens, away from
// the window the user was in, with and without a window manager; the pet,
// the recording strip and a capsule, which do not take it, leave it there.
TEST_P(WindowKinds, TheQuickInputWindowTakesTheFocusWhenItOpens) {
  GtkFixture f;
  ASSERT_TRUE(f.gtk->start());
  auto main = open_state_window(f, {100, 80, 700, 500});
  for (const auto& c : placed_kinds()) {
    SCOPED_TRACE(c.label);
    // The user is in the main window.
    ASSERT_TRUE(main.focus());
    ASSERT_TRUE(f.loop_until([&] { return main.is_focused().value_or(false); }, 10s));
    auto config = c.config;
    config.title = std::string("focus ") + c.label;
    ASSERT_TRUE(f.app().create_window(c.label, config));
    auto w = *f.app().window(c.label);
    ASSERT_TRUE(f.loop_until([&] { return gtk_test::shown_on_display(config.title); }, 10s));
    if (c.takes_focus) {
      EXPECT_TRUE(f.loop_until([&] { return w.is_focused().value_or(false); }, 10s));
      EXPECT_FALSE(main.is_focused().value_or(true));
    } else {
      // What a focus change would bring has come through the loop.
      f.drain();
      EXPECT_FALSE(w.is_focused().value_or(true));
      EXPECT_TRUE(main.is_focused().value_or(false));
    }
    ASSERT_TRUE(w.destroy());
  }
}

// ---- closing the last window ----

// A StatusNotifier watcher on the private session bus while it lives,
// speaking the watcher's interface on its own thread: it takes items'
// registrations and says whether a host (a panel that draws the icons) is
// registered with it, as the desktop's watcher does. `set_host` plays a host
// that comes or leaves.
class TrayHost {
 public:
  // `address`: the bus to serve on (default: the session bus of the test's
  // environment).
  explicit TrayHost(bool host = true, std::string address = {}) : host_(host), address_(std::move(address)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    started.wait();
  }
  ~TrayHost() {
    if (loop_) {
      g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                            loop_);
    }
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  // A host registers with the watcher (true) or leaves it (false).
  void set_host(bool host) {
    struct Change {
      TrayHost* self;
      bool host;
    };
    auto* change = new Change{this, host};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* c = static_cast<Change*>(data);
          c->self->host_ = c->host;
          g_dbus_connection_emit_signal(c->self->bus_, nullptr, kPath, kName,
                                        c->host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                        nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        change, [](gpointer data) { delete static_cast<Change*>(data); });
  }

 private:
  static constexpr const char* kName = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kPath = "/StatusNotifierWatcher";

  void serve(std::promise<void>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    const bool started = start();
    if (started) loop_ = loop;
    ready.set_value();
    if (started) g_main_loop_run(loop);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop);
    g_main_context_unref(context_);
  }

  bool start() {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "<signal name='StatusNotifierHostUnregistered'/>"
        "</interface></node>";
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(xml, &error);
    bus_ = info_ ? g_dbus_connection_new_for_address_sync(
                       address_.empty() ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : address_.c_str(),
                       static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                       nullptr, nullptr, &error)
                 : nullptr;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* call, gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer self) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(static_cast<TrayHost*>(self)->host_);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    if (bus_ && !g_dbus_connection_register_object(bus_, kPath, info_->interfaces[0], &vtable, this, nullptr, &error))
      bus_ = nullptr;
    GVariant* reply = bus_ ? g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "RequestName",
                                                         g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                                                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                           : nullptr;
    if (!reply) {
      error_ = error ? error->message : "the watcher's name was not taken";
      if (error) g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  std::atomic<bool> host_;
  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::string error_;
};

// An old-style system tray on the display while it lives: the owner of the
// tray selection.
class XembedTray {
 public:
  XembedTray() {
    x_ = XOpenDisplay(nullptr);
    if (!x_) return;
    owner_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_, XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False), owner_, CurrentTime);
    XSync(x_, False);
  }
  ~XembedTray() {
    if (!x_) return;
    XDestroyWindow(x_, owner_);
    XCloseDisplay(x_);
  }

 private:
  Display* x_ = nullptr;
  ::Window owner_ = 0;
};

TEST_P(WindowKinds, ClosingTheLastWindowNeverStrandsTheApplication) {
  enum class Tray { StatusNotifier, WatcherWithoutHost, Xembed, Absent };
  for (Tray tray : {Tray::StatusNotifier, Tray::WatcherWithoutHost, Tray::Xembed, Tray::Absent}) {
    const bool with_host = tray == Tray::StatusNotifier || tray == Tray::Xembed;
    SCOPED_TRACE(tray == Tray::StatusNotifier       ? "a StatusNotifier tray"
                 : tray == Tray::WatcherWithoutHost ? "a StatusNotifier watcher that no panel hosts"
                 : tray == Tray::Xembed             ? "an old-style system tray"
                                                    : "no tray on this desktop");
    std::optional<TrayHost> host;
    std::optional<XembedTray> xembed;
    if (tray == Tray::StatusNotifier || tray == Tray::WatcherWithoutHost) {
      host.emplace(tray == Tray::StatusNotifier);
      ASSERT_EQ(host->error(), "");
    }
    if (tray == Tray::Xembed) xembed.emplace();
    GtkFixture f;
    Commands commands;
    commands.install(f.app());
    ASSERT_TRUE(f.app().create_tray(shell::TrayConfig{}));
    ASSERT_TRUE(f.app().create_window("main", gtk_test::page_window("menu.html", "closing", 600, 400)));
    ASSERT_TRUE(f.gtk->start([](const shell::App& app, const shell::RunEvent& e) {
      if (e.kind == shell::RunEvent::Kind::Window && e.window.kind == shell::WindowEvent::Kind::CloseRequested)
        app_core::on_content_window_close_requested(app, e.label, e.window.close);
    }));
    // The desktop's tray comes and goes through the bus: wait for its word.
    ASSERT_TRUE(f.loop_until([&] { return f.app().tray_shown() == with_host; }, 10s));
    auto w = *f.app().window("main");
    ASSERT_TRUE(f.loop_until([&] { return gtk_test::shown_on_display("closing"); }, 10s));
    f.app().deliver_close_request("main");
    f.drain();  // whatever the close request started has run
    ASSERT_TRUE(f.app().window("main").has_value()) << "the application's last window is kept";
    if (with_host) {
      EXPECT_TRUE(f.loop_until([&] { return !w.is_visible().value_or(true); }, 10s)) << "hidden into the tray";
    } else {
      // Minimised where a window manager keeps minimised windows within
      // reach; with none the window simply stays on screen.
      EXPECT_TRUE(*w.is_visible());
      if (GetParam() == Wm::Openbox) {
        EXPECT_TRUE(f.loop_until([&] { return w.is_minimized().value_or(false); }, 10s));
      } else {
        EXPECT_FALSE(*w.is_minimized());
      }
    }
    ASSERT_TRUE(w.destroy());
  }
}

// ---- the pet's place across runs, resets and resizes ----

// The place velm-pet.json keeps is where the pet opens, whatever the window
// state saved at an earlier clean exit says: the window state is written
// only when a window closes, so after a crash it holds an older place.
TEST_P(WindowKinds, ThePetOpensAtThePlaceItsFileKeepsNotTheWindowStates) {
  struct Case {
    const char* name;
    const char* pet_file;
    Rect reopened;
  };
  const Case cases[] = {
      {"a place of its own", R"({"enabled": true, "x": 630.0, "y": 327.0})", {630, 327, 112, 148}},
      {"reset (no place)", R"({"enabled": true, "x": null, "y": null})", {1472, 836, 112, 148}},
      {"a place on no monitor", R"({"enabled": true, "x": 5000.0, "y": 4000.0})", {1472, 836, 112, 148}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("velmora-pet-place");
    write_file(root.path() / "config" / "velm-pet.json", c.pet_file);
    write_file(root.path() / "config" / ".window-state.json",
               R"({"velm-pet": {"x": 500, "y": 500, "width": 112, "height": 148, "maximized": false,)"
               R"( "visible": true, "decorated": false, "fullscreen": false}})");
    GtkFixture f({}, {}, root.path());
    auto started = start_pet(f);
    ASSERT_TRUE(started);
    EXPECT_TRUE(settles_at(f, *started, c.reopened)) << outer_rect(*started) << " for " << c.reopened;
    const auto file = root.path() / "config" / "velm-pet.json";
    const auto expected = collapsed_place_of(c.reopened);
    f.loop_until([&] { return saved_pet_place(file) == expected; }, 10s);
    f.drain();
    EXPECT_EQ(saved_pet_place(file), expected);
    EXPECT_EQ(outer_rect(*started), c.reopened);
  }
}

// `pet_reset_position` with the pet switched off takes effect when the
// window is next created: it opens at the default corner, not where it was.
TEST_P(WindowKinds, AResetWithThePetOffPutsItAtTheDefaultPlaceWhenItComesBack) {
  namespace pet = app_core::velm_pet;
  auto& f = fixture();
  auto started = start_pet(f);
  ASSERT_TRUE(started);
  const Rect fallback{1472, 836, 112, 148};
  ASSERT_TRUE(settles_at(f, *started, fallback));
  ASSERT_TRUE(started->set_position(500, 500));
  ASSERT_TRUE(settles_at(f, *started, {500, 500, 112, 148}));
  const auto file = f.dir.path() / "config" / "velm-pet.json";
  ASSERT_TRUE(f.loop_until([&] { return saved_pet_place(file) == std::make_pair(500.0, 500.0); }, 10s));
  // The switch runs off the main thread, as the command does; the loop turns
  // meanwhile.
  auto run = [&](const std::function<runtime::Result<void>()>& step) {
    auto done = std::async(std::launch::async, step);
    f.loop_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
    return done.get();
  };
  ASSERT_TRUE(run([&] { return pet::pet_set_enabled(f.app(), false); }));
  ASSERT_TRUE(f.loop_until([&] { return !f.app().window("velm-pet").has_value(); }, 10s));
  ASSERT_TRUE(pet::pet_reset_position(f.app()));
  EXPECT_EQ(saved_pet_place(file), std::nullopt);
  ASSERT_TRUE(run([&] { return pet::pet_set_enabled(f.app(), true); }));
  ASSERT_TRUE(f.loop_until([&] { return f.app().window("velm-pet").has_value(); }, 10s));
  auto again = *f.app().window("velm-pet");
  EXPECT_TRUE(settles_at(f, again, fallback)) << outer_rect(again);
  f.loop_until([&] { return saved_pet_place(file) == collapsed_place_of(fallback); }, 10s);
  f.drain();
  EXPECT_EQ(saved_pet_place(file), collapsed_place_of(fallback));
  EXPECT_EQ(outer_rect(again), fallback);
}

// ---- the real program ----

// Waits (turning nothing: the program is another process) for `done`; the
// limit only bounds a hang.
bool eventually(const std::function<bool()>& done) { return test_support::eventually(done, 60s); }

// The real program ended by SIGKILL or SIGTERM after the pet was moved: the
// next start shows the pet where it was left and velm-pet.json keeps that
// place, though the window state of an earlier clean exit holds another.
TEST_P(WindowKinds, TheRealProgramEndedAnyWayReopensThePetWhereItWasLeft) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const Rect fallback{1472, 836, 112, 148}, left{630, 327, 112, 148};
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    test_support::TempDir root("velmora-real-pet");
    ::Window pet = 0;
    auto pet_at = [&](const Velmora& run, const Rect& want) {
      return eventually([&] {
        pet = find_titled(x, DefaultRootWindow(x), "Velm", run.pid());
        return pet && x_rect(x, pet) == want;
      });
    };
    {
      Velmora first(root.path());
      ASSERT_TRUE(pet_at(first, fallback)) << first.log_text();
      ASSERT_TRUE(eventually([&] { return saved_pet_place(first.config() / "velm-pet.json") == collapsed_place_of(fallback); }));
      ASSERT_TRUE(first.end(SIGTERM));
      auto state = read_state(first.config() / ".window-state.json");
      ASSERT_TRUE(state.is_object() && state["velm-pet"].is_object()) << state.dump();
    }
    {
      Velmora second(root.path());
      ASSERT_TRUE(pet_at(second, fallback)) << second.log_text();
      XMoveWindow(x, pet, left.x, left.y);
      XFlush(x);
      ASSERT_TRUE(pet_at(second, left));
      ASSERT_TRUE(eventually([&] { return saved_pet_place(second.config() / "velm-pet.json") == collapsed_place_of(left); }))
          << x_rect(x, pet).value_or(Rect{}) << " " << second.log_text();
      ASSERT_TRUE(second.end(signal));
    }
    Velmora third(root.path());
    ASSERT_TRUE(eventually([&] {
      return third.log_text().find("[VelmPet] window created at (630, 327)") != std::string::npos;
    })) << third.log_text();
    EXPECT_TRUE(pet_at(third, left)) << (pet ? x_rect(x, pet).value_or(Rect{}) : Rect{});
    EXPECT_EQ(saved_pet_place(third.config() / "velm-pet.json"), collapsed_place_of(left)) << third.log_text();
    ASSERT_TRUE(third.end(SIGTERM));
    EXPECT_EQ(saved_pet_place(third.config() / "velm-pet.json"), collapsed_place_of(left));
  }
  XCloseDisplay(x);
}

// Asks window `w` to close as a window manager does for Alt+F4 (the
// WM_DELETE_WINDOW protocol); with no window manager nothing else would.
void ask_to_close(Display* x, ::Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &e);
  XFlush(x);
}

// Whether the user can reach window `w`: on screen, or minimised by a window
// manager (which keeps it in its lists and gives it back).
bool within_reach(Display* x, ::Window w) {
  if (auto r = x_rect(x, w); !r) return false;
  XWindowAttributes a{};
  if (XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable) return true;
  constexpr unsigned long kIconicState = 3;
  return property_item(x, w, "WM_STATE", XInternAtom(x, "WM_STATE", False)) == kIconicState;
}

// The configured main window's title.
constexpr const char* kMainTitle = "Velmora · AI 影音笔记伙伴";

// Waits for the real program's main window and its tray icon, then closes
// the window, which hides it to the tray. Answers the window; 0 when a step
// did not come.
::Window hide_main_to_tray(Display* x, const Velmora& run) {
  ::Window main = 0;
  if (!eventually([&] {
        main = find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid());
        return main && run.log_text().find("System tray created successfully") != std::string::npos;
      }))
    return 0;
  ask_to_close(x, main);
  const bool hidden = eventually([&] {
    return run.log_text().find("Last content window `main` close requested; hiding to tray") != std::string::npos &&
           !within_reach(x, main);
  });
  return hidden ? main : 0;
}

// The real program's main window hidden to the tray comes back when the
// desktop's tray goes away: shown with no window manager, minimised under
// one. Before, it stayed hidden and nothing of the program was left on
// screen.
TEST_P(WindowKinds, TheRealProgramBringsBackAWindowHiddenToATrayThatGoesAway) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  enum class Host { StatusNotifier, PanelLeavesTheWatcher, Xembed };
  for (const Host kind : {Host::StatusNotifier, Host::PanelLeavesTheWatcher, Host::Xembed}) {
    SCOPED_TRACE(kind == Host::StatusNotifier          ? "a StatusNotifier watcher leaves"
                 : kind == Host::PanelLeavesTheWatcher ? "the panel hosting the icons leaves the watcher"
                                                       : "an old-style system tray ends");
    std::optional<TrayHost> host;
    std::optional<XembedTray> xembed;
    if (kind == Host::Xembed) {
      xembed.emplace();
    } else {
      host.emplace();
      ASSERT_EQ(host->error(), "");
    }
    test_support::TempDir root("velmora-real-tray");
    Velmora run(root.path());
    const ::Window main = hide_main_to_tray(x, run);
    ASSERT_NE(main, 0u) << run.log_text();
    if (kind == Host::PanelLeavesTheWatcher)
      host->set_host(false);
    else
      host.reset();
    xembed.reset();
    EXPECT_TRUE(eventually([&] { return within_reach(x, main); })) << run.log_text();
    if (GetParam() == Wm::Bare) {
      EXPECT_TRUE(find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid())) << "shown";
    }
    EXPECT_NE(run.log_text().find("content window `main` comes back minimised"), std::string::npos) << run.log_text();
    ASSERT_TRUE(run.end(SIGTERM));
  }
  XCloseDisplay(x);
}

// The session bus ends while the real program's main window is hidden to
// its tray: the program runs on, says so, and brings the window back (shown
// with no window manager, minimised under one), as when the tray's host
// goes; closing it then minimises it. Before, GLib's exit on close ended it
// at once, status 0, no log line.
TEST_P(WindowKinds, TheRealProgramOutlivesItsSessionBusWithItsWindowInTheTray) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  std::optional<test_support::SessionBus> bus(std::in_place, 20s, false);
  std::optional<TrayHost> host(std::in_place, true, bus->address());
  ASSERT_EQ(host->error(), "");
  test_support::TempDir root("velmora-real-bus");
  Velmora run(root.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
  const ::Window main = hide_main_to_tray(x, run);
  ASSERT_NE(main, 0u) << run.log_text();
  bus.reset();
  EXPECT_TRUE(eventually([&] { return within_reach(x, main); })) << run.log_text();
  EXPECT_NE(run.log_text().find("the session bus ended"), std::string::npos) << run.log_text();
  EXPECT_NE(run.log_text().find("content window `main` comes back minimised"), std::string::npos) << run.log_text();
  // With no tray left, closing the window minimises it.
  ask_to_close(x, main);
  EXPECT_TRUE(eventually([&] {
    return run.log_text().find("close requested; no tray icon is shown, minimising") != std::string::npos &&
           within_reach(x, main);
  })) << run.log_text();
  EXPECT_TRUE(run.running());
  host.reset();
  ASSERT_TRUE(run.end(SIGTERM));
  XCloseDisplay(x);
}

// The real program's pet, driven by its commands from the main page as the
// interface drives it: expanded, reset to its default place (the expanded
// window's centre then lies past the screen's corner) and collapsed, it stays
// on the screen, velm-pet.json keeps that place, and the next start opens it
// there.
TEST_P(WindowKinds, TheRealProgramKeepsThePetOnScreenWhenItCollapsesAfterAReset) {
  using Json = nlohmann::json;
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  test_support::TempDir root("velmora-real-pet-reset");
  const Rect collapsed{kScreenWidth - 112, kScreenHeight - 148, 112, 148};
  ::Window pet = 0;
  auto pet_at = [&](const Velmora& run, const Rect& want) {
    return eventually([&] {
      pet = find_titled(x, DefaultRootWindow(x), "Velm", run.pid());
      return pet && x_rect(x, pet) == want;
    });
  };
  {
    const auto port = test_support::unused_port();
    Velmora run(root.path(), {{"VELMORA_DEVTOOLS", "1"}, {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
    gtk_test::InspectedPage page(port, "velmora://localhost/index.html");
    ASSERT_EQ(page.error(), "") << run.log_text();
    ASSERT_TRUE(pet_at(run, {1472, 836, 112, 148})) << run.log_text();
    ASSERT_EQ(page.invoke("pet_set_expanded", {{"expanded", true}}), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(pet_at(run, {1284, 644, 300, 340})) << x_rect(x, pet).value_or(Rect{});
    ASSERT_EQ(page.invoke("pet_reset_position", Json::object()), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(pet_at(run, {1472, 836, 300, 340})) << x_rect(x, pet).value_or(Rect{});
    ASSERT_EQ(page.invoke("pet_set_expanded", {{"expanded", false}}), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(pet_at(run, collapsed)) << x_rect(x, pet).value_or(Rect{});
    EXPECT_TRUE(eventually([&] { return saved_pet_place(run.config() / "velm-pet.json") == collapsed_place_of(collapsed); }))
        << run.log_text();
    ASSERT_TRUE(run.end(SIGTERM));
  }
  Velmora again(root.path());
  EXPECT_TRUE(pet_at(again, collapsed)) << (pet ? x_rect(x, pet).value_or(Rect{}) : Rect{}) << again.log_text();
  ASSERT_TRUE(again.end(SIGTERM));
  XCloseDisplay(x);
}

using gtk_test::count_of;

// The recording strip, the quick-input window and a capsule of the real
// program open first at the place its command works out (the "created at"
// line names it, also for a capsule asked past the screen's corner, which is
// pulled wholly onto the screen); moved by the user (the capsule, which the
// user may resize, sized too), closed and opened again by their commands,
// each opens again where the user left it, at the size its command asks.
// Before, each opened again at its command's place: what the user did was
// lost.
TEST_P(WindowKinds, TheRealProgramReopensItsSmallWindowsWhereTheUserLeftThem) {
  using Json = nlohmann::json;
  struct Case {
    const char* title;
    const char* create;
    Json args;
    const char* close;
    Json close_args;
    Rect placed;       // where the command puts it on this screen
    Rect left_at;      // where the user leaves it
    std::string line;  // what the log says of its creation
  };
  auto capsule = [](const char* id, const char* name, int x, int y) {
    return Json{{"config",
                 {{"capsule_id", id}, {"app_name", name}, {"app_color", "#336699"}, {"x", x}, {"y", y},
                  {"width", 200}, {"height", 60}}}};
  };
  const Case cases[] = {
      {"Capsule - Bar", "create_capsule_window", capsule("c1", "Bar", 100, 100), "close_capsule_window",
       {{"capsuleId", "c1"}}, {100, 100, 340, 90}, {700, 600, 500, 200},
       "Capsule window capsule-c1 created at (100, 100)"},
      {"Capsule - Edge", "create_capsule_window", capsule("c2", "Edge", 1500, 950), "close_capsule_window",
       {{"capsuleId", "c2"}}, {1260, 910, 340, 90}, {700, 600, 500, 200},
       "Capsule window capsule-c2 created at (1260, 910)"},
      {"Recording", "create_recording_window", {{"appName", "A"}}, "close_recording_window", Json::object(),
       {610, 780, 380, 140}, {700, 600, 380, 140}, "Recording window created at (610, 780)"},
      {"Quick Input", "create_floating_input_window", {{"voice", false}}, "close_floating_input_window",
       Json::object(), {480, 500, 640, 400}, {700, 600, 640, 400}, "Floating input window created at (480, 500)"},
  };
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // The windows searched come and go meanwhile (a window manager's too): an
  // X error on one that is gone is no failure.
  IgnoreXErrors ignore_x_errors;
  test_support::TempDir root("velmora-real-small");
  const auto port = test_support::unused_port();
  Velmora run(root.path(), {{"VELMORA_DEVTOOLS", "1"}, {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
  gtk_test::InspectedPage page(port, "velmora://localhost/index.html");
  ASSERT_EQ(page.error(), "") << run.log_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ::Window w = 0;
    // A window manager places a window before it marks it managed.
    auto shown_at = [&](const Rect& want) {
      return eventually([&] {
        w = find_titled(x, DefaultRootWindow(x), c.title, run.pid());
        return w && (GetParam() == Wm::Bare || managed(x, w)) && x_rect(x, w) == want;
      });
    };
    ASSERT_EQ(page.invoke(c.create, c.args), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(shown_at(c.placed)) << (w ? x_rect(x, w).value_or(Rect{}) : Rect{}) << "\n" << run.log_text();
    XMoveResizeWindow(x, w, c.left_at.x, c.left_at.y, c.left_at.width, c.left_at.height);
    XFlush(x);
    ASSERT_TRUE(shown_at(c.left_at)) << x_rect(x, w).value_or(Rect{});
    ASSERT_EQ(page.invoke(c.close, c.close_args), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return !find_titled(x, DefaultRootWindow(x), c.title, run.pid()); }));
    ASSERT_EQ(page.invoke(c.create, c.args), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(shown_at({c.left_at.x, c.left_at.y, c.placed.width, c.placed.height}))
        << (w ? x_rect(x, w).value_or(Rect{}) : Rect{});
    EXPECT_EQ(count_of(run.log_text(), c.line), 2u) << run.log_text();
  }
  ASSERT_TRUE(run.end(SIGTERM));
  XCloseDisplay(x);
}

void user_adds_state(Display* x, ::Window w, const char* first, const char* second = nullptr) {
  user_sets_state(x, w, true, first, second);
}

// The real program under a window manager whose user maximises (where the
// window may be resized) or sets full screen each window it places: the recording strip, the quick-input window
// and a capsule open again where their commands place them, as the log
// says; the pet, moved by the user and full screen at the exit, opens where
// the user left it (its file keeps that place) and not full screen; `main`,
// maximised and hidden to the tray at the exit, is recorded maximised and
// opens so.
TEST_P(WindowKinds, TheRealProgramOpensItsWindowsAsPlacedWhateverStateTheUserGaveThem) {
  using Json = nlohmann::json;
  if (GetParam() == Wm::Bare) GTEST_SKIP() << "a user's maximise comes through a window manager";
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  IgnoreXErrors ignore_x_errors;
  TrayHost host;
  ASSERT_EQ(host.error(), "");
  test_support::TempDir root("velmora-real-states");
  const auto port = test_support::unused_port();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VELMORA_DEVTOOLS", "1"}, {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}};
  struct Case {
    const char* title;
    const char* create;
    Json args;
    const char* close;
    Json close_args;
    Rect placed;
  };
  const Rect pet_left_at{630, 327, 112, 148};
  const Case cases[] = {
      {"Capsule - Bar", "create_capsule_window",
       Json{{"config", {{"capsule_id", "c1"}, {"app_name", "Bar"}, {"app_color", "#336699"}, {"x", 0}, {"y", 0},
                        {"width", 340}, {"height", 90}}}},
       "close_capsule_window", {{"capsuleId", "c1"}}, {1220, 80, 340, 90}},
      {"Recording", "create_recording_window", Json::object(), "close_recording_window", Json::object(),
       {610, 780, 380, 140}},
      {"Quick Input", "create_floating_input_window", {{"voice", false}}, "close_floating_input_window",
       Json::object(), {480, 500, 640, 400}},
  };
  const std::pair<const char*, const char*> states[] = {
      {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}, {"_NET_WM_STATE_FULLSCREEN", nullptr}};
  auto find = [&](const Velmora& run, const char* title) { return find_titled(x, DefaultRootWindow(x), title, run.pid()); };
  {
    Velmora run(root.path(), env);
    gtk_test::InspectedPage page(port, "velmora://localhost/index.html");
    ASSERT_EQ(page.error(), "") << run.log_text();
    for (const auto& c : cases)
      for (const auto& [first, second] : states) {
        // A window of a fixed size can be set full screen, not maximised.
        if (second && std::string(c.title).rfind("Capsule", 0) != 0) continue;
        SCOPED_TRACE(std::string(c.title) + " given " + first);
        ::Window w = 0;
        auto placed = [&] {
          return eventually([&] {
            w = find(run, c.title);
            return w && managed(x, w) && x_rect(x, w) == c.placed && !net_state_has(w, first, x);
          });
        };
        ASSERT_EQ(page.invoke(c.create, c.args), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(placed()) << (w ? x_rect(x, w).value_or(Rect{}) : Rect{});
        user_adds_state(x, w, first, second);
        ASSERT_TRUE(eventually([&] { return net_state_has(w, first, x); }));
        ASSERT_EQ(page.invoke(c.close, c.close_args), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(eventually([&] { return !find(run, c.title); }));
        ASSERT_EQ(page.invoke(c.create, c.args), (Json{{"ok", nullptr}}));
        EXPECT_TRUE(placed()) << (w ? x_rect(x, w).value_or(Rect{}) : Rect{});
        ASSERT_EQ(page.invoke(c.close, c.close_args), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(eventually([&] { return !find(run, c.title); }));
      }
    ::Window pet = 0, main = 0;
    ASSERT_TRUE(eventually([&] { return (pet = find(run, "Velm")) && x_rect(x, pet) == Rect{1472, 836, 112, 148}; }));
    // Left by the user away from its default place first, so that a file
    // that lost its place cannot pass for one that kept it.
    XMoveWindow(x, pet, pet_left_at.x, pet_left_at.y);
    XFlush(x);
    ASSERT_TRUE(eventually([&] {
      return x_rect(x, pet) == pet_left_at &&
             saved_pet_place(run.config() / "velm-pet.json") ==
                 std::make_pair(double(pet_left_at.x), double(pet_left_at.y));
    })) << x_rect(x, pet).value_or(Rect{});
    user_adds_state(x, pet, "_NET_WM_STATE_FULLSCREEN");
    ASSERT_TRUE(eventually(
        [&] { return net_state_has(pet, "_NET_WM_STATE_FULLSCREEN", x) && x_rect(x, pet) != pet_left_at; }));
    ASSERT_TRUE(eventually([&] { return (main = find(run, kMainTitle)) != 0; }));
    user_adds_state(x, main, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    ASSERT_TRUE(eventually([&] { return net_state_has(main, "_NET_WM_STATE_MAXIMIZED_VERT", x); }));
    ask_to_close(x, main);
    // Hidden to the tray, and the window manager has forgotten its state.
    ASSERT_TRUE(eventually([&] {
      return run.log_text().find("hiding to tray") != std::string::npos && !within_reach(x, main) &&
             !net_state_has(main, "_NET_WM_STATE_MAXIMIZED_VERT", x);
    })) << run.log_text();
    ASSERT_TRUE(run.end(SIGTERM));
  }
  const auto config = root.path() / "home/.config/co.velmora.desktop";
  auto state = read_state(config / ".window-state.json");
  EXPECT_EQ(state["main"]["maximized"], true) << state.dump();
  const auto pet_place = saved_pet_place(config / "velm-pet.json");
  ASSERT_TRUE(pet_place);
  // Full screen is the window manager's place for it, not the user's.
  EXPECT_EQ(*pet_place, std::make_pair(double(pet_left_at.x), double(pet_left_at.y)));
  Velmora again(root.path(), env);
  ::Window pet = 0, main = 0;
  const Rect pet_at{static_cast<int>(pet_place->first), static_cast<int>(pet_place->second), 112, 148};
  EXPECT_TRUE(eventually([&] {
    pet = find(again, "Velm");
    return pet && managed(x, pet) && x_rect(x, pet) == pet_at && !net_state_has(pet, "_NET_WM_STATE_FULLSCREEN", x);
  })) << (pet ? x_rect(x, pet).value_or(Rect{}) : Rect{}) << " for " << pet_at;
  EXPECT_TRUE(eventually([&] {
    main = find(again, kMainTitle);
    return main && net_state_has(main, "_NET_WM_STATE_MAXIMIZED_VERT", x);
  })) << again.log_text();
  ASSERT_TRUE(again.end(SIGTERM));
  XCloseDisplay(x);
}

// The real program's windows when the screen shrinks under them (1920 x 1080
// to 1280 x 1024): the pet at its default corner and a capsule at the
// default right-hand place are pulled whole onto the screen, velm-pet.json
// follows the pet, and the recording strip and the quick-input window, which
// still fit, stay where they are.
TEST_P(WindowKinds, TheRealProgramBringsItsWindowsBackOntoAScreenThatShrank) {
  using Json = nlohmann::json;
  // A display of its own at 1920 x 1080, with its own window manager.
  test_support::Xvfb nested("1920x1080x24");
  ASSERT_TRUE(nested.ok()) << nested.error();
  std::optional<WindowManager> nested_wm;
  if (GetParam() == Wm::Openbox) {
    nested_wm.emplace(nested.display());
    ASSERT_EQ(nested_wm->error(), "");
  }
  Display* x = XOpenDisplay(nested.display().c_str());
  ASSERT_NE(x, nullptr);
  IgnoreXErrors ignore_x_errors;
  test_support::TempDir root("velmora-real-shrink");
  const auto port = test_support::unused_port();
  Velmora run(root.path(), {{"DISPLAY", nested.display()},
                            {"VELMORA_DEVTOOLS", "1"},
                            {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
  gtk_test::InspectedPage page(port, "velmora://localhost/index.html");
  ASSERT_EQ(page.error(), "") << run.log_text();
  struct Case {
    const char* title;
    const char* create;  // none: the pet, which opens by itself
    Json args;
    Rect before, after;
  };
  const Case cases[] = {
      {"Velm", nullptr, {}, {1792, 916, 112, 148}, {1168, 876, 112, 148}},
      {"Capsule - Edge", "create_capsule_window",
       Json{{"config",
             {{"capsule_id", "edge"}, {"app_name", "Edge"}, {"app_color", "#336699"}, {"x", 0}, {"y", 0},
              {"width", 340}, {"height", 90}}}},
       {1540, 80, 340, 90}, {940, 80, 340, 90}},
      {"Recording", "create_recording_window", Json::object(), {770, 860, 380, 140}, {770, 860, 380, 140}},
      {"Quick Input", "create_floating_input_window", {{"voice", false}}, {640, 580, 640, 400}, {640, 580, 640, 400}},
  };
  auto shown_at = [&](const Case& c, const Rect& want) {
    ::Window w = 0;
    const bool at = eventually([&] {
      w = find_titled(x, DefaultRootWindow(x), c.title, run.pid());
      return w && (GetParam() == Wm::Bare || managed(x, w)) && x_rect(x, w) == want;
    });
    if (!at) ADD_FAILURE() << c.title << " at " << (w ? x_rect(x, w).value_or(Rect{}) : Rect{}) << ", not " << want;
    return at;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.create) {
      ASSERT_EQ(page.invoke(c.create, c.args), (Json{{"ok", nullptr}}));
    }
    ASSERT_TRUE(shown_at(c, c.before)) << run.log_text();
  }
  const auto pet_file = run.config() / "velm-pet.json";
  ASSERT_TRUE(eventually([&] { return saved_pet_place(pet_file) == std::make_pair(1792.0, 916.0); }));
  ASSERT_EQ(nested.resize(1280, 1024), "");
  for (const auto& c : cases) EXPECT_TRUE(shown_at(c, c.after)) << run.log_text();
  EXPECT_TRUE(eventually([&] { return saved_pet_place(pet_file) == std::make_pair(1168.0, 876.0); }))
      << run.log_text();
  ASSERT_TRUE(run.end(SIGTERM));
  EXPECT_EQ(saved_pet_place(pet_file), std::make_pair(1168.0, 876.0));
  XCloseDisplay(x);
}

// The real program's pet, full screen while the screen shrinks under it
// (1920 x 1080 to 1280 x 1024), then taken out of full screen by the user:
// the window manager puts it back at its old corner, off the smaller screen,
// and the program pulls it whole onto the screen; velm-pet.json follows.
TEST_P(WindowKinds, TheRealProgramBringsThePetBackOnScreenWhenItLeavesFullScreenAfterTheScreenShrank) {
  if (GetParam() == Wm::Bare) GTEST_SKIP() << "full screen comes through a window manager";
  test_support::Xvfb nested("1920x1080x24");
  ASSERT_TRUE(nested.ok()) << nested.error();
  WindowManager nested_wm(nested.display());
  ASSERT_EQ(nested_wm.error(), "");
  Display* x = XOpenDisplay(nested.display().c_str());
  ASSERT_NE(x, nullptr);
  IgnoreXErrors ignore_x_errors;
  test_support::TempDir root("velmora-real-full-shrink");
  Velmora run(root.path(), {{"DISPLAY", nested.display()}});
  ::Window pet = 0;
  ASSERT_TRUE(eventually([&] {
    pet = find_titled(x, DefaultRootWindow(x), "Velm", run.pid());
    return pet && managed(x, pet) && x_rect(x, pet) == Rect{1792, 916, 112, 148};
  })) << run.log_text();
  user_adds_state(x, pet, "_NET_WM_STATE_FULLSCREEN");
  ASSERT_TRUE(eventually([&] {
    const auto r = x_rect(x, pet);
    return net_state_has(pet, "_NET_WM_STATE_FULLSCREEN", x) && r && r->x == 0;
  }));
  ASSERT_EQ(nested.resize(1280, 1024), "");
  user_sets_state(x, pet, false, "_NET_WM_STATE_FULLSCREEN");
  EXPECT_TRUE(eventually([&] {
    return !net_state_has(pet, "_NET_WM_STATE_FULLSCREEN", x) && x_rect(x, pet) == Rect{1168, 876, 112, 148};
  })) << x_rect(x, pet).value_or(Rect{}) << "\n" << run.log_text();
  EXPECT_TRUE(eventually(
      [&] { return saved_pet_place(run.config() / "velm-pet.json") == std::make_pair(1168.0, 876.0); }));
  ASSERT_TRUE(run.end(SIGTERM));
  XCloseDisplay(x);
}

INSTANTIATE_TEST_SUITE_P(Desktop, WindowKinds, ::testing::Values(Wm::Bare, Wm::Openbox), wm_name);

// ---- a file dropped on the pet ----

// A window of the test's own that lets a file be dragged out of it.
struct DragSource {
  GtkWidget* window = nullptr;
  std::string uri;
  DragSource(const std::filesystem::path& file, int x, int y) {
    uri = std::string("file://") + file.string();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
    gtk_window_move(GTK_WINDOW(window), x, y);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), this);
    gtk_widget_show_all(window);
  }
  ~DragSource() { gtk_widget_destroy(window); }
  static void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    const gchar* uris[] = {static_cast<DragSource*>(self)->uri.c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  }
};

TEST(PetDrop, AShortcutFileDroppedOnThePetReachesTheInterface) {
  GtkFixture f;
  Commands commands;
  commands.install(f.app());
  ASSERT_TRUE(f.app().add_plugin(app_core::velm_pet::velm_pet_plugin()));
  ASSERT_TRUE(f.start_until_ready(commands)) << "the pet's page did not load";
  auto pet = *f.app().window("velm-pet");
  f.loop_until([&] { return outer_rect(pet).width == 112; }, 10s);
  const Rect at = outer_rect(pet);

  test_support::TempDir files;
  auto shortcut = files.path() / "talk.url";
  std::ofstream(shortcut) << "[InternetShortcut]\r\nURL=https://example.com/dropped\r\n";
  DragSource source(shortcut, 200, 200);
  // The source is on the display where it was put before the hand goes there.
  ASSERT_TRUE(f.loop_until([&] {
    int x = -1, y = -1;
    if (gtk_test::shown_on_display("drag source")) gtk_window_get_position(GTK_WINDOW(source.window), &x, &y);
    return x == 200 && y == 200;
  }, 10s));

  // The user's hand: press on the source, move over the pet, let go there.
  const std::string px = std::to_string(at.x + at.width / 2), py = std::to_string(at.y + at.height / 2);
  auto hand = platform::Process::spawn(
      {"xdotool", "mousemove", "280", "260", "sleep", "0.3", "mousedown", "1", "sleep", "0.3", "mousemove", "300",
       "280", "sleep", "0.3", "mousemove", "800", "600", "sleep", "0.3", "mousemove", px, py, "sleep", "0.5",
       "mousemove", std::to_string(at.x + at.width / 2 + 3), std::to_string(at.y + at.height / 2 + 3), "sleep", "0.5",
       "mouseup", "1"},
      {});
  ASSERT_TRUE(hand) << hand.error();
  ASSERT_TRUE(f.loop_until([&] { return hand->exited(); }, 60s));
  ASSERT_TRUE(f.loop_until([&] {
    std::lock_guard lock(commands.mutex);
    return !commands.reports.empty();
  }, 30s)) << "no velm-pet:command reached the page";
  std::lock_guard lock(commands.mutex);
  ASSERT_EQ(commands.reports.size(), 1u);
  EXPECT_EQ(commands.reports.front(),
            (nlohmann::ordered_json{{"pet", {{"type", "drop-text"}, {"text", "https://example.com/dropped"}}}}));
}

// ---- several monitors (Xvnc), minimised windows, saved sizes ----

// The arguments of `create_capsule_window` for a capsule of 340 x 90.
// Where a window of `width` x `height` goes centred on screen `s`, `gap`
// above its bottom edge (the strip and the quick-input window).
Rect centred_near_bottom(const Screen& s, int width, int height, int gap) {
  return {s.x + (s.width - width) / 2, s.y + s.height - height - gap, width, height};
}

struct Layout {
  const char* name;
  std::vector<Screen> screens;
  std::size_t primary;
};

// Layouts a user meets: a laptop left of a larger primary screen (the one
// the windows used to miss), the primary on the left, above, to the right
// of two others, and three in an uneven row.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"laptop left of the primary", {{0, 0, 1366, 768}, {1366, 0, 1920, 1080}}, 1},
      {"primary left of the laptop", {{0, 0, 1920, 1080}, {1920, 0, 1366, 768}}, 0},
      {"primary above the laptop", {{277, 1080, 1366, 768}, {0, 0, 1920, 1080}}, 1},
      {"laptop above the primary", {{0, 0, 1366, 768}, {0, 768, 1920, 1080}}, 1},
      {"primary right of two", {{0, 300, 1920, 1080}, {1920, 0, 1366, 768}, {3286, 200, 1280, 1024}}, 2},
      {"primary between two", {{0, 0, 1280, 1024}, {1280, 100, 1920, 1080}, {3200, 0, 1366, 768}}, 1},
  };
  return all;
}

// The real program on an Xvnc display of its own laid out as each layout in
// turn, while it runs: the pet, the recording strip, the quick-input window
// and capsules open wholly on the primary monitor (the strip and the quick
// input centred near its bottom, a capsule at its right edge, the pet in its
// corner after a reset), never between or beyond the monitors; a monitor
// removed and added again leaves every window wholly on a monitor. Before,
// they were placed from the primary's size but counted from the desktop's
// origin: on the first layout the strip opened at (770, 860), below the
// laptop and left of the primary.
TEST_P(WindowKinds, TheRealProgramPlacesItsWindowsOnAMonitorOfEveryLayout) {
  using Json = nlohmann::json;
  test_support::Xvnc vnc("1366x768");
  ASSERT_TRUE(vnc.ok()) << vnc.error();
  const auto& first = layouts().front();
  ASSERT_EQ(vnc.set_layout(first.screens, first.primary), "");
  std::optional<WindowManager> wm;
  if (GetParam() == Wm::Openbox) {
    wm.emplace(vnc.display());
    ASSERT_EQ(wm->error(), "");
  }
  InspectedProgram program("velmora-real-monitors", vnc.display());
  ASSERT_TRUE(program.ready()) << program.page.error() << "\n" << program.run.log_text();
  Display* x = program.x;
  auto& page = program.page;
  auto& run = program.run;
  auto find = [&](const char* title) { return program.find(title); };
  auto rect_of = [&](const char* title) {
    ::Window w = find(title);
    return w && (GetParam() == Wm::Bare || managed(x, w)) ? x_rect(x, w) : std::nullopt;
  };
  const Json capsule = capsule_args("m1", "Mon", 0, 0);
  struct Kind {
    const char* title;
    const char* create;
    Json args;
    const char* close;
    Json close_args;
    std::function<Rect(const Screen&)> placed;  // on the primary screen
  };
  const Kind kinds[] = {
      {"Recording", "create_recording_window", Json::object(), "close_recording_window", Json::object(),
       [](const Screen& s) { return centred_near_bottom(s, 380, 140, 80); }},
      {"Quick Input", "create_floating_input_window", {{"voice", false}}, "close_floating_input_window",
       Json::object(), [](const Screen& s) { return centred_near_bottom(s, 640, 400, 100); }},
      {"Capsule - Mon", "create_capsule_window", capsule, "close_capsule_window", {{"capsuleId", "m1"}},
       [](const Screen& s) { return Rect{s.x + s.width - 340 - 40, s.y + 80, 340, 90}; }},
  };
  auto pet_corner = [](const Screen& s) { return Rect{s.x + s.width - 16 - 112, s.y + s.height - 16 - 148, 112, 148}; };
  // The pet opens in the primary's corner by itself.
  EXPECT_TRUE(eventually([&] { return rect_of("Velm") == pet_corner(first.screens[first.primary]); }))
      << rect_of("Velm").value_or(Rect{}) << "\n" << run.log_text();
  // A reset puts the pet in the primary's corner once the program sees a
  // new layout: asked again until it does.
  auto program_sees = [&](const Screen& primary) {
    return eventually([&] {
      return page.invoke("pet_reset_position", Json::object()) == Json{{"ok", nullptr}} &&
             test_support::eventually([&] { return rect_of("Velm") == pet_corner(primary); }, 2s);
    });
  };
  for (const auto& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    ASSERT_EQ(vnc.set_layout(layout.screens, layout.primary), "");
    const Screen& primary = layout.screens[layout.primary];
    ASSERT_TRUE(program_sees(primary)) << rect_of("Velm").value_or(Rect{});
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.title);
      ASSERT_EQ(page.invoke(kind.create, kind.args), (Json{{"ok", nullptr}}));
      EXPECT_TRUE(eventually([&] { return rect_of(kind.title) == kind.placed(primary); }))
          << rect_of(kind.title).value_or(Rect{}) << " for " << kind.placed(primary);
      EXPECT_TRUE(wholly_on_a_monitor(rect_of(kind.title).value_or(Rect{}), layout.screens));
      ASSERT_EQ(page.invoke(kind.close, kind.close_args), (Json{{"ok", nullptr}}));
      ASSERT_TRUE(eventually([&] { return !find(kind.title); }));
    }
  }
  // Monitors go and come back, the windows open: each stays wholly on a
  // monitor of the layout of the moment. The middle one of three goes first
  // (the windows were on it, now a gap between the other two), then all
  // but the laptop, then the first layout comes back.
  for (const auto& kind : kinds) ASSERT_EQ(page.invoke(kind.create, kind.args), (Json{{"ok", nullptr}}));
  const auto& last = layouts().back();
  ASSERT_EQ(last.screens.size(), 3u);
  const std::vector<std::vector<Screen>> changes = {
      {last.screens[0], last.screens[2]}, {first.screens[0]}, first.screens};
  for (const auto& screens : changes) {
    SCOPED_TRACE(std::to_string(screens.size()) + " monitor(s)");
    ASSERT_EQ(vnc.set_layout(screens, 0), "");
    for (const char* title : {"Velm", "Recording", "Quick Input", "Capsule - Mon"})
      EXPECT_TRUE(eventually([&] { return wholly_on_a_monitor(rect_of(title).value_or(Rect{}), screens); }))
          << title << " at " << rect_of(title).value_or(Rect{}) << "\n" << run.log_text();
  }
  ASSERT_TRUE(run.end(SIGTERM));
}

// What the user's window menu does to minimise (ICCCM's iconify request).
void user_minimises(Display* x, ::Window w) {
  XIconifyWindow(x, w, DefaultScreen(x));
  XFlush(x);
}

// Whether the window manager keeps `w` minimised: WM_STATE says Iconic or
// _NET_WM_STATE holds _NET_WM_STATE_HIDDEN.
bool iconic(Display* x, ::Window w) {
  constexpr unsigned long kIconicState = 3;
  return property_item(x, w, "WM_STATE", XInternAtom(x, "WM_STATE", False)) == kIconicState ||
         net_state_has(w, "_NET_WM_STATE_HIDDEN", x);
}

// The real program under a window manager that minimises its windows: the
// pet, the strip and a capsule have no taskbar entry, so the commands that
// find them open (pet_ensure, pet_set_enabled(true), creating the strip or
// the capsule again) bring them back, and the main window comes back from
// pet_show_main (the tray's and the menu's show take the same road). Before,
// they answered success and the window stayed minimised.
TEST_P(WindowKinds, TheRealProgramBringsBackWhatTheWindowManagerMinimised) {
  using Json = nlohmann::json;
  if (GetParam() == Wm::Bare) GTEST_SKIP() << "windows are minimised by a window manager";
  InspectedProgram program("velmora-real-minimised");
  ASSERT_TRUE(program.ready()) << program.page.error() << "\n" << program.run.log_text();
  Display* x = program.x;
  auto& page = program.page;
  auto& run = program.run;
  const Json capsule = capsule_args("i1", "Icon", 200, 200);
  struct Case {
    const char* title;
    const char* open;  // none: opens by itself
    Json open_args;
    const char* bring_back;
    Json args;
  };
  const Case cases[] = {
      {"Velm", nullptr, {}, "pet_ensure", Json::object()},
      {"Velm", nullptr, {}, "pet_set_enabled", {{"enabled", true}}},
      {"Recording", "create_recording_window", Json::object(), "create_recording_window", Json::object()},
      {"Capsule - Icon", "create_capsule_window", capsule, "create_capsule_window", capsule},
      {"Velmora · AI 影音笔记伙伴", nullptr, {}, "pet_show_main", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " by " + c.bring_back);
    if (c.open) {
      ASSERT_EQ(page.invoke(c.open, c.open_args), (Json{{"ok", nullptr}}));
    }
    ::Window w = 0;
    ASSERT_TRUE(eventually([&] {
      w = find_titled(x, DefaultRootWindow(x), c.title, run.pid());
      return w && managed(x, w);
    }));
    user_minimises(x, w);
    ASSERT_TRUE(eventually([&] { return iconic(x, w); }));
    const auto answer = page.invoke(c.bring_back, c.args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_TRUE(eventually([&] {
      XWindowAttributes a{};
      return !iconic(x, w) && XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
    })) << run.log_text();
  }
  ASSERT_TRUE(run.end(SIGTERM));
}

// A window the user maximised or set full screen, then restored, goes back
// to the place and size it had: a capsule, the strip and the pet. Before,
// leaving the state clamped the normal place with the size the window still
// had, and a capsule at (300, 200) jumped to (0, 0).
TEST_P(WindowKinds, ARestoredWindowGoesBackToItsNormalPlace) {
  if (GetParam() == Wm::Bare) GTEST_SKIP() << "a user's maximise comes through a window manager";
  namespace rec = app_core::recording;
  rec::CapsuleWindowConfig capsule;
  capsule.capsule_id = "r1";
  capsule.app_name = "Notes";
  capsule.x = 300;
  capsule.y = 200;
  const auto place = rec::place_capsule(capsule, kScreenWidth, kScreenHeight);
  struct Case {
    const char* label;
    shell::WindowConfig config;
    Rect at;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"capsule-r1", rec::capsule_window_config(capsule, place), {300, 200, 340, 90}, "_NET_WM_STATE_MAXIMIZED_VERT",
       "_NET_WM_STATE_MAXIMIZED_HORZ"},
      {"capsule-r1", rec::capsule_window_config(capsule, place), {300, 200, 340, 90}, "_NET_WM_STATE_FULLSCREEN",
       nullptr},
      {"recording-waveform", rec::recording_window_config("waveform.html", {300, 200}), {300, 200, 380, 140},
       "_NET_WM_STATE_FULLSCREEN", nullptr},
      {"velm-pet", app_core::velm_pet::pet_window_config({300, 200}), {300, 200, 112, 148}, "_NET_WM_STATE_FULLSCREEN",
       nullptr},
  };
  auto& f = fixture();
  ASSERT_TRUE(f.gtk->start());
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " given " + c.first);
    auto config = c.config;
    config.title = std::string("restored ") + c.label;
    test_support::LogCapture log;
    ASSERT_TRUE(f.app().create_window(c.label, config));
    auto w = *f.app().window(c.label);
    ASSERT_TRUE(f.loop_until(
        [&] { return gtk_test::shown_on_display(config.title) && managed(x, xid_of(config.title)); }, 10s));
    ASSERT_TRUE(settles_at(f, w, c.at)) << outer_rect(w);
    // Each step waits for the shell to have heard of the last one.
    const bool full_screen = std::string(c.first) == "_NET_WM_STATE_FULLSCREEN";
    auto in_state = [&] { return (full_screen ? w.is_fullscreen() : w.is_maximized()).value_or(false); };
    user_adds_state(x, xid_of(config.title), c.first, c.second);
    ASSERT_TRUE(f.loop_until(
        [&] { return net_state_has(xid_of(config.title), c.first, x) && in_state() && outer_rect(w) != c.at; }, 10s));
    f.drain();
    user_sets_state(x, xid_of(config.title), false, c.first, c.second);
    EXPECT_TRUE(f.loop_until(
        [&] { return !net_state_has(xid_of(config.title), c.first, x) && !in_state() && outer_rect(w) == c.at; }, 10s))
        << outer_rect(w);
    f.drain();
    EXPECT_EQ(outer_rect(w), c.at);
    EXPECT_EQ(log.text().find("moved onto a monitor"), std::string::npos) << log.text();
    ASSERT_TRUE(w.destroy());
    f.drain();
  }
}

// A window manager building a new window's frame holds the window, for a
// moment, inside a frame of 1 x 1 at (0, 0) (openbox does): nothing of that
// moment is reported as a move or noted as the window's normal place; its
// place is reported once it is mapped. Before, the moment was reported as a
// move to (0, 0) with an outer size of 1 x 1, and the pet, which keeps the
// place of every move in its file, dropped its place there: no monitor
// shows a pet at that place.
TEST(FrameBuilding, AWindowIsReportedOnlyWhereItIsOnTheScreen) {
  const Rect at{630, 327, 112, 148};
  GtkFixture f;
  ASSERT_TRUE(f.gtk->start());
  ScriptedWindowManager wm(ScriptedWindowManager::Order::StateFirst, ScriptedWindowManager::Frames::BuiltInSteps);
  ASSERT_EQ(wm.error(), "");
  auto config = gtk_test::page_window("menu.html", "framed", at.width, at.height);
  config.x = at.x;
  config.y = at.y;
  config.decorations = false;
  config.resizable = false;
  std::vector<shell::WindowEvent> events;
  ASSERT_TRUE(f.app().create_window("framed", config));
  f.app().on_window_event("framed", [&](const shell::WindowEvent& e) { events.push_back(e); });
  auto w = *f.app().window("framed");
  ASSERT_TRUE(f.loop_until([&] { return wm.halfway(); }, 30s));
  f.drain();
  wm.go_on();
  ASSERT_TRUE(f.loop_until([&] { return gtk_test::shown_on_display("framed") && outer_rect(w) == at; }, 10s))
      << outer_rect(w);
  f.drain();
  bool placed = false;
  for (const auto& e : events) {
    if (e.kind == shell::WindowEvent::Kind::Moved) {
      EXPECT_EQ(Rect(e.x, e.y, at.width, at.height), at);
      placed = true;
    }
    if (e.kind == shell::WindowEvent::Kind::Resized) {
      EXPECT_EQ(Rect(at.x, at.y, static_cast<int>(e.width), static_cast<int>(e.height)), at);
    }
  }
  EXPECT_TRUE(placed) << "its place was never reported";
  ASSERT_TRUE(w.destroy());
  f.drain();
}

// A window is never moved on a reading the program is behind on: the
// server already holds a size the configure being handled does not, as in
// the first step of a maximise the window manager has not announced yet.
// Shown with an undecorated window, with no window manager and under one
// that says what frame it put around the window (none). Before, the fit of
// a new window into the work area waited for a frame that never comes, and
// at such a reading the size apart passed for a frame of 1200 x 700: the
// window went to (0, 0), and with no window manager stayed there once its
// size came back.
TEST(FrameFit, AReadingTheProgramIsBehindOnNeverMovesAWindow) {
  const Rect at{300, 200, 400, 300};
  for (const bool managed_by_a_wm : {false, true}) {
    SCOPED_TRACE(managed_by_a_wm ? "a window manager that says the frame" : "no window manager");
    GtkFixture f;
    ASSERT_TRUE(f.gtk->start());
    std::optional<ScriptedWindowManager> wm;
    if (managed_by_a_wm) {
      wm.emplace(ScriptedWindowManager::Order::ResizeThenMove, ScriptedWindowManager::Frames::SaidNone);
      ASSERT_EQ(wm->error(), "");
    }
    auto config = gtk_test::page_window("menu.html", "behind", at.width, at.height);
    config.x = at.x;
    config.y = at.y;
    config.decorations = false;
    test_support::LogCapture log;
    ASSERT_TRUE(f.app().create_window("behind", config));
    auto w = *f.app().window("behind");
    ASSERT_TRUE(f.loop_until([&] { return gtk_test::shown_on_display("behind"); }, 10s));
    ASSERT_TRUE(settles_at(f, w, at)) << outer_rect(w);
    f.drain();
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const ::Window xid = xid_of("behind");
    // A configure the program has yet to handle, of the window as it is...
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.event = xid;
    e.xconfigure.window = xid;
    e.xconfigure.x = at.x;
    e.xconfigure.y = at.y;
    e.xconfigure.width = at.width;
    e.xconfigure.height = at.height;
    XSendEvent(x, xid, False, StructureNotifyMask, &e);
    // ...while the server comes to hold the whole screen's size at the old
    // place: the window manager's first step, or the window's own resize.
    // The loop is not turned meanwhile.
    if (wm)
      user_adds_state(x, xid, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    else
      XResizeWindow(x, xid, kScreenWidth, kScreenHeight);
    XSync(x, False);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(eventually([&] {
      auto r = x_rect(other, xid);
      return r && r->width == kScreenWidth && r->height == kScreenHeight;
    })) << x_rect(other, xid).value_or(Rect{});
    XCloseDisplay(other);
    f.drain();
    if (wm) {
      wm->go_on();
      ASSERT_TRUE(f.loop_until([&] { return w.is_maximized().value_or(false); }, 30s));
      f.drain();
      user_sets_state(x, xid, false, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    } else {
      XResizeWindow(x, xid, at.width, at.height);
    }
    XSync(x, False);
    EXPECT_TRUE(f.loop_until([&] { return outer_rect(w) == at && !w.is_maximized().value_or(true); }, 10s))
        << outer_rect(w) << "\n" << log.text();
    f.drain();
    EXPECT_EQ(outer_rect(w), at);
    EXPECT_EQ(log.text().find("fitted with its frame"), std::string::npos) << log.text();
    ASSERT_TRUE(w.destroy());
    f.drain();
    wm.reset();
  }
}

// Whether X window `w` asks to have no frame (_MOTIF_WM_HINTS with the
// decorations field set to none).
bool asks_no_frame(Display* x, ::Window w) {
  const Atom hints = XInternAtom(x, "_MOTIF_WM_HINTS", False);
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool none = false;
  if (XGetWindowProperty(x, w, hints, 0, 5, False, hints, &got, &format, &count, &after, &data) == Success && data) {
    const auto* v = reinterpret_cast<unsigned long*>(data);
    constexpr unsigned long kDecorationsField = 1ul << 1;
    none = format == 32 && count >= 3 && (v[0] & kDecorationsField) && v[2] == 0;
    XFree(data);
  }
  return none;
}

// The real program given saved sizes and decorations no one could use for
// its main window: a size of 1 x 1 comes back at least 400 a side, 99999
// no larger than the screen's work area, and "decorated": false with its
// title bar; what it writes back at the exit is as bounded. Before, 1 x 1
// opened 320 x 25 (the menu bar alone), 99999 opened 32767 x 32767 without a
// window manager, and "decorated": false opened it without a frame at every
// start; each was written back.
TEST_P(WindowKinds, TheRealProgramBoundsTheSavedSizeAndFrameOfItsMainWindow) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  IgnoreXErrors ignore_x_errors;
  constexpr const char* kMainTitle = "Velmora · AI 影音笔记伙伴";
  struct Case {
    const char* name;
    const char* saved;
  };
  const Case cases[] = {
      {"1 x 1", R"({"x": 100, "y": 100, "width": 1, "height": 1, "maximized": false, "decorated": true})"},
      {"99999 x 99999", R"({"x": 0, "y": 0, "width": 99999, "height": 99999, "maximized": false, "decorated": true})"},
      {"no frame", R"({"x": 50, "y": 50, "width": 1000, "height": 700, "maximized": false, "decorated": false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("velmora-real-sizes");
    const auto config = root.path() / "home/.config/co.velmora.desktop";
    write_file(config / ".window-state.json", std::string(R"({"main": )") + c.saved + "}");
    auto bounded = [](int width, int height) {
      return width >= 400 && height >= 400 && width <= kScreenWidth && height <= kScreenHeight;
    };
    {
      Velmora run(root.path());
      ::Window main = 0;
      ASSERT_TRUE(eventually([&] {
        main = find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid());
        return main && (GetParam() == Wm::Bare || managed(x, main));
      })) << run.log_text();
      // The size of the moment, once the window has one it keeps.
      std::optional<Rect> r;
      EXPECT_TRUE(eventually([&] { return (r = x_rect(x, main)) && bounded(r->width, r->height); }))
          << r.value_or(Rect{});
      EXPECT_FALSE(asks_no_frame(x, main));
      ASSERT_TRUE(run.end(SIGTERM));
    }
    auto state = read_state(config / ".window-state.json");
    ASSERT_TRUE(state.is_object() && state["main"].is_object()) << state.dump();
    const auto& main = state["main"];
    EXPECT_TRUE(main["width"].is_number() && main["height"].is_number() &&
                bounded(main["width"].get<int>(), main["height"].get<int>()))
        << main.dump();
    EXPECT_EQ(main["decorated"], true) << main.dump();
  }
  XCloseDisplay(x);
}

// The real program on two monitors, at GDK_SCALE 1 and 2: every window it
// opens afresh (no saved state: the main window asks 1440 x 960, a content
// window its copy of that beside it, a sign-in window 520 x 720) opens with
// its frame wholly on a monitor, size and place fitted to the work area of
// the monitor it opens on, as saved sizes are. Before, a fresh size was
// never bounded: the main window reached past a 1366 x 768 primary, a sign-in
// window at GDK_SCALE=2 opened 1040 x 1440 on a 1080-high monitor, and a
// window manager's title bar took the bottom of a window as high as the work
// area below the screen.
TEST_P(WindowKinds, TheRealProgramOpensEveryNewWindowWithinTheWorkAreaOfItsMonitor) {
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    Layout layout;
    int scale;
  };
  const Case cases[] = {
      {"small primary beside a larger monitor", {"", {{0, 0, 1366, 768}, {1366, 0, 1920, 1080}}, 0}, 1},
      {"small primary beside a larger monitor, scale 2", {"", {{0, 0, 1366, 768}, {1366, 0, 1920, 1080}}, 0}, 2},
      {"larger primary right of a small one, scale 2", {"", {{0, 0, 1366, 768}, {1366, 0, 1920, 1080}}, 1}, 2},
  };
  const char* kMainTitle = "Velmora · AI 影音笔记伙伴";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Xvnc vnc("1366x768");
    ASSERT_TRUE(vnc.ok()) << vnc.error();
    ASSERT_EQ(vnc.set_layout(c.layout.screens, c.layout.primary), "");
    std::optional<WindowManager> wm;
    if (GetParam() == Wm::Openbox) {
      wm.emplace(vnc.display());
      ASSERT_EQ(wm->error(), "");
    }
    ::setenv("GDK_SCALE", std::to_string(c.scale).c_str(), 1);
    InspectedProgram program("velmora-real-fresh", vnc.display());
    ::unsetenv("GDK_SCALE");
    ASSERT_TRUE(program.ready()) << program.page.error() << "\n" << program.run.log_text();
    Display* x = program.x;
    auto frame_of = [&](const char* title) -> std::optional<Rect> {
      ::Window w = program.find(title);
      return w && (GetParam() == Wm::Bare || managed(x, w)) ? frame_rect(x, w) : std::nullopt;
    };
    // Each window's frame, once it is wholly on a monitor; the limit only
    // bounds a hang (a window out of reach stays so).
    auto in_reach = [&](const char* title) {
      return test_support::eventually(
          [&] {
            auto r = frame_of(title);
            return r && wholly_on_a_monitor(*r, c.layout.screens);
          },
          20s);
    };
    EXPECT_TRUE(in_reach(kMainTitle)) << frame_of(kMainTitle).value_or(Rect{}) << "\n" << program.run.log_text();
    ASSERT_EQ(program.page.invoke("create_content_window", Json::object()), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return program.run.log_text().find("Creating content window `main-2`") != std::string::npos; }));
    // The content window has the main window's title.
    auto both_in_reach = [&] {
      const auto shown = windows_titled(x, DefaultRootWindow(x), kMainTitle, program.run.pid());
      return shown.size() == 2 && std::all_of(shown.begin(), shown.end(), [&](::Window w) {
               auto r = (GetParam() == Wm::Bare || managed(x, w)) ? frame_rect(x, w) : std::nullopt;
               return r && wholly_on_a_monitor(*r, c.layout.screens);
             });
    };
    auto frames = [&] {
      std::string text;
      for (::Window w : windows_titled(x, DefaultRootWindow(x), kMainTitle, program.run.pid()))
        text += (std::ostringstream() << frame_rect(x, w).value_or(Rect{}) << " ").str();
      return text;
    };
    EXPECT_TRUE(test_support::eventually(both_in_reach, 20s)) << frames() << "\n" << program.run.log_text();
    const auto login = program.page.invoke("create_login_window", {{"platform", "youtube"}});
    ASSERT_TRUE(login.is_object() && login.contains("ok")) << login << "\n" << program.run.log_text();
    EXPECT_TRUE(in_reach("登录 youtube")) << frame_of("登录 youtube").value_or(Rect{}) << "\n" << program.run.log_text();
    ASSERT_TRUE(program.run.end(SIGTERM));
  }
}

// A capsule the application placed, maximised by the window manager and
// restored by the user, goes back to its place and size in whichever order
// the window manager takes the steps: the state or the geometry first, or
// the geometry in two steps, its size first (openbox's usual order) or its
// place first. Before, a size taken first left the maximised size at the
// old place as the normal one, and the capsule came back at (0, 0); a place
// taken first brought it back 340 x 90 at (0, 0).
TEST(MaximisingOrder, ARestoredCapsuleGoesBackToItsPlaceWhateverTheOrder) {
  using Order = ScriptedWindowManager::Order;
  namespace rec = app_core::recording;
  rec::CapsuleWindowConfig capsule;
  capsule.capsule_id = "o1";
  capsule.app_name = "Order";
  capsule.x = 300;
  capsule.y = 200;
  const Rect at{300, 200, 340, 90};
  struct Case {
    const char* name;
    Order order;
  };
  const Case cases[] = {
      {"the state first", Order::StateFirst},
      {"the geometry first", Order::GeometryFirst},
      {"the size, then the place and the state", Order::ResizeThenMove},
      {"the place, then the size and the state", Order::MoveThenResize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkFixture f;
    ASSERT_TRUE(f.gtk->start());
    std::optional<ScriptedWindowManager> wm(std::in_place, c.order);
    ASSERT_EQ(wm->error(), "");
    auto config = rec::capsule_window_config(capsule, rec::place_capsule(capsule, kScreenWidth, kScreenHeight));
    config.title = "ordered capsule";
    test_support::LogCapture log;
    ASSERT_TRUE(f.app().create_window("capsule-o1", config));
    auto w = *f.app().window("capsule-o1");
    ASSERT_TRUE(f.loop_until([&] { return gtk_test::shown_on_display(config.title); }, 10s));
    ASSERT_TRUE(settles_at(f, w, at)) << outer_rect(w);
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    user_adds_state(x, xid_of(config.title), "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    // The shell has handled the first step before the second comes.
    Delivered seen(config.title);
    ASSERT_TRUE(f.loop_until([&] { return wm->halfway(); }, 30s));
    ASSERT_TRUE(f.loop_until([&] { return seen.maximised || outer_rect(w) != at; }, 30s)) << outer_rect(w);
    f.drain();
    wm->go_on();
    ASSERT_TRUE(f.loop_until([&] { return seen.maximised && outer_rect(w) == Rect{0, 0, kScreenWidth, kScreenHeight}; }, 30s))
        << outer_rect(w);
    f.drain();
    user_sets_state(x, xid_of(config.title), false, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    EXPECT_TRUE(f.loop_until([&] { return !seen.maximised && outer_rect(w) == at; }, 10s)) << outer_rect(w);
    f.drain();
    EXPECT_EQ(outer_rect(w), at);
    EXPECT_EQ(log.text().find("moved onto a monitor"), std::string::npos) << log.text();
    ASSERT_TRUE(w.destroy());
    f.drain();
    wm.reset();
  }
}

// The maximised state follows a window manager that starts or ends while a
// window is maximised: one that starts takes the maximise over (it says the
// window is maximised, with its frame on the screen), one that ends leaves
// it to the shell; either way Zoom then takes the window back to its normal
// place. Before, a window the shell had maximised stayed at the work area's
// size under the new window manager's title bar with no maximised state,
// and after the window manager ended Zoom asked no one.
TEST(WindowManagerChange, TheMaximisedStateFollowsAWindowManagerThatComesOrGoes) {
  const Rect asked{100, 80, 700, 500};
  for (const bool arrives : {true, false}) {
    SCOPED_TRACE(arrives ? "a window manager starts" : "the window manager ends");
    GtkFixture f;
    ASSERT_TRUE(f.app().set_menu(
        shell::Menu{{shell::MenuItem::submenu("Window", {shell::MenuItem::item("predefined:maximize", "Zoom")})}}));
    ASSERT_TRUE(f.gtk->start());
    std::optional<WindowManager> wm;
    if (!arrives) {
      wm.emplace();
      ASSERT_EQ(wm->error(), "");
    }
    auto w = open_state_window(f, asked, true);
    ASSERT_TRUE(settles_in_state(f, w, true, asked)) << outer_rect(w);
    if (!arrives) ASSERT_TRUE(f.loop_until([&] { return x_maximised(x_window("state")); }, 20s));
    // Zoom is chosen once the shell has handled the change.
    test_support::LogCapture log;
    if (arrives) {
      wm.emplace();
      ASSERT_EQ(wm->error(), "");
      EXPECT_TRUE(f.loop_until(
          [&] {
            return log.text().find("a window manager started") != std::string::npos && x_maximised(x_window("state")) &&
                   w.is_maximized().value_or(false) && inside_screen(outer_rect(w));
          },
          20s))
          << outer_rect(w) << "\n" << log.text();
    } else {
      wm.reset();
      EXPECT_TRUE(f.loop_until([&] { return log.text().find("the window manager ended") != std::string::npos; }, 20s))
          << log.text();
    }
    f.drain();
    ASSERT_TRUE(choose_zoom("state"));
    EXPECT_TRUE(settles_in_state(f, w, false, asked)) << outer_rect(w) << " maximised " << w.is_maximized().value_or(false) << "\n" << log.text();
    ASSERT_TRUE(w.destroy());
    f.drain();
    wm.reset();
  }
}

// Zoom chosen the moment a window manager has framed a window the shell
// maximised, before the shell hears of it, restores the window. Before, the
// shell's restore sent the place at once and the size only at its next
// layout; the frame was fitted meanwhile around the old size at the new
// place, and the window went back to the whole work area, not maximised.
TEST(WindowManagerChange, ZoomChosenAsAWindowManagerFramesAMaximisedWindowRestoresIt) {
  const Rect asked{100, 80, 700, 500};
  GtkFixture f;
  ASSERT_TRUE(f.app().set_menu(
      shell::Menu{{shell::MenuItem::submenu("Window", {shell::MenuItem::item("predefined:maximize", "Zoom")})}}));
  ASSERT_TRUE(f.gtk->start());
  auto w = open_state_window(f, asked, true);
  ASSERT_TRUE(settles_in_state(f, w, true, asked)) << outer_rect(w);
  const ::Window xid = x_window("state");
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  WindowManager wm;
  ASSERT_EQ(wm.error(), "");
  // The loop is not turned until Zoom is chosen.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, xid, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        return parent != 0 && parent != root;
      },
      20s));
  test_support::LogCapture log;
  ASSERT_TRUE(choose_zoom("state"));
  EXPECT_TRUE(settles_in_state(f, w, false, asked))
      << outer_rect(w) << " maximised " << w.is_maximized().value_or(false) << "\n" << log.text();
  ASSERT_TRUE(w.destroy());
  f.drain();
}

}  // namespace

// The application's icon on real windows: what the X server holds in each
// window's _NET_WM_ICON after the icon is set, for new windows and after a
// restart, for pictures of every size up to the window icon's cap.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app_core/app_icon/app_icon.h"
#include "gtk_test_support.h"
#include "support/icon_files.h"

// Last: X11 headers define names (None, Status) that clash with others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using gtk_test::Commands;
using gtk_test::GtkFixture;
using namespace std::chrono_literals;

// One picture of a window's _NET_WM_ICON: its size and its first pixel (ARGB).
struct NetIcon {
  unsigned long width = 0, height = 0, first_pixel = 0;
};

// The pictures X holds in window `title`'s _NET_WM_ICON, in order; none
// when it has none.
std::vector<NetIcon> net_wm_icons(const std::string& title) {
  GtkWidget* window = gtk_test::toplevel_titled(title);
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  if (!gdk) return {};
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<NetIcon> icons;
  if (XGetWindowProperty(x, gdk_x11_window_get_xid(gdk), XInternAtom(x, "_NET_WM_ICON", False), 0, 1 << 22, False,
                         XA_CARDINAL, &got, &format, &count, &after, &data) == Success &&
      data) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; got == XA_CARDINAL && format == 32 && at + 2 < count;) {
      NetIcon icon{v[at], v[at + 1], 0};
      const unsigned long pixels = icon.width * icon.height;
      if (pixels == 0 || at + 2 + pixels > count) break;
      icon.first_pixel = v[at + 2] & 0xFFFFFFFFul;
      icons.push_back(icon);
      at += 2 + pixels;
    }
    XFree(data);
  }
  return icons;
}

std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
  const auto file = test_support::png_file(test_support::rgba_pixels(width, height, rgba), width, height);
  return {file.begin(), file.end()};
}

// Whether window `title` shows the picture: X holds icons of it (opaque red)
// whose largest is the picture's own size up to 256 a side, all within what
// one property carries.
::testing::AssertionResult shows_icon(const std::string& title, std::uint32_t width, std::uint32_t height) {
  const auto icons = net_wm_icons(title);
  if (icons.empty()) return ::testing::AssertionFailure() << title << " has no _NET_WM_ICON";
  unsigned long units = 0, largest = 0;
  for (const auto& icon : icons) {
    units += 2 + icon.width * icon.height;
    largest = std::max({largest, icon.width, icon.height});
    if (icon.first_pixel != 0xFFFF0000ul)
      return ::testing::AssertionFailure() << title << ": an icon of " << icon.width << "x" << icon.height
                                           << " begins with pixel " << std::hex << icon.first_pixel;
  }
  const unsigned long want = std::min<unsigned long>(256, std::max(width, height));
  if (largest != want)
    return ::testing::AssertionFailure() << title << ": largest icon " << largest << ", not " << want;
  if (units > 262144) return ::testing::AssertionFailure() << title << ": " << units << " units";
  return ::testing::AssertionSuccess();
}

bool open_window(GtkFixture& f, const std::string& label, const std::string& title) {
  if (!f.app().create_window(label, gtk_test::page_window("color.html", title, 400, 300))) return false;
  return f.loop_until([&] { return gtk_test::shown_on_display(title); }, 20s);
}

// Pictures of every size set as the application's icon: each open window
// and each one opened later shows it. Before, a picture of 512 x 512 or more
// (2 + w x h past the 262,144 units one X property carries) left every
// window with no icon at all, with only a warning from GDK, and the command
// said it had switched.
TEST(WindowIcon, EverySizeOfPictureReachesTheWindows) {
  struct Case {
    std::uint32_t width, height;
  };
  const Case cases[] = {{64, 64}, {511, 511}, {512, 512}, {1024, 1024}, {1024, 300}, {40, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    GtkFixture f;
    ASSERT_TRUE(f.gtk->start());
    ASSERT_TRUE(open_window(f, "main", "icon main"));
    const auto png = png_of(c.width, c.height, 0xFF0000FF);
    auto set = app_core::app_icon::set_icon_on_all_windows(f.app(), std::span<const std::uint8_t>(png));
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(f.loop_until([&] { return static_cast<bool>(shows_icon("icon main", c.width, c.height)); }, 10s));
    EXPECT_TRUE(shows_icon("icon main", c.width, c.height));
    ASSERT_TRUE(open_window(f, "later", "icon later"));
    EXPECT_TRUE(shows_icon("icon later", c.width, c.height));
  }
}

// A large icon in the cache comes back at the next start on the windows
// open then and on those opened later. Before, it was "restored" and absent.
TEST(WindowIcon, ALargeCachedIconComesBackAtTheNextStart) {
  test_support::TempDir root("velmora-icon-restart");
  // Nearly the cap, and within the cache's 4 MiB uncompressed.
  const auto png = png_of(1024, 1000, 0xFF0000FF);
  {
    GtkFixture first({}, {}, root.path());
    auto dir = app_core::app_icon::app_icon_cache_dir(first.app());
    ASSERT_TRUE(dir) << dir.error();
    auto saved = app_core::app_icon::save_app_icon_cache(first.app(), "c1024", png);
    ASSERT_TRUE(saved) << saved.error();
  }
  GtkFixture f({}, {}, root.path());
  ASSERT_TRUE(f.gtk->start());
  ASSERT_TRUE(open_window(f, "main", "restart main"));
  app_core::app_icon::apply_saved_app_icon(f.app());
  EXPECT_TRUE(f.loop_until([&] { return static_cast<bool>(shows_icon("restart main", 1024, 1000)); }, 10s));
  EXPECT_TRUE(shows_icon("restart main", 1024, 1000));
  ASSERT_TRUE(open_window(f, "later", "restart later"));
  EXPECT_TRUE(shows_icon("restart later", 1024, 1000));
}

}  // namespace

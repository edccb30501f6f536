// Window state kept across runs: `.window-state.json` (or the file the
// application's window-state settings name) in the configuration folder, one
// entry per window label with its size, position, maximised, visible,
// decorated and full-screen state (logical pixels). Only the kinds the
// settings keep are written and restored; a field of a kind left out is
// ignored when an older file still holds it. A window gets its
// entry back right after it is built; the entry is recorded when the window
// closes and, for every open window, when the loop ends. The file is always
// written whole (temporary file, then rename).
//
// A restored position that lies on no monitor of this desktop (a monitor
// that is gone) is moved onto the primary one. A restored size is at least
// the window's minimum (400 a side for a window with none) and at most the
// work area of its monitor; decorations come back on, never off (a window
// without a frame could not be moved or closed). Visibility is recorded but
// never restored: a window shows or hides as the application opens it (an
// application must not start invisible because it last ended in the tray).
// Only the application's own windows are kept; sign-in windows are not.
//
// A window the user cannot resize opens at the size the application asks
// for; when that differs from the size it was saved at, the saved place is
// moved so that the window keeps the saved bottom-right corner. A window the
// application places itself (the recording strip, the quick-input window,
// the capsules) gets back only a place the user left it at, pulled wholly
// into a work area; while it lies where the application put it, its entry
// holds no place. The pet keeps its place in its own file and gets nothing.
//
// The same rule brings windows back when the monitors change: one the
// application places is pulled whole into the work area of its monitor, any
// other only when nothing of it is left to grab (`bring_onto_monitor`).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/state_file.h"
#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"
#include "platform/created_files.h"

namespace shell {

namespace {

// Far more than any number of windows' entries take.
constexpr std::size_t kMaxWindowStateBytes = 1 << 20;

// The smallest side a saved size gives back to a window with no minimum of
// its own (logical pixels; its configured size when that is smaller).
constexpr double kSmallestRestoredSide = 400;

std::optional<int> int_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || std::fabs(v) > kMaxWindowOffset) return std::nullopt;
  return static_cast<int>(std::lround(v));
}

bool bool_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Whether the rectangle overlaps some monitor's work area by at least a
// corner a user can grab (50 logical pixels each way).
bool on_some_monitor(int x, int y, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle work{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &work);
    int left = std::max(x, work.x), right = std::min(x + width, work.x + work.width);
    int top = std::max(y, work.y), bottom = std::min(y + height, work.y + work.height);
    if (right - left >= 50 && bottom - top >= 50) return true;
  }
  return false;
}

// The settings of the application a back end serves (the defaults before
// it is attached).
WindowStateSettings state_settings(const std::optional<App>& app) {
  return app ? app->config().window_state : WindowStateSettings{};
}

bool keeps(const std::optional<App>& app, unsigned kind) { return (state_settings(app).kinds & kind) != 0; }

}  // namespace

std::filesystem::path GtkBackend::window_state_path() const {
  std::string file = state_settings(app()).file;
  const std::filesystem::path name(file);
  if (file.empty() || name.filename() != name || file == "." || file == "..") file = kDefaultWindowStateFile;
  return paths_.app_config / file;
}

void GtkBackend::load_window_states() {
  if (window_states_loaded_) return;
  window_states_loaded_ = true;
  const auto path = window_state_path();
  auto found = platform::read_state_file(path, kMaxWindowStateBytes, kGtkLog);
  window_states_left_alone_ = found.left_alone;
  if (!found.text) return;
  auto parsed = nlohmann::json::parse(*found.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    window_states_left_alone_ =
        !platform::set_aside_state_file(path, parsed.is_discarded() ? "not JSON" : "not a JSON object", kGtkLog);
    return;
  }
  // Only what an entry can hold is kept: per label an object of plain
  // values. Anything else would be written back at the next save, and a
  // deeply nested value costs the writer a stack frame per level.
  bool dropped = false;
  window_states_ = nlohmann::json::object();
  for (auto& [label, entry] : parsed.items()) {
    if (!entry.is_object()) {
      dropped = true;
      continue;
    }
    auto& kept = window_states_[label] = nlohmann::json::object();
    for (auto& [key, value] : entry.items()) {
      if (value.is_primitive()) kept[key] = std::move(value);
      else dropped = true;
    }
  }
  if (dropped)
    window_states_left_alone_ = !platform::set_aside_state_file(path, "values that are no window's state", kGtkLog);
}

GtkWin::Rect GtkBackend::current_rect(const GtkWin& w) {
  GtkWin::Rect r;
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_get_position(win, &r.x, &r.y);
  gtk_window_get_size(win, &r.width, &r.height);
  return r;
}

void GtkBackend::note_normal_rect(GtkWin& w) {
  if (w.maximized || w.fullscreen || !gtk_widget_get_visible(w.window)) return;
  if (!w.on_screen) return;  // not where the user sees it yet
  if (GdkWindow* gdk = gtk_widget_get_window(w.window))
    if (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return;
  const auto r = current_rect(w);
  if (w.normal && *w.normal == r) return;
  // A window manager's maximise takes at most two steps before its state.
  constexpr std::size_t kKept = 4;
  w.normal_history.push_back(r);
  if (w.normal_history.size() > kKept) w.normal_history.pop_front();
  w.normal = r;
}

std::optional<GtkWin::Rect> GtkBackend::normal_before_maximise(GtkWin& w) {
  const auto now = current_rect(w);
  // None noted yet: where it was asked to open.
  const auto known = w.normal ? w.normal : w.asked_place;
  // Said before any step: the window is still where the user left it.
  if (!at_maximised_place(now)) return known;
  const GdkRectangle work = work_area_near(now.x + now.width / 2, now.y + now.height / 2);
  const bool maximised_size = now.width >= work.width - kMaximisedFrame && now.height >= work.height - kMaximisedFrame;
  auto& history = w.normal_history;
  while (!history.empty()) {
    const auto& last = history.back();
    // The size taken (at the old place or the new one).
    const bool sized = maximised_size && last.width == now.width && last.height == now.height;
    // The place taken first: the maximised place, at the size noted before.
    const bool moved = history.size() >= 2 && last.x == now.x && last.y == now.y &&
                       history[history.size() - 2].width == last.width &&
                       history[history.size() - 2].height == last.height;
    if (!sized && !moved) break;
    history.pop_back();
  }
  if (history.empty()) return known;
  return history.back();
}

void GtkBackend::record_window_state(const GtkWin& w) {
  if (!w.window || !w.trusted) return;
  // Nothing known of a window the display never reported: its saved entry stays.
  if (display_ended_ && !w.reported && !w.normal) return;
  load_window_states();
  GtkWindow* win = GTK_WINDOW(w.window);
  nlohmann::json entry = nlohmann::json::object();
  // Once the display is gone the window's place is what was last reported.
  auto r = display_ended_ ? w.reported.value_or(w.normal.value_or(GtkWin::Rect{})) : current_rect(w);
  // A maximised or full-screen window keeps the place and size it had
  // before, for when the user un-maximises it.
  if (w.maximized || w.fullscreen) {
    if (w.normal) {
      r = *w.normal;
    } else if (window_states_.contains(w.label)) {
      const auto& old = window_states_[w.label];
      r.x = int_field(old, "x").value_or(r.x);
      r.y = int_field(old, "y").value_or(r.y);
      r.width = int_field(old, "width").value_or(r.width);
      r.height = int_field(old, "height").value_or(r.height);
    }
  }
  const auto a = app();
  // A window the application places, still where its rule put it, has no
  // place of the user's: it opens where the rule says the next time.
  const bool users_place = !w.config.placed_by_application || !w.application_place ||
                           w.application_place->x != r.x || w.application_place->y != r.y;
  if (keeps(a, kWindowStatePosition) && users_place) {
    entry["x"] = r.x;
    entry["y"] = r.y;
  }
  if (keeps(a, kWindowStateSize)) {
    entry["width"] = r.width;
    entry["height"] = r.height;
  }
  if (keeps(a, kWindowStateMaximized)) entry["maximized"] = w.maximized;
  if (keeps(a, kWindowStateVisible)) entry["visible"] = static_cast<bool>(gtk_widget_get_visible(w.window));
  if (keeps(a, kWindowStateDecorations)) entry["decorated"] = static_cast<bool>(gtk_window_get_decorated(win));
  if (keeps(a, kWindowStateFullscreen)) entry["fullscreen"] = w.fullscreen;
  window_states_[w.label] = std::move(entry);
}

void GtkBackend::save_window_states() {
  if (!window_states_loaded_ || window_states_left_alone_) return;
  (void)platform::make_folders(paths_.app_config);
  if (auto failed = platform::replace_file_atomically(window_state_path(), window_states_.dump(2) + "\n"))
    logging::warn(kGtkLog, "window state not saved to {}: {}", window_state_path().string(),
                  std::strerror(failed->error));
}

namespace {

// The shell moves window `w` from `from` to `to`: a window at the
// application's place stays at the application's place.
void moved_by_the_shell(GtkWin& w, const GtkWin::Rect& from, const GtkWin::Rect& to) {
  if (w.application_place && w.application_place->x == from.x && w.application_place->y == from.y)
    w.application_place = to;
}

}  // namespace

GtkWin::Rect GtkBackend::onto_monitor(GtkWin::Rect r, bool whole) {
  if (whole) {
    // Whole in the work area of the monitor holding its centre, else of the
    // nearest one: the rule the application places its windows by.
    const auto placed = onto_work_area(display_monitors(), {static_cast<double>(r.x), static_cast<double>(r.y),
                                                  static_cast<double>(r.width), static_cast<double>(r.height)});
    r.x = static_cast<int>(std::lround(placed.x));
    r.y = static_cast<int>(std::lround(placed.y));
  } else if (!on_some_monitor(r.x, r.y, r.width, r.height)) {
    // Its monitor is gone: onto the primary one, centred in its work area.
    const GdkRectangle work = work_area_near(INT_MIN, INT_MIN);
    r.x = work.x + std::max(0, (work.width - r.width) / 2);
    r.y = work.y + std::max(0, (work.height - r.height) / 2);
  }
  return r;
}

void GtkBackend::bring_onto_monitor(GtkWin& w, bool leaving_state) {
  if (!w.window || w.destroying || w.fullscreen || (w.maximized && !w.maximized_here)) return;
  GtkWindow* win = GTK_WINDOW(w.window);
  if (w.maximized_here) {
    // Maximised here: it covers its monitor's work area, as it now is.
    const auto normal = w.normal.value_or(current_rect(w));
    const GdkRectangle work = work_area_near(normal.x + normal.width / 2, normal.y + normal.height / 2);
    move_resize_now(w, {work.x, work.y, work.width, work.height});
    if (w.normal) w.normal = onto_monitor(*w.normal, w.config.placed_by_application);
    return;
  }
  // Just out of full screen or a window manager's maximise, the toolkit may
  // still hold that size (with the place already restored): the window goes
  // back to its normal place and size, which are what must be within reach.
  // With none known, that mix is no place to move it from; the window
  // manager restores what it kept.
  if (leaving_state && !w.normal) return;
  const auto now = leaving_state ? *w.normal : current_rect(w);
  auto placed = now;
  if (w.config.resizable) placed = within_work_area_size(placed);
  placed = onto_monitor(placed, w.config.placed_by_application);
  if (placed == now) return;
  logging::info(kGtkLog, "window `{}` moved onto a monitor: {}x{} at ({}, {}) to {}x{} at ({}, {})", w.label,
                now.width, now.height, now.x, now.y, placed.width, placed.height, placed.x, placed.y);
  if (placed.width != now.width || placed.height != now.height) gtk_window_resize(win, placed.width, placed.height);
  gtk_window_move(win, placed.x, placed.y);
  moved_by_the_shell(w, now, placed);
  w.normal = placed;
}

GtkWin::Rect GtkBackend::fresh_rect(const WindowConfig& c, int width, int height) {
  GdkRectangle work{};
  GtkWin::Rect r{0, 0, width, height};
  if (c.x && c.y) {
    r.x = static_cast<int>(std::lround(*c.x));
    r.y = static_cast<int>(std::lround(*c.y));
    // The monitor holding its centre, else the nearest one: the monitors
    // and the asked place compared in logical pixels.
    const auto area = work_area_for(display_monitors(), {static_cast<double>(r.x), static_cast<double>(r.y),
                                                         static_cast<double>(width), static_cast<double>(height)});
    if (!area) return r;
    work = {static_cast<int>(std::lround(area->x)), static_cast<int>(std::lround(area->y)),
            static_cast<int>(std::lround(area->width)), static_cast<int>(std::lround(area->height))};
  } else {
    work = work_area_near(INT_MIN, INT_MIN);  // the primary monitor
  }
  if (work.width <= 0 || work.height <= 0) return r;
  r.width = std::min(r.width, work.width);
  r.height = std::min(r.height, work.height);
  if (c.x && c.y) {
    const auto placed = clamp_into({static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                                    static_cast<double>(r.height)},
                                   {static_cast<double>(work.x), static_cast<double>(work.y),
                                    static_cast<double>(work.width), static_cast<double>(work.height)});
    r.x = static_cast<int>(std::lround(placed.x));
    r.y = static_cast<int>(std::lround(placed.y));
  } else {
    r.x = work.x + (work.width - r.width) / 2;
    r.y = work.y + (work.height - r.height) / 2;
  }
  return r;
}

void GtkBackend::fit_frame_into_work_area(GtkWin& w) {
  if (!w.fit_frame || w.destroying || w.maximized || w.fullscreen || w.maximized_here) return;
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk || !w.on_screen) return;
  // The frame is the window manager's word; until it says, none is known.
  const auto said = frame_size(w.window);
  if (!said) return;
  // The frame read from the server now, around the size of the configure
  // being handled. That configure may be older: while the window manager
  // moves or sizes the window (a maximise it has not announced yet), the
  // two apart would pass for a larger frame and send the window to the
  // corner. Such a reading waits for the next configure; a pixel apart is
  // the rounding of a scaled frame.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  const int frame_width = frame.width - width, frame_height = frame.height - height;
  if (std::abs(frame_width - said->width) > 1 || std::abs(frame_height - said->height) > 1) return;
  w.fit_frame = false;
  if (frame_width <= 0 && frame_height <= 0) return;  // no frame to fit
  const GdkRectangle work = work_area_near(frame.x + frame.width / 2, frame.y + frame.height / 2);
  if (work.width <= 0 || work.height <= 0) return;
  const int fitted_width = std::max(1, std::min(width, work.width - frame_width));
  const int fitted_height = std::max(1, std::min(height, work.height - frame_height));
  const auto placed = clamp_into(
      {static_cast<double>(frame.x), static_cast<double>(frame.y), static_cast<double>(fitted_width + frame_width),
       static_cast<double>(fitted_height + frame_height)},
      {static_cast<double>(work.x), static_cast<double>(work.y), static_cast<double>(work.width),
       static_cast<double>(work.height)});
  const GtkWin::Rect now{frame.x, frame.y, width, height};
  const GtkWin::Rect fitted{static_cast<int>(std::lround(placed.x)), static_cast<int>(std::lround(placed.y)),
                            fitted_width, fitted_height};
  if (fitted == now) return;
  logging::info(kGtkLog, "window `{}` fitted with its frame into the work area: {}x{} at ({}, {}) to {}x{} at ({}, {})",
                w.label, now.width, now.height, now.x, now.y, fitted.width, fitted.height, fitted.x, fitted.y);
  if (fitted.width != width || fitted.height != height) {
    if (w.config.resizable)
      set_size_hints(w, fitted.width, fitted.height);
    else
      hold_size(w, fitted.width, fitted.height);
    gtk_window_resize(GTK_WINDOW(w.window), fitted.width, fitted.height);
  }
  gtk_window_move(GTK_WINDOW(w.window), fitted.x, fitted.y);
  moved_by_the_shell(w, now, fitted);
  w.normal = fitted;
}

GtkWin::Rect GtkBackend::within_work_area_size(GtkWin::Rect r) {
  const GdkRectangle work = work_area_near(r.x + r.width / 2, r.y + r.height / 2);
  if (work.width > 0) r.width = std::min(r.width, work.width);
  if (work.height > 0) r.height = std::min(r.height, work.height);
  return r;
}

bool GtkBackend::restore_window_state(GtkWin& w) {
  if (!w.trusted || w.config.place_kept_by_application) return false;
  load_window_states();
  auto it = window_states_.find(w.label);
  if (it == window_states_.end() || !it->is_object()) return false;
  const auto& s = *it;
  GtkWindow* win = GTK_WINDOW(w.window);
  const auto a = app();
  if (w.config.placed_by_application) {
    // Only the place the user left it at comes back, wholly in the work
    // area of its monitor; the rest is the application's.
    const auto x = keeps(a, kWindowStatePosition) ? int_field(s, "x") : std::nullopt;
    const auto y = keeps(a, kWindowStatePosition) ? int_field(s, "y") : std::nullopt;
    if (!x || !y || !w.application_place) return false;
    const auto placed = onto_monitor({*x, *y, w.application_place->width, w.application_place->height}, true);
    logging::info(kGtkLog, "window `{}` opens at the place it was left: ({}, {})", w.label, placed.x, placed.y);
    gtk_window_move(win, placed.x, placed.y);
    w.normal = placed;
    return false;
  }
  // A window the user cannot resize keeps the size the application asks
  // for; only windows the user sizes get their saved size back.
  const bool fixed = !w.config.resizable;
  std::optional<int> width, height, x, y;
  if (keeps(a, kWindowStateSize)) {
    width = int_field(s, "width");
    height = int_field(s, "height");
  }
  if (keeps(a, kWindowStatePosition)) {
    x = int_field(s, "x");
    y = int_field(s, "y");
  }
  const bool saved_size = width && height && *width > 0 && *height > 0 && *width <= kMaxWindowSide &&
                          *height <= kMaxWindowSide;
  const int saved_width = saved_size ? *width : 0, saved_height = saved_size ? *height : 0;
  if (!fixed && saved_size) {
    // A size no one could use is not given back: at least the window's own
    // minimum (or, without one, a window a page fits in), at most the work
    // area of the monitor it comes back on.
    auto floor_of = [](double minimum, double configured) {
      return static_cast<int>(std::lround(minimum > 0 ? minimum : std::min(configured, kSmallestRestoredSide)));
    };
    GtkWin::Rect r{x.value_or(INT_MIN / 2), y.value_or(INT_MIN / 2), *width, *height};
    r.width = std::max(r.width, floor_of(w.config.min_width, w.config.width));
    r.height = std::max(r.height, floor_of(w.config.min_height, w.config.height));
    // Without a saved place (or with one on no monitor now) it opens on the
    // primary monitor.
    if (!x || !y || !on_some_monitor(r.x, r.y, r.width, r.height)) {
      const GdkRectangle primary = work_area_near(INT_MIN, INT_MIN);
      r.x = primary.x;
      r.y = primary.y;
    }
    r = within_work_area_size(r);
    width = r.width;
    height = r.height;
    gtk_window_resize(win, *width, *height);
  } else {
    width = height = std::nullopt;
  }
  const int wv = width.value_or(fixed ? w.fixed_width : static_cast<int>(w.config.width));
  const int hv = height.value_or(fixed ? w.fixed_height : static_cast<int>(w.config.height));
  if (x && y) {
    int left = *x, top = *y;
    // A fixed-size window that comes back at another size than it was saved
    // at keeps the bottom-right corner it was saved with.
    if (fixed && saved_size) {
      left += saved_width - wv;
      top += saved_height - hv;
    }
    // Small fixed windows lie whole in a work area.
    const auto placed = onto_monitor({left, top, wv, hv}, fixed && on_some_monitor(left, top, wv, hv));
    left = placed.x;
    top = placed.y;
    gtk_window_move(win, left, top);
    w.normal = GtkWin::Rect{left, top, wv, hv};
  }
  // Decorations come back on, never off: a window without its title bar
  // cannot be moved or closed by the user, so it opens as configured.
  if (keeps(a, kWindowStateDecorations) && bool_field(s, "decorated")) gtk_window_set_decorated(win, TRUE);
  if (keeps(a, kWindowStateFullscreen) && bool_field(s, "fullscreen")) gtk_window_fullscreen(win);
  if (!keeps(a, kWindowStateMaximized)) return false;
  auto maximized = s.find("maximized");
  if (maximized == s.end() || !maximized->is_boolean()) return false;
  if (maximized->get<bool>()) maximize(w);
  return true;
}

}  // namespace shell

/*
 * Drives windows by label through the application's backend and works out where a window belongs
 * among the monitors. A handle holds only the shared application core and a label, so its methods
 * build an `App` from that core when called and keep no window state of their own. Actions go
 * through `act`, changes through `update` and readings through `query`, and the backend's errors
 * come back to the caller. The setters for size, position and decoded icon run their check first
 * and send nothing when it fails. Placement runs from `monitor_for_centre` through `work_area_for`
 * to `clamp_into`, turning physical pixels into logical ones on the way.
 */
#include "shell/window.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/backend.h"

namespace shell {

// Takes shared ownership of the core rather than a reference to `app`, so the handle may outlive
// the `App` it was made from. The label is not checked here.
Window::Window(const App& app, std::string label) : core_(app.core()), label_(std::move(label)) {}

std::optional<Monitor> monitor_for_centre(const std::vector<Monitor>& monitors, double x, double y) {
  const Monitor* nearest = nullptr;
  // Means nothing until `nearest` is set, which is why the test below looks at the pointer first.
  double nearest_distance = 0;
  for (const auto& m : monitors) {
    const double left = m.position.x, top = m.position.y;
    const double right = left + m.size.width, bottom = top + m.size.height;
    // The right and bottom edges are exclusive, so a point on a shared edge has one owner: with
    // monitors spanning 0 to 1920 and 1920 to 3840, x = 1920 belongs to the second.
    if (x >= left && x < right && y >= top && y < bottom) return m;
    // How far the point is from the monitor's rectangle.
    const double dx = x < left ? left - x : x >= right ? x - right : 0;
    // An axis on which the point lies within the monitor's span adds nothing. For a 1920x1080
    // monitor at the origin, the point (1923, 1084) gives dx = 3 and dy = 4, a distance of 5.
    const double dy = y < top ? top - y : y >= bottom ? y - bottom : 0;
    const double distance = std::hypot(dx, dy);
    // The strict comparison leaves a tie with the monitor listed first.
    if (!nearest || distance < nearest_distance) {
      nearest = &m;
      nearest_distance = distance;
    }
  }
  if (!nearest) return std::nullopt;
  return *nearest;
}

LogicalRect logical_work_area(const Monitor& monitor) {
  // A scale factor of zero or less counts as 1, which keeps the divisions below meaningful.
  const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  const auto& area = monitor.work_area;
  // A desktop that reports no work area leaves the whole monitor free.
  if (area.size.width == 0 || area.size.height == 0)
    return {monitor.position.x / scale, monitor.position.y / scale, monitor.size.width / scale,
            monitor.size.height / scale};
  // At a scale factor of 2, a physical area of 2880x1680 at (0, 40) becomes 1440x840 at (0, 20).
  return {area.position.x / scale, area.position.y / scale, area.size.width / scale, area.size.height / scale};
}

LogicalRect clamp_into(LogicalRect r, const LogicalRect& area) {
  // The inner `min` pulls the far edge in and the outer `max` has the last word, so the near edge
  // wins when both cannot fit. In an area from 0 to 1000, a width of 300 at x = 900 moves to 700;
  // a width of 1200 first gets -200, then 0.
  r.x = std::max(area.x, std::min(r.x, area.x + area.width - r.width));
  r.y = std::max(area.y, std::min(r.y, area.y + area.height - r.height));
  return r;
}

std::optional<LogicalRect> work_area_for(const std::vector<Monitor>& monitors, const LogicalRect& r) {
  // The monitors' places in logical pixels, each by its own scale factor, so
  // the centre is compared in the window's units.
  std::vector<Monitor> logical = monitors;
  // Only position and size are converted; `work_area` in these copies stays physical, so they
  // serve to choose a monitor and not to answer with.
  for (auto& m : logical) {
    const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    // The fields are integers, so the quotients are rounded: 1366 pixels at a scale factor of 1.5
    // become 911. Rounding can open a one-pixel gap between neighbours, and a centre falling there
    // still gets the nearest monitor.
    m.position = {static_cast<std::int32_t>(std::lround(m.position.x / scale)),
                  static_cast<std::int32_t>(std::lround(m.position.y / scale))};
    m.size = {static_cast<std::uint32_t>(std::lround(m.size.width / scale)),
              static_cast<std::uint32_t>(std::lround(m.size.height / scale))};
  }
  const auto chosen = monitor_for_centre(logical, r.x + r.width / 2, r.y + r.height / 2);
  if (!chosen) return std::nullopt;
  // The choice comes back as a copy, so its index is found by comparing whole monitors. The answer
  // is then taken from the unconverted entry; a converted one without a work area would have its
  // position and size divided twice.
  for (std::size_t i = 0; i < logical.size(); ++i)
    if (logical[i] == *chosen) return logical_work_area(monitors[i]);
  return std::nullopt;
}

LogicalRect onto_work_area(const std::vector<Monitor>& monitors, LogicalRect r) {
  const auto area = work_area_for(monitors, r);
  return area ? clamp_into(r, *area) : r;
}

namespace {
// `std::to_chars` without a format writes the shortest text that reads back as the same number, so
// 800 shows as "800" and not "800.000000". Infinities and NaN have a text too, which matters
// because the checks below report them.
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}
}  // namespace

runtime::Result<void> check_window_label(const std::string& label) {
  if (label.empty()) return runtime::Err("window label must not be empty");
  // Length is tested before the characters, so an overlong label is reported by its size and not
  // repeated in the message.
  if (label.size() > kMaxWindowLabelBytes)
    return runtime::Err("window label is too long (" + std::to_string(label.size()) + " bytes, at most " +
                        std::to_string(kMaxWindowLabelBytes) + ")");
  for (char ch : label) {
    // The test is per byte: a letter outside ASCII is made of UTF-8 bytes from 0x80 up, which
    // match none of the ranges.
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok)
      return runtime::Err("window label `" + label +
                          "` may hold only ASCII letters, digits, \"-\", \"/\", \":\" and \"_\"");
  }
  return {};
}

runtime::Result<void> check_window_size(double width, double height) {
  // Zero passes, while negative, infinite and NaN sides do not. A width of -1 with a height of 600
  // is reported as "-1x600", both sides shown even when one is at fault.
  auto ok = [](double v) { return std::isfinite(v) && v >= 0 && v <= kMaxWindowSide; };
  if (ok(width) && ok(height)) return {};
  return runtime::Err("window size " + shortest(width) + "x" + shortest(height) + " is out of range (0 to " +
                      std::to_string(static_cast<long long>(kMaxWindowSide)) + " logical pixels a side)");
}

runtime::Result<void> check_window_position(double x, double y) {
  // The limit is on the absolute value because negative positions are ordinary: a monitor left of
  // the origin has them.
  auto ok = [](double v) { return std::isfinite(v) && std::abs(v) <= kMaxWindowOffset; };
  if (ok(x) && ok(y)) return {};
  return runtime::Err("window position (" + shortest(x) + ", " + shortest(y) + ") is out of range (at most " +
                      std::to_string(static_cast<long long>(kMaxWindowOffset)) + " logical pixels from the origin)");
}

runtime::Result<void> check_window_icon(const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0)
    return runtime::Err("window icon is empty (" + std::to_string(icon.width) + "x" + std::to_string(icon.height) + ")");
  if (icon.width > kMaxWindowIconSide || icon.height > kMaxWindowIconSide)
    return runtime::Err("window icon of " + std::to_string(icon.width) + "x" + std::to_string(icon.height) +
                        " is larger than " + std::to_string(kMaxWindowIconSide) + " pixels a side");
  // Widened before multiplying so the product is computed in 64 bits. A 32x32 icon needs 4096
  // bytes, and the side limit above caps the need at 4194304.
  const std::uint64_t need = std::uint64_t{icon.width} * icon.height * 4;
  if (icon.rgba.size() != need)
    return runtime::Err("window icon of " + std::to_string(icon.width) + "x" + std::to_string(icon.height) +
                        " needs " + std::to_string(need) + " bytes of RGBA, got " + std::to_string(icon.rgba.size()));
  return {};
}

namespace {

// `pick` must read the field that `what` asks for; nothing here ties the two together. `T` cannot
// be deduced from the arguments, so callers name it.
template <class T, class Pick>
runtime::Result<T> query(const std::shared_ptr<AppCore>& core, const std::string& label, WindowQuery what,
                         Pick pick) {
  auto info = App(core).backend().window_query(label, what);
  if (!info) return runtime::Err(info.error());
  return pick(*info);
}

runtime::Result<void> act(const std::shared_ptr<AppCore>& core, const std::string& label, WindowAction action) {
  return App(core).backend().window_action(label, action);
}

// Each setter below fills one field of a fresh `WindowUpdate`, leaving the others as constructed.
runtime::Result<void> update(const std::shared_ptr<AppCore>& core, const std::string& label,
                             WindowUpdate change) {
  return App(core).backend().window_update(label, change);
}

}  // namespace

runtime::Result<void> Window::show() const { return act(core_, label_, WindowAction::Show); }
runtime::Result<void> Window::hide() const { return act(core_, label_, WindowAction::Hide); }
runtime::Result<void> Window::focus() const { return act(core_, label_, WindowAction::Focus); }
runtime::Result<void> Window::raise() const { return act(core_, label_, WindowAction::Raise); }
runtime::Result<void> Window::minimize() const { return act(core_, label_, WindowAction::Minimize); }
runtime::Result<void> Window::unminimize() const { return act(core_, label_, WindowAction::Unminimize); }
runtime::Result<void> Window::maximize() const { return act(core_, label_, WindowAction::Maximize); }
runtime::Result<void> Window::unmaximize() const { return act(core_, label_, WindowAction::Unmaximize); }
runtime::Result<void> Window::destroy() const { return act(core_, label_, WindowAction::Destroy); }

runtime::Result<void> Window::close() const {
  App app(core_);
  // Looked up before queuing because the queued call has no way to report a missing window to the
  // caller.
  if (!app.window(label_)) return runtime::Err("window `" + label_ + "` not found");
  // Close requests are answered on the main thread, like the close button's.
  app.run_on_main_thread([app, label = label_] { app.deliver_close_request(label); });
  // Success means the request was handed over, not that the window closed. The lambda holds its
  // own copies of the application and label, so it does not depend on this handle living on.
  return {};
}

runtime::Result<void> Window::set_title(const std::string& title) const {
  WindowUpdate u;
  u.title = title;
  return update(core_, label_, std::move(u));
}
runtime::Result<void> Window::set_size(double width, double height) const {
  if (auto ok = check_window_size(width, height); !ok) return ok;
  WindowUpdate u;
  u.size = {width, height};
  return update(core_, label_, std::move(u));
}
runtime::Result<void> Window::set_position(double x, double y) const {
  if (auto ok = check_window_position(x, y); !ok) return ok;
  WindowUpdate u;
  u.position = {x, y};
  return update(core_, label_, std::move(u));
}
runtime::Result<void> Window::set_always_on_top(bool on) const {
  WindowUpdate u;
  u.always_on_top = on;
  return update(core_, label_, std::move(u));
}
runtime::Result<void> Window::set_icon(const std::vector<std::uint8_t>& icon) const {
  WindowUpdate u;
  u.icon = icon;
  return update(core_, label_, std::move(u));
}
runtime::Result<void> Window::set_window_icon(const WindowIcon& icon) const {
  if (auto ok = check_window_icon(icon); !ok) return ok;
  WindowUpdate u;
  u.window_icon = icon;
  return update(core_, label_, std::move(u));
}
runtime::Result<void> Window::navigate(const std::string& url) const {
  WindowUpdate u;
  u.navigate = url;
  return update(core_, label_, std::move(u));
}
// The script's own value is not returned; the result carries only the backend's answer to the
// update.
runtime::Result<void> Window::eval(const std::string& script) const {
  WindowUpdate u;
  u.eval = script;
  return update(core_, label_, std::move(u));
}

// Every reading asks the backend again, so two in a row may describe different moments.
runtime::Result<bool> Window::is_visible() const {
  return query<bool>(core_, label_, WindowQuery::Visible, [](const WindowInfo& i) { return i.visible; });
}
runtime::Result<bool> Window::is_focused() const {
  return query<bool>(core_, label_, WindowQuery::Focused, [](const WindowInfo& i) { return i.focused; });
}
runtime::Result<bool> Window::is_minimized() const {
  return query<bool>(core_, label_, WindowQuery::Minimized, [](const WindowInfo& i) { return i.minimized; });
}
runtime::Result<bool> Window::is_maximized() const {
  return query<bool>(core_, label_, WindowQuery::Maximized, [](const WindowInfo& i) { return i.maximized; });
}
runtime::Result<bool> Window::is_fullscreen() const {
  return query<bool>(core_, label_, WindowQuery::Fullscreen, [](const WindowInfo& i) { return i.fullscreen; });
}
runtime::Result<double> Window::scale_factor() const {
  return query<double>(core_, label_, WindowQuery::ScaleFactor,
                       [](const WindowInfo& i) { return i.scale_factor; });
}
// Convert before comparing with logical sizes: 1200 pixels at a scale factor of 1.5 are 800
// logical ones.
runtime::Result<PhysicalSize> Window::inner_size() const {
  return query<PhysicalSize>(core_, label_, WindowQuery::InnerSize,
                             [](const WindowInfo& i) { return i.inner_size; });
}
runtime::Result<PhysicalPosition> Window::outer_position() const {
  return query<PhysicalPosition>(core_, label_, WindowQuery::OuterPosition,
                                 [](const WindowInfo& i) { return i.outer_position; });
}
runtime::Result<PhysicalSize> Window::outer_size() const {
  return query<PhysicalSize>(core_, label_, WindowQuery::OuterSize, [](const WindowInfo& i) { return i.outer_size; });
}
runtime::Result<Theme> Window::theme() const {
  return query<Theme>(core_, label_, WindowQuery::Theme, [](const WindowInfo& i) { return i.theme; });
}
// Absence has two levels: an error when the query fails, an empty optional when it succeeds
// without a monitor.
runtime::Result<std::optional<Monitor>> Window::current_monitor() const {
  return query<std::optional<Monitor>>(core_, label_, WindowQuery::CurrentMonitor,
                                       [](const WindowInfo& i) { return i.current_monitor; });
}
runtime::Result<std::string> Window::title() const {
  return query<std::string>(core_, label_, WindowQuery::Title, [](const WindowInfo& i) { return i.title; });
}
runtime::Result<std::string> Window::url() const {
  return query<std::string>(core_, label_, WindowQuery::Url, [](const WindowInfo& i) { return i.url; });
}

runtime::Result<std::vector<WebviewCookie>> Window::cookies() const {
  // No URL means no filter.
  return App(core_).backend().window_cookies(label_, std::nullopt);
}
runtime::Result<std::vector<WebviewCookie>> Window::cookies_for_url(const std::string& url) const {
  return App(core_).backend().window_cookies(label_, url);
}

runtime::Result<void> Window::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  return App(core_).emit(event, payload);
}
runtime::Result<void> Window::emit_here(const std::string& event, const nlohmann::ordered_json& payload) const {
  return App(core_).emit_to(label_, event, payload);
}

}  // namespace shell

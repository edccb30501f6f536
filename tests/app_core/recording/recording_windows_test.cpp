// The recording flag and the recording feature's windows (waveform strip,
// capsules, floating input) through the real dispatch on the headless shell,
// with the monitors laid out per case and the main thread pumped by the test.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "app_core/lib/dispatch.h"
#include "app_core/lib/run_events.h"
#include "app_core/recording/state.h"
#include "app_core/recording/windows.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using shell::headless_monitor;
namespace rec = app_core::recording;

// expect_window compares this with the whole string a window was built with, so adding, dropping,
// reordering or respacing a switch in the window code fails the tests of all three window kinds
// until the same edit is made here.
const std::string kBrowserArgs = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-quic";

// A started headless application with the real dispatch and run events.
struct Desk {
  // Declared before headless because members are built in this order and headless takes its paths
  // from dir. Destruction runs the other way, so the folder outlives the application that uses it.
  // app is only a reference into headless and must come after it.
  test_support::TempDir dir;
  shell::HeadlessApp headless{shell::AppConfig{}, shell::Paths::under(dir.path())};
  const shell::App& app = headless.app();

  // The recording flag belongs to the process, not to a Desk, so a value left set by an earlier
  // test would leak into this one without the reset. The invoke handler goes in before the start.
  // The start is checked with EXPECT because ASSERT returns from the function, which a constructor
  // does not allow.
  Desk() {
    rec::reset_recording_flag_for_tests();
    app.set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    EXPECT_TRUE(headless.start(app_core::on_run_event));
  }

  // Sends one command and pumps the headless main thread while waiting for the reply. Window
  // commands do their work on that thread, which here is the test itself: without the pump they
  // would end in the time-out error that the last test of this file provokes on purpose.
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command_pumping(app, [this] { headless.pump(); }, command, std::move(args));
  }
  // A command that returns nothing answers with a null value, so ok() with no argument means
  // exactly {"ok": null}, not merely the absence of an error.
  static Json ok(Json value = nullptr) { return Json{{"ok", std::move(value)}}; }
  static Json error(const std::string& text) { return Json{{"error", text}}; }

  // Names of the events sent to the windows so far, "*" targets only.
  std::vector<std::string> broadcast() const {
    // Besides collecting names, this fails the test when an event was aimed at a single window or
    // carried a payload. Events pile up until clear_events is called, so a test that wants only
    // the later ones must clear first.
    std::vector<std::string> out;
    for (const auto& e : headless.events()) {
      EXPECT_EQ(e.window, "*") << e.event;
      EXPECT_TRUE(e.payload.is_null()) << e.event;
      out.push_back(e.event);
    }
    return out;
  }

  shell::WindowConfig config_of(const std::string& label) const {
    // With no such window the check fails but a default config comes back, so the caller goes on
    // to report its own mismatches instead of reading an empty optional.
    auto record = headless.window_record(label);
    EXPECT_TRUE(record) << label;
    return record ? record->config : shell::WindowConfig{};
  }

  // The defaults lean on the command's fallbacks: 300 x 60 is under the smallest size and opens as
  // 340 x 90, and a place of 0, 0 counts as not given, so the index decides the spot. The keys
  // inside config are in snake case, unlike the camel case of direct arguments such as capsuleId.
  Json capsule(const std::string& id, double width = 300, double height = 60, double x = 0, double y = 0,
               unsigned index = 0) {
    return Json{{"config",
                 {{"capsule_id", id},
                  {"app_name", "Notes App"},
                  {"app_color", "#2B579A"},
                  {"x", x},
                  {"y", y},
                  {"width", width},
                  {"height", height},
                  {"index", index}}}};
  }
};

// The fixture is itself a Desk, so tests use its members directly. Tests that loop over cases
// build a further Desk for each one, which then lives beside the fixture's; windows and events are
// separate, but the recording flag is shared by both.
class Recording : public ::testing::Test, public Desk {};

// What a window kind is built with.
struct Built {
  std::string url;
  double x, y, width, height;
  std::string title;
  bool resizable, focused;
  std::optional<bool> shadow;  // unset: the shell's default
};

// `c` as built, with the options all three kinds share.
void expect_window(const shell::WindowConfig& c, const Built& b) {
  EXPECT_EQ(c.url, b.url);
  // NAN equals nothing, not even itself, so a window built without a position fails here instead
  // of passing as one placed at 0. The comparison allows for rounding in the last digits, which
  // places such as 356.4 need.
  EXPECT_DOUBLE_EQ(c.x.value_or(NAN), b.x);
  EXPECT_DOUBLE_EQ(c.y.value_or(NAN), b.y);
  EXPECT_DOUBLE_EQ(c.width, b.width);
  EXPECT_DOUBLE_EQ(c.height, b.height);
  EXPECT_EQ(c.title, b.title);
  EXPECT_EQ(c.resizable, b.resizable);
  EXPECT_EQ(c.focused, b.focused);
  // The window and the web view inside it carry separate focus settings, and they have to agree:
  // the floating input takes the focus in both, the strip and the capsules in neither.
  EXPECT_EQ(c.webview_focused, b.focused);
  EXPECT_EQ(c.shadow, b.shadow);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_TRUE(c.visible);
  EXPECT_TRUE(c.transparent);
  EXPECT_TRUE(c.webview_transparent);
  EXPECT_TRUE(c.use_https_scheme);
  EXPECT_EQ(c.browser_args, kBrowserArgs);
}

// ---- the flag ----

TEST_F(Recording, FlagAnnouncesEverySettingToEveryWindow) {
  test_support::LogCapture log;
  EXPECT_EQ(call("is_recording"), ok(false));
  EXPECT_EQ(call("set_recording_state", {{"isRecording", true}}), ok());
  EXPECT_EQ(call("set_recording_state", {{"isRecording", true}}), ok());
  EXPECT_EQ(call("is_recording"), ok(true));
  EXPECT_EQ(call("set_recording_state", {{"isRecording", false}}), ok());
  EXPECT_EQ(call("set_recording_state", {{"isRecording", false}}), ok());
  EXPECT_EQ(call("is_recording"), ok(false));
  // Four settings give four events although only two of them changed the value: setting true twice
  // or false twice is announced again each time. Skipping the event for an unchanged value would
  // break this.
  EXPECT_EQ(broadcast(), (std::vector<std::string>{rec::kRecordingStartedEvent.data(), rec::kRecordingStartedEvent.data(),
                                                   rec::kRecordingStoppedEvent.data(), rec::kRecordingStoppedEvent.data()}));
  const auto text = log.text();
  for (const char* line : {"Recording state changed: false -> true", "Recording state changed: true -> true",
                           "Recording state changed: true -> false", "Recording state changed: false -> false",
                           "set_recording_state called with: true", "is_recording called, returning: false",
                           "Emitted event: rizod-ivodura:recording-stopped"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  // Bad arguments never reach the flag.
  for (const Json& args : {Json::object(), Json{{"isRecording", "true"}}, Json{{"isRecording", 1}}}) {
    // A missing value, the string "true" and the number 1 are all refused, so nothing is converted
    // to a boolean. Only the presence of an error is checked, not its wording.
    auto reply = call("set_recording_state", args);
    EXPECT_TRUE(reply.contains("error")) << args.dump();
  }
  EXPECT_EQ(call("is_recording"), ok(false));

  // A failed emit is the command's error; the flag keeps the new value.
  headless.inject_failure("*", "emit", "web view gone");
  // The new value is stored before the event goes out, and a failed emit does not roll it back. A
  // caller that sees this error must therefore not conclude that the flag is unchanged, as the
  // next call shows.
  EXPECT_EQ(call("set_recording_state", {{"isRecording", true}}), error("Failed to emit event: web view gone"));
  EXPECT_EQ(call("is_recording"), ok(true));
  EXPECT_EQ(call("notify_marbleops_update"), error("Failed to emit marbleops:refresh-tasks event: web view gone"));
  headless.clear_failures();
  // Drops the events of the earlier settings, so that the list compared below holds the refresh
  // event alone.
  headless.clear_events();
  EXPECT_EQ(call("notify_marbleops_update"), ok());
  EXPECT_EQ(broadcast(), std::vector<std::string>{"marbleops:refresh-tasks"});
  EXPECT_EQ(call("get_frontmost_app_name"), ok("Windows App"));
}

// However the waveform window ends, by command, by the user, by the desktop or with the
// application, a set flag has to be cleared with one stop event and one log line. With the flag
// already clear, the same endings must stay silent.
TEST_F(Recording, DestroyingTheWaveformWindowClearsASetFlagExactlyOnce) {
  struct Case {
    std::string name;
    bool flag;
    std::function<void(Desk&)> end;  // how the window goes away
  };
  const std::vector<Case> cases = {
      {"close command", true, [](Desk& t) { EXPECT_EQ(t.call("close_recording_window"), ok()); }},
      {"close command, flag clear", false, [](Desk& t) { EXPECT_EQ(t.call("close_recording_window"), ok()); }},
      {"the user's close button", true, [](Desk& t) { t.headless.user_close("recording-waveform"); }},
      {"destroyed by the desktop", true, [](Desk& t) { t.headless.destroy_window("recording-waveform"); }},
      {"the application's exit", true, [](Desk& t) { t.app.exit(0); }},
      {"the application's exit, flag clear", false, [](Desk& t) { t.app.exit(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application for each case, since some of the cases exit it. Its constructor also
    // clears the shared flag, so each case starts from false.
    Desk t;
    test_support::LogCapture log;
    ASSERT_EQ(t.call("create_recording_window"), ok());
    if (c.flag) {
      ASSERT_EQ(t.call("set_recording_state", {{"isRecording", true}}), ok());
    }
    // Closing the other kinds never touches the flag.
    ASSERT_EQ(t.call("create_floating_input_window"), ok());
    ASSERT_EQ(t.call("create_capsule_window", t.capsule("1")), ok());
    ASSERT_EQ(t.call("close_floating_input_window"), ok());
    ASSERT_EQ(t.call("close_capsule_window", {{"capsuleId", "1"}}), ok());
    // Removes the start event, so that only what the ending sends is compared. A flag wrongly
    // cleared by one of the closes above would still be noticed: the ending would then have
    // nothing to clear, and the expected stop event would be missing.
    t.headless.clear_events();
    c.end(t);
    // Several rounds, so that work queued by the ending, or by that work in turn, has run before
    // the checks. They also give a second, unwanted stop event the chance to show up.
    for (int i = 0; i < 3; ++i) t.headless.pump();
    EXPECT_FALSE(t.app.window("recording-waveform"));
    EXPECT_FALSE(rec::is_recording());
    EXPECT_EQ(t.broadcast(), c.flag ? std::vector<std::string>{"rizod-ivodura:recording-stopped"}
                                    : std::vector<std::string>{});
    const auto text = log.text();
    const std::string reset = "Recording window gone while still marked recording; state reset";
    const auto first = text.find(reset);
    EXPECT_EQ(first != std::string::npos, c.flag);
    if (first != std::string::npos) {
      // Searches on from just past the first hit, so a second reset line in the same log is a
      // failure.
      EXPECT_EQ(text.find(reset, first + 1), std::string::npos);
    }
  }
}

// ---- the waveform window ----

TEST_F(Recording, WaveformWindowPerMonitorAndArguments) {
  // The two lengths sit on either side of the limit: 9,999 bytes still travel in the address,
  // 10,000 do not. At the limit the whole appIcon parameter is dropped, not cut short, while the
  // name and the colour stay.
  const std::string icon_9999(9999, 'i');
  const std::string icon_10000(10000, 'i');
  struct Case {
    std::string name;
    std::vector<shell::Monitor> monitors;
    Json args;
    std::string address;
    double x, y;
    std::string logged;  // a line the creation logs
    // Index into monitors of the one the strip is placed on; the first unless a case says
    // otherwise.
    std::size_t primary = 0;
  };
  // The 380 x 140 strip is centred across the primary monitor and ends 80 above its bottom edge,
  // in logical pixels. 1920 x 1080 at 1.5 is 1280 x 720, so x is (1280 - 380) / 2 = 450 and y is
  // 720 - 140 - 80 = 500. With the monitor's top at -1080 / 1.5 = -720 the same y becomes -220.
  const std::vector<Case> cases = {
      {"1920x1080 at 1.5, no arguments", {headless_monitor(0, 0, 1920, 1080, 1.5)}, Json::object(),
       "rizod-ivodura/recording.html?mode=recording", 450, 500, "Recording window URL length: 23"},
      {"1920x1080 at 1, name and colour", {headless_monitor(0, 0, 1920, 1080, 1.0)},
       {{"appName", "Notes App"}, {"appColor", "#0078d4"}},
       "rizod-ivodura/recording.html?appName=Notes%20App&appColor=%230078d4&mode=recording", 770, 860,
       "Recording window URL length: 62"},
      {"1366x768 at 1.25, empty name", {headless_monitor(0, 0, 1366, 768, 1.25)}, {{"appName", ""}},
       "rizod-ivodura/recording.html?appName=&mode=recording", 356.4, 394.4,
       "Recording window created at (356.4, 394.4)"},
      // Counted from the primary monitor's own corner, wherever it lies.
      {"primary right of the origin", {headless_monitor(1920, 0, 1920, 1080, 1.0), headless_monitor(0, 0, 800, 600, 1.0)},
       {{"appName", "Café"}, {"appColor", nullptr}},
       "rizod-ivodura/recording.html?appName=Caf%C3%A9&mode=recording", 2690, 860,
       "Creating recording waveform window with app: Some(\"Café\")"},
      {"primary listed second, left of a laptop at the origin",
       {headless_monitor(0, 0, 1366, 768, 1.0), headless_monitor(1366, 0, 1920, 1080, 1.0)}, Json::object(),
       "rizod-ivodura/recording.html?mode=recording", 2136, 860, "Recording window created at (2136, 860)", 1},
      {"primary at 1.5 above the origin", {headless_monitor(0, 0, 1366, 768, 1.0), headless_monitor(0, -1080, 1920, 1080, 1.5)},
       Json::object(), "rizod-ivodura/recording.html?mode=recording", 450, -220, "Recording window created at (450, -220)",
       1},
      {"icon of 9,999 bytes", {headless_monitor(0, 0, 1920, 1080, 1.0)}, {{"appIcon", icon_9999}},
       "rizod-ivodura/recording.html?appIcon=" + icon_9999 + "&mode=recording", 770, 860,
       "Recording window URL length: 10031"},
      {"icon of 10,000 bytes left out", {headless_monitor(0, 0, 1920, 1080, 1.0)},
       {{"appName", "N"}, {"appColor", "c"}, {"appIcon", icon_10000}},
       "rizod-ivodura/recording.html?appName=N&appColor=c&mode=recording", 770, 860,
       "Creating recording waveform window with app: Some(\"N\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk t;
    test_support::LogCapture log;
    t.headless.set_monitors(c.monitors, c.primary);
    ASSERT_EQ(t.call("create_recording_window", c.args), ok());
    expect_window(t.config_of("recording-waveform"),
                  {c.address, c.x, c.y, 380, 140, "Recording", false, false, std::nullopt});
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

TEST_F(Recording, WaveformWindowOnceAndItsFailures) {
  ASSERT_EQ(call("create_recording_window", {{"appName", "A"}}), ok());
  const auto first = config_of("recording-waveform");
  // Open already: nothing changes, whatever the arguments.
  headless.set_monitors({headless_monitor(0, 0, 800, 600, 2.0)});
  // The second call differs in both name and monitor, so a rebuilt or moved window would show in
  // the address or in x.
  ASSERT_EQ(call("create_recording_window", {{"appName", "B"}}), ok());
  EXPECT_EQ(config_of("recording-waveform").url, first.url);
  EXPECT_EQ(config_of("recording-waveform").x, first.x);
  EXPECT_EQ(call("close_recording_window"), ok());
  EXPECT_EQ(call("close_recording_window"), ok());  // none open: fine

  EXPECT_EQ(call("create_recording_window", {{"appName", 5}}).contains("error"), true);
  // An empty monitor list and a failed query are separate errors. The list is filled again before
  // the query failure is injected, so the second message cannot come from the empty list.
  headless.set_monitors({});
  EXPECT_EQ(call("create_recording_window"), error("No monitor found"));
  headless.set_monitors({headless_monitor(0, 0, 1920, 1080, 1.0)});
  headless.inject_failure("*", "available_monitors", "no display");
  EXPECT_EQ(call("create_recording_window"), error("Failed to get monitors: no display"));
  headless.clear_failures();
  headless.inject_failure("recording-waveform", "create", "out of memory");
  EXPECT_EQ(call("create_recording_window"), error("Failed to create recording window: out of memory"));
  // A creation that fails must leave no window under the label, or the next create command would
  // take it for an open one.
  EXPECT_FALSE(app.window("recording-waveform"));
}

// ---- the floating input window ----

TEST_F(Recording, FloatingInputPerMonitorVoiceAndToggle) {
  struct Case {
    std::string name;
    shell::Monitor monitor;
    Json args;
    std::string address;
    double x, y;
  };
  const std::string plain = "rizod-ivodura/recording.html?mode=floating-input";
  // The 640 x 400 window is centred across and ends 100 above the bottom of the monitor: for 1366
  // x 768, x is (1366 - 640) / 2 = 363 and y is 768 - 400 - 100 = 268. Half pixels are kept, as
  // 362.5 shows. On 600 x 400 both results would be negative and become 0. A voice of false or
  // null gives the same address as none at all.
  const std::vector<Case> cases = {
      {"1920x1080 at 1", headless_monitor(0, 0, 1920, 1080, 1.0), Json::object(), plain, 640, 580},
      {"2880x1620 at 1.5, voice", headless_monitor(0, 0, 2880, 1620, 1.5), {{"voice", true}}, plain + "&voice=1", 640, 580},
      {"1366x768 at 1, voice false", headless_monitor(0, 0, 1366, 768, 1.0), {{"voice", false}}, plain, 363, 268},
      {"1365 wide, voice null", headless_monitor(0, 0, 1365, 768, 1.0), {{"voice", nullptr}}, plain, 362.5, 268},
      // Wholly in the work area where it fits, else at its left and top edges.
      {"smaller than the window", headless_monitor(0, 0, 600, 400, 1.0), Json::object(), plain, 0, 0},
      {"on a monitor left of the origin", headless_monitor(-1366, 0, 1366, 768, 1.0), Json::object(), plain, -1003, 268},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk t;
    t.headless.set_monitors({c.monitor});
    ASSERT_EQ(t.call("create_floating_input_window", c.args), ok());
    expect_window(t.config_of("floating-input"), {c.address, c.x, c.y, 640, 400, "Quick Input", false, true, false});
    // The second call closes it, the third opens a new one.
    ASSERT_EQ(t.call("create_floating_input_window", {{"voice", true}}), ok());
    // The command toggles: with the window open it only closes it, and the voice argument of that
    // call has no effect.
    EXPECT_FALSE(t.app.window("floating-input"));
    ASSERT_EQ(t.call("create_floating_input_window"), ok());
    // The reopened window takes its address from the third call alone, so neither the voice of the
    // closing call nor that of the first one is remembered.
    EXPECT_EQ(t.config_of("floating-input").url, plain);
  }

  // The argument is checked before anything is toggled, so a voice that is not a boolean opens no
  // window.
  EXPECT_TRUE(call("create_floating_input_window", {{"voice", "yes"}}).contains("error"));
  EXPECT_FALSE(app.window("floating-input"));
  EXPECT_EQ(call("close_floating_input_window"), ok());
  headless.set_monitors({});
  EXPECT_EQ(call("create_floating_input_window"), error("No monitor found"));
}

// ---- capsules ----

TEST_F(Recording, CapsulePerMonitorConfigAndIndex) {
  const auto m1280 = headless_monitor(0, 0, 1920, 1080, 1.5);  // 1280 x 720 logical
  // The id in the address is the bare one: a capsule created as "capsule-7" gets id=7, the same
  // address as one created as "7".
  const std::string base = "rizod-ivodura/recording.html?mode=capsule&id=7&appName=Notes%20App&appColor=%232B579A";
  struct Case {
    std::string name;
    shell::Monitor monitor;
    Json args;
    std::string label;  // empty: the error below
    double left, top, width, height;
    std::string error;
  };
  // Takes the arguments by value and returns the changed copy, so calls can be nested to add
  // several optional fields without touching the original.
  auto with = [&](Json args, const char* key, Json value) {
    args["config"][key] = std::move(value);
    return args;
  };
  // Without a usable place a capsule stands 40 from the right edge and 80 from the top, 100 lower
  // for each index, and ends at least 40 above the bottom. On 1280 x 720, left is 1280 - 340 - 40
  // = 900; index 3 gives 80 + 300 = 380; index 6 would give 680 and is capped at 720 - 90 - 40 =
  // 590. Sizes below 340 x 90 are raised to that, and a left or top edge that would be negative on
  // these monitors becomes 0.
  const std::vector<Case> cases = {
      {"index 0", m1280, capsule("7"), "capsule-7", 900, 80, 340, 90, ""},
      {"index 3", m1280, capsule("7", 300, 60, 0, 0, 3), "capsule-7", 900, 380, 340, 90, ""},
      {"index 6 capped", m1280, capsule("7", 300, 60, 0, 0, 6), "capsule-7", 900, 590, 340, 90, ""},
      {"prefixed id", m1280, capsule("capsule-7"), "capsule-7", 900, 80, 340, 90, ""},
      {"sizes 0", m1280, capsule("7", 0, 0), "capsule-7", 900, 80, 340, 90, ""},
      {"negative sizes", m1280, capsule("7", -50, -1), "capsule-7", 900, 80, 340, 90, ""},
      {"wider than the screen", m1280, capsule("7", 2000, 100), "capsule-7", 0, 80, 2000, 100, ""},
      {"x and y used", m1280, capsule("7", 400, 100, 12.5, 30), "capsule-7", 12.5, 30, 400, 100, ""},
      // Taken, then pulled wholly into the work area (720 less the bar of
      // 40 / 1.5 high).
      {"x just below the width", m1280, capsule("7", 340, 90, 1279.5, 719), "capsule-7", 940, 1040.0 / 1.5 - 90, 340, 90,
       ""},
      {"x and y at the screen size", m1280, capsule("7", 340, 90, 1280, 720), "capsule-7", 900, 80, 340, 90, ""},
      {"x and y negative", m1280, capsule("7", 340, 90, -5, -5), "capsule-7", 900, 80, 340, 90, ""},
      {"screen lower than the capsule", headless_monitor(0, 0, 800, 100, 1.0), capsule("7"), "capsule-7", 420, 0,
       340, 90, ""},
      // Given and default places count from the monitor's own corner.
      {"monitor right of the origin", headless_monitor(1920, 0, 1920, 1080, 1.5), capsule("7"), "capsule-7", 2180, 80,
       340, 90, ""},
      {"given on a monitor right of the origin", headless_monitor(1920, 0, 1920, 1080, 1.5),
       capsule("7", 340, 90, 1380, 100), "capsule-7", 1380, 100, 340, 90, ""},
      {"optional fields", m1280,
       with(with(with(capsule("7"), "app_icon", "data:x"), "content_id", "c 1"), "file_url", "file:///a#b"),
       "capsule-7", 900, 80, 340, 90, ""},
      {"width 1e308", m1280, capsule("7", 1e308), "", 0, 0, 0, 0,
       "Failed to create capsule window: window size 1e+308x90 is out of range (0 to 100000 logical pixels a side)"},
      {"height 1e308", m1280, capsule("7", 300, 1e308), "", 0, 0, 0, 0,
       "Failed to create capsule window: window size 340x1e+308 is out of range (0 to 100000 logical pixels a side)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk t;
    t.headless.set_monitors({c.monitor});
    auto reply = t.call("create_capsule_window", c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(reply, error(c.error));
      // The size is refused by the shell while the window is being created, and nothing may be
      // left behind under the label.
      EXPECT_TRUE(t.app.window_labels().empty());
      continue;
    }
    ASSERT_EQ(reply, ok());
    // The expected address is chosen by the name of the case, so renaming "optional fields" in the
    // table without changing this line makes that case fail. The added values must be
    // percent-encoded, or the # in the file address would cut off the query.
    const std::string url = c.name == "optional fields"
                                ? base + "&appIcon=data%3Ax&contentId=c%201&fileUrl=file%3A%2F%2F%2Fa%23b"
                                : base;
    expect_window(t.config_of(c.label),
                  {url, c.left, c.top, c.width, c.height, "Capsule - Notes App", true, false, std::nullopt});
  }
}

TEST_F(Recording, CapsuleIdsTheShellRefusesAndOtherFailures) {
  struct Case {
    std::string id;
    std::string error;  // empty: opens
  };
  // The message quotes the full label with its prefix, not the id the caller sent.
  auto bad_label = [](const std::string& label) {
    return "Failed to create capsule window: window label `" + label +
           "` may hold only ASCII letters, digits, \"-\", \"/\", \":\" and \"_\"";
  };
  // The length limit applies to the label as well: 10,000 digits plus the 8 bytes of "capsule-"
  // make the 10,008 in the message. An empty id is allowed, because the prefix alone is a valid
  // label.
  const std::vector<Case> cases = {
      {"a b", bad_label("capsule-a b")},
      {"a/b", ""},
      {"..", bad_label("capsule-..")},
      {"&", bad_label("capsule-&")},
      {"#", bad_label("capsule-#")},
      {"%", bad_label("capsule-%")},
      {"日本", bad_label("capsule-日本")},
      {std::string(10000, '7'), "Failed to create capsule window: window label is too long (10008 bytes, at most 255)"},
      {"", ""},  // the label "capsule-" alone
  };
  for (const auto& c : cases) {
    // Shortens only the trace text, so that the id of 10,000 digits does not flood a failure
    // report.
    SCOPED_TRACE(c.id.substr(0, 20));
    auto reply = call("create_capsule_window", capsule(c.id));
    if (c.error.empty()) {
      EXPECT_EQ(reply, ok());
      EXPECT_TRUE(app.window("capsule-" + c.id));
    } else {
      EXPECT_EQ(reply, error(c.error));
    }
  }
  // All ids above were tried on one application, so exactly the two that were accepted are still
  // open, and the checks below go on using "a/b". They are listed in the order they were opened;
  // sorting would put the empty id first.
  EXPECT_EQ(call("get_open_capsule_windows"), ok(Json::array({"a/b", ""})));

  // Open already: left as it is.
  const auto before = *app.window("capsule-a/b")->outer_position();
  const auto size = *app.window("capsule-a/b")->inner_size();
  EXPECT_EQ(call("create_capsule_window", capsule("a/b", 500, 500, 10, 10)), ok());
  EXPECT_EQ(*app.window("capsule-a/b")->outer_position(), before);
  EXPECT_EQ(*app.window("capsule-a/b")->inner_size(), size);

  headless.set_monitors({});
  EXPECT_EQ(call("create_capsule_window", capsule("9")), error("No monitor found"));
  headless.inject_failure("*", "available_monitors", "no display");
  EXPECT_EQ(call("create_capsule_window", capsule("9")), error("Failed to get monitors: no display"));
  // Rearranging reports a failed monitor query as an error, although an empty monitor list is no
  // error for it, as the end of the stacking test shows.
  EXPECT_EQ(call("rearrange_capsule_windows"), error("Failed to get monitors: no display"));
  headless.clear_failures();
  headless.set_monitors({headless_monitor(0, 0, 1920, 1080, 1.0)});
  // A config with nothing but an id is refused as a bad argument; the fields it lacks are not
  // filled in with defaults.
  EXPECT_TRUE(call("create_capsule_window", Json{{"config", {{"capsule_id", "9"}}}}).contains("error"));
  EXPECT_FALSE(app.window("capsule-9"));

  // A move the shell refuses leaves the window where it was.
  headless.inject_failure("capsule-a/b", "update", "busy");
  EXPECT_EQ(call("update_capsule_position", {{"capsuleId", "a/b"}, {"x", 1}, {"y", 2}}),
            error("Failed to update capsule position: busy"));
  headless.clear_failures();
  EXPECT_EQ(call("update_capsule_position", {{"capsuleId", "a/b"}, {"x", 1e308}, {"y", 2}}),
            error("Failed to update capsule position: window position (1e+308, 2) is out of range (at most 1000000 "
                  "logical pixels from the origin)"));
  EXPECT_EQ(*app.window("capsule-a/b")->outer_position(), before);
  // Moving a capsule that is not open succeeds and does nothing, so a late move for one just
  // closed raises no error in the caller.
  EXPECT_EQ(call("update_capsule_position", {{"capsuleId", "nothing"}, {"x", 1}, {"y", 2}}), ok());

  // A move past the screen's corner, or between monitors, lands wholly on
  // the work area of the monitor the place belongs to (else the nearest).
  struct Move {
    // The requested place is in logical pixels and the expected one in physical pixels. Both
    // monitors below have a scale of 1, so the numbers can be compared directly.
    double x, y;
    shell::PhysicalPosition at;
  };
  headless.set_monitors({headless_monitor(0, 0, 1920, 1080, 1.0), headless_monitor(1920, 0, 1280, 1024, 1.0)});
  // The capsule is 340 x 90 and the work areas end 40 above each monitor's bottom. At x 1700 most
  // of it, 220 of 340, lies on the left monitor, so it is pulled back to 1920 - 340 = 1580; at
  // 1800 most lies on the right one, so it moves on to 1920. 3100, 990 ends at 3200 - 340 = 2860
  // and 1024 - 40 - 90 = 894.
  const Move moves[] = {{5000, -300, {2860, 0}}, {3100, 990, {2860, 894}}, {1700, 500, {1580, 500}},
                        {1800, 500, {1920, 500}}, {-50, 1070, {0, 950}}, {2000, 100, {2000, 100}}};
  for (const auto& m : moves) {
    SCOPED_TRACE(std::to_string(m.x) + ", " + std::to_string(m.y));
    test_support::LogCapture log;
    EXPECT_EQ(call("update_capsule_position", {{"capsuleId", "a/b"}, {"x", m.x}, {"y", m.y}}), ok());
    EXPECT_EQ(*app.window("capsule-a/b")->outer_position(), m.at);
    // The log has to name the place the window really got, not the one that was asked for.
    EXPECT_NE(log.text().find("Capsule window capsule-a/b moved to (" + std::to_string(m.at.x) + ", " +
                              std::to_string(m.at.y) + ")"),
              std::string::npos)
        << log.text();
  }
}

// The strip and a capsule have no taskbar entry: minimised (or hidden),
// their command brings them back, not moved, not focused, not reloaded.
TEST_F(Recording, AnOpenStripOrCapsuleIsBroughtBackByItsCommand) {
  const std::pair<const char*, std::string> kinds[] = {{"create_recording_window", "recording-waveform"},
                                                       {"create_capsule_window", "capsule-7"}};
  for (const auto& [command, label] : kinds) {
    SCOPED_TRACE(label);
    const Json args = label == "capsule-7" ? capsule("7") : Json::object();
    ASSERT_EQ(call(command, args), ok());
    auto window = *app.window(label);
    const auto at = *window.outer_position();
    ASSERT_TRUE(window.minimize());
    // Minimised and hidden at once, so the command has to undo both; undoing just one would leave
    // the window out of sight.
    ASSERT_TRUE(window.hide());
    ASSERT_EQ(call(command, args), ok());
    EXPECT_EQ(window.is_minimized(), false);
    EXPECT_EQ(window.is_visible(), true);
    EXPECT_EQ(window.is_focused(), false);
    EXPECT_EQ(*window.outer_position(), at);
    headless.inject_failure(label, "raise", "gone");
    // Bringing the window back is a best effort: a failure there must not turn into an error for a
    // window that exists.
    EXPECT_EQ(call(command, args), ok());  // logged, no failure of the command
    headless.clear_failures();
  }
}

TEST_F(Recording, CapsuleIdsRoundTripThroughTheList) {
  struct Case {
    std::string created_with;
    std::string label;
    std::string listed;
  };
  // Create adds the prefix only where it is missing, and the list strips it once. The third case
  // is the hard one: its listed id "capsule-7" already looks like a label, yet the move and close
  // commands have to reach "capsule-capsule-7" with it. Applying create's rule to the id would
  // look for the wrong window.
  const std::vector<Case> cases = {
      {"7", "capsule-7", "7"},
      {"capsule-7", "capsule-7", "7"},
      {"capsule-capsule-7", "capsule-capsule-7", "capsule-7"},
      {"x-capsule-y", "capsule-x-capsule-y", "x-capsule-y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created_with);
    Desk t;
    ASSERT_EQ(t.call("create_capsule_window", t.capsule(c.created_with)), ok());
    EXPECT_TRUE(t.app.window(c.label));
    ASSERT_EQ(t.call("get_open_capsule_windows"), ok(Json::array({c.listed})));
    // Both the id the list answered and the id given to create reach it.
    ASSERT_EQ(t.call("update_capsule_position", {{"capsuleId", c.listed}, {"x", 111}, {"y", 222}}), ok());
    EXPECT_EQ(*t.app.window(c.label)->outer_position(), (shell::PhysicalPosition{111, 222}));
    ASSERT_EQ(t.call("update_capsule_position", {{"capsuleId", c.created_with}, {"x", 333}, {"y", 444}}), ok());
    EXPECT_EQ(*t.app.window(c.label)->outer_position(), (shell::PhysicalPosition{333, 444}));
    ASSERT_EQ(t.call("close_capsule_window", {{"capsuleId", c.listed}}), ok());
    EXPECT_FALSE(t.app.window(c.label));
    EXPECT_EQ(t.call("get_open_capsule_windows"), ok(Json::array()));
    // Opened a second time so that closing by the id given to create is tried too, after closing
    // by the listed id.
    ASSERT_EQ(t.call("create_capsule_window", t.capsule(c.created_with)), ok());
    ASSERT_EQ(t.call("close_capsule_window", {{"capsuleId", c.created_with}}), ok());
    EXPECT_FALSE(t.app.window(c.label));
  }

  // The list keeps only labels that begin with "capsule-", byte for byte.
  for (const char* label : {"main", "capsule-1", "capsule-abc", "Capsule-2", "capsule"})
    ASSERT_TRUE(app.create_window(label, {}));
  // "Capsule-2" fails on its capital letter and "capsule" on the missing hyphen, so neither is
  // taken for a capsule.
  EXPECT_EQ(call("get_open_capsule_windows"), ok(Json::array({"1", "abc"})));
  EXPECT_EQ(rec::capsule_window_labels(app), (std::vector<std::string>{"capsule-1", "capsule-abc"}));
}

TEST_F(Recording, StackingPutsCapsulesInOneColumnByLabel) {
  struct Case {
    std::string name;
    shell::Monitor monitor;
    std::vector<std::string> labels;
    std::vector<std::pair<double, double>> places;  // in the order of `labels`
  };
  // The column touches the right edge and starts 60 from the top, with 90 + 40 = 130 from one
  // capsule to the next. 2560 at 1.25 is 2048 wide, so x is 2048 - 340 = 1708, and a, b, c stand
  // at 60, 190 and 320 whatever the order they were opened in. Labels are compared as bytes, not
  // as numbers, so "capsule-10" comes before "capsule-2". On a monitor 300 wide, x would be -40
  // and becomes 0.
  const std::vector<Case> cases = {
      {"2560 at 1.25", headless_monitor(0, 0, 2560, 1440, 1.25), {"capsule-a", "capsule-c", "capsule-b"},
       {{1708, 60}, {1708, 320}, {1708, 190}}},
      {"byte order", headless_monitor(0, 0, 1920, 1080, 1.0), {"capsule-2", "capsule-10", "capsule-"},
       {{1580, 320}, {1580, 190}, {1580, 60}}},
      {"1920 at 1.5", headless_monitor(0, 0, 1920, 1080, 1.5), {"capsule-x"}, {{940, 60}}},
      {"narrow monitor", headless_monitor(0, 0, 300, 300, 1.0), {"capsule-x"}, {{0, 60}}},
      {"monitor left of the origin", headless_monitor(-1920, 0, 1920, 1080, 1.0), {"capsule-x"}, {{-340, 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk t;
    test_support::LogCapture log;
    t.headless.set_monitors({c.monitor});
    for (const auto& l : c.labels) ASSERT_TRUE(t.app.create_window(l, {.width = 340, .height = 90}));
    // Differs from a capsule label only in the capital letter. It must be neither moved nor
    // counted in the logged number of windows.
    ASSERT_TRUE(t.app.create_window("Capsule-x", {.x = 5, .y = 5}));
    ASSERT_EQ(t.call("rearrange_capsule_windows"), ok());
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      // The table holds logical places while the window reports physical ones, so each is
      // multiplied by the scale and rounded: 60 at 1.25 is 75.
      auto scale = c.monitor.scale_factor;
      EXPECT_EQ(*t.app.window(c.labels[i])->outer_position(),
                (shell::PhysicalPosition{static_cast<int>(std::lround(c.places[i].first * scale)),
                                         static_cast<int>(std::lround(c.places[i].second * scale))}))
          << c.labels[i];
    }
    EXPECT_EQ(t.app.window("Capsule-x")->outer_position()->x, static_cast<int>(std::lround(5 * c.monitor.scale_factor)));
    EXPECT_NE(log.text().find("Rearranging " + std::to_string(c.labels.size()) + " capsule windows"), std::string::npos);
  }

  // The eleventh capsule would go below the screen: it stays at the bottom
  // of the work area; closing one closes the gap at once; a window that
  // refuses to move is logged and passed over.
  for (int i = 0; i < 11; ++i)
    ASSERT_TRUE(app.create_window("capsule-" + std::string(1, char('a' + i)), {.width = 340, .height = 90}));
  ASSERT_EQ(call("rearrange_capsule_windows"), ok());
  // Slot eleven would be 60 + 10 * 130 = 1360. It is held at the bottom of the work area, 1080 -
  // 40 = 1040, less the capsule's own height.
  EXPECT_EQ(app.window("capsule-k")->outer_position()->y, 1040 - 90);
  headless.inject_failure("capsule-c", "update", "stuck");
  test_support::LogCapture log;
  ASSERT_EQ(call("close_capsule_window", {{"capsuleId", "a"}}), ok());
  EXPECT_FALSE(app.window("capsule-a"));
  // Closing "a" moves each remaining capsule up one slot: b from 190 to 60 and d from 450 to 320.
  // The refused c keeps 320 but still uses up its slot at 190, so d lands on the same height
  // instead of taking the free place.
  EXPECT_EQ(app.window("capsule-b")->outer_position()->y, 60);
  EXPECT_EQ(app.window("capsule-c")->outer_position()->y, 320);  // stayed
  EXPECT_EQ(app.window("capsule-d")->outer_position()->y, 320);
  EXPECT_NE(log.text().find("Failed to move window capsule-c: stuck"), std::string::npos);
  EXPECT_NE(log.text().find("Capsule window capsule-a closed"), std::string::npos);

  headless.set_monitors({});
  // With no monitor there is nowhere to stack, and the command does nothing and succeeds, where
  // creating a capsule would answer "No monitor found".
  EXPECT_EQ(call("rearrange_capsule_windows"), ok());
}

// ---- the main thread ----

TEST(RecordingMainThread, AStuckMainThreadGivesAClearErrorNotAHang) {
  test_support::TempDir dir;
  shell::AppConfig config;
  // Short, so that the three commands time out quickly. The 20 seconds passed to call_command are
  // only the test's own limit for a reply, far above this, so a real hang would show as a
  // different result.
  config.main_thread_timeout = std::chrono::milliseconds(200);
  shell::HeadlessApp headless(config, shell::Paths::under(dir.path()));
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  ASSERT_TRUE(headless.start());
  // Nobody runs the main thread's queue.
  for (const char* command : {"create_recording_window", "create_floating_input_window", "rearrange_capsule_windows"}) {
    EXPECT_EQ(test_support::call_command(headless.app(), command, Json::object(), std::chrono::seconds(20)),
              (Json{{"error", "the window system did not answer within 200 ms (main thread busy)"}}))
        << command;
  }
  // The main thread gets to the abandoned work at last: nothing is opened.
  headless.pump();
  EXPECT_TRUE(headless.app().window_labels().empty());
}

}  // namespace

// The real program while parts of the user's session end under it: the
// display (the X server gone, as at a logout) at each moment of a run ends
// it as SIGTERM does: one log line, a status of its own, a recording still
// running finished into a file that plays, the window state saved and the
// run files removed; the session bus leaves every page as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtk_test_support.h"
#include "inspected_page.h"
#include "real_program.h"
#include "platform/process.h"
#include "shell/gtk/gtk_app.h"
#include "support/eventually.h"
#include "support/generated_media.h"
#include "support/http_server.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using gtk_test::find_titled;
using gtk_test::Velmora;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMainTitle = "Velmora · AI 影音笔记伙伴";
constexpr const char* kDisplayEndedLine = "the display ended (the connection to the X server was lost)";

bool eventually(const std::function<bool()>& done) { return test_support::eventually(done, 60s); }

// The regular files of `dir`.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file()) found.push_back(entry.path());
  return found;
}

// When the display ends in a run.
enum class Moment { AsTheLogOpens, WithTheWindowUp, WhileRecording };

// The display ends at each moment of a run: the program logs it once, ends
// with the status that says so, saves the state of the windows it showed,
// removes its bridge file and tray pictures and finishes a recording still
// running into a file that plays. Before, GDK's handler ended it at once
// with status 1: no log line, the recording's FFmpeg killed before it closed
// its file (762 bytes, no duration), the window state not saved and the run
// files left.
TEST(DisplayEnd, TheRealProgramEndsAsAtSigtermWhenItsDisplayEnds) {
  struct Case {
    const char* name;
    Moment moment;
    bool openbox;       // a window manager runs on the display
    bool crash;         // the server is killed (SIGKILL), not ended (SIGTERM)
    bool more_windows;  // a sign-in window, a capsule and the recording strip are open
  };
  const Case cases[] = {
      {"as the log opens", Moment::AsTheLogOpens, false, false, false},
      {"with the window up", Moment::WithTheWindowUp, false, false, false},
      {"while recording", Moment::WhileRecording, false, false, false},
      {"while recording under openbox, the server crashing", Moment::WhileRecording, true, true, false},
      {"with every kind of window open under openbox", Moment::WithTheWindowUp, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::Xvfb> xvfb(std::in_place, "1280x800x24");
    ASSERT_TRUE(xvfb->ok()) << xvfb->error();
    std::optional<platform::Process> openbox;
    if (c.openbox) {
      platform::SpawnOptions options;
      options.set_env = {{"DISPLAY", xvfb->display()}};
      auto started = platform::Process::spawn({"openbox", "--sm-disable"}, options);
      ASSERT_TRUE(started.has_value()) << started.error();
      openbox.emplace(std::move(*started));
    }
    test_support::TempDir root("velmora-display-end");
    const auto port = test_support::unused_port();
    Velmora run(root.path(), {{"DISPLAY", xvfb->display()},
                              {"VELMORA_DEVTOOLS", "1"},
                              {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}});
    const fs::path recordings = root.path() / "recordings";
    const fs::path tray_folder = root.path() / "run/co.velmora.desktop-tray";
    if (c.moment == Moment::AsTheLogOpens) {
      ASSERT_TRUE(eventually([&] { return fs::exists(run.log()); })) << run.stderr_text();
    } else {
      gtk_test::InspectedPage page(port, "velmora://localhost/index.html");
      ASSERT_EQ(page.error(), "") << run.log_text();
      {
        Display* x = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(x, nullptr);
        // Shown, and taken in hand by the window manager when one runs.
        const Atom wm_state = XInternAtom(x, "WM_STATE", False);
        EXPECT_TRUE(eventually([&] {
          const ::Window main = find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid());
          return main && (!c.openbox || gtk_test::property_item(x, main, "WM_STATE", wm_state).has_value());
        })) << run.log_text();
        // The test's own connection goes before the server does.
        XCloseDisplay(x);
      }
      ASSERT_TRUE(eventually([&] { return fs::exists(run.data() / "cli-bridge.json"); })) << run.log_text();
      ASSERT_TRUE(eventually([&] { return fs::exists(tray_folder); })) << run.log_text();
      if (c.more_windows) {
        const Json capsule = {{"config",
                               {{"capsule_id", "d1"}, {"app_name", "End"}, {"app_color", "#336699"}, {"x", 100},
                                {"y", 100}, {"width", 200}, {"height", 60}}}};
        for (const auto& [command, args] : std::vector<std::pair<const char*, Json>>{
                 {"create_login_window", {{"platform", "youtube"}}},
                 {"create_capsule_window", capsule},
                 {"create_recording_window", {{"appName", "End"}}}}) {
          const auto made = page.invoke(command, args);
          ASSERT_TRUE(made.is_object() && made.contains("ok")) << command << ": " << made << "\n" << run.log_text();
        }
        ASSERT_TRUE(eventually([&] { return run.log_text().find("Recording window created") != std::string::npos; }));
      }
      if (c.moment == Moment::WhileRecording) {
        fs::create_directories(recordings);
        const Json config = {{"output_dir", recordings.string()}, {"record_microphone", false},
                             {"record_system_audio", false},      {"chunk_duration_seconds", 0},
                             {"fps", 10}};
        const auto started = page.invoke("start_screen_capture", {{"config", config}});
        ASSERT_TRUE(started.is_object() && started.contains("ok")) << started << "\n" << run.log_text();
        // Some seconds are recorded before the display goes.
        ASSERT_TRUE(eventually([&] {
          const auto status = page.invoke("get_screen_capture_status", Json::object());
          return status.is_object() && status.contains("ok") && status["ok"].value("duration_seconds", 0) >= 2;
        })) << run.log_text();
      }
    }
    if (c.crash) ::kill(xvfb->pid(), SIGKILL);
    xvfb.reset();  // SIGTERM, as at a logout
    const auto status = run.wait_end(120s);
    ASSERT_TRUE(status.has_value()) << run.log_text();
    EXPECT_EQ(status->code, shell::kDisplayEndedExitStatus) << status->describe() << "\n" << run.log_text();
    const auto log = run.log_text();
    EXPECT_EQ(gtk_test::count_of(log, kDisplayEndedLine), 1u) << log;
    EXPECT_FALSE(fs::exists(run.data() / "cli-bridge.json"));
    EXPECT_FALSE(fs::exists(tray_folder));
    if (c.moment != Moment::AsTheLogOpens) {
      const auto states = test_support::read_file(run.config() / ".window-state.json");
      const auto saved = Json::parse(states, nullptr, false);
      EXPECT_TRUE(saved.is_object() && saved.contains("main")) << states;
      if (c.more_windows) {
        EXPECT_TRUE(saved.is_object() && saved.contains("capsule-d1")) << states;
      }
    }
    if (c.moment == Moment::WhileRecording) {
      EXPECT_NE(log.find("Finishing the recording still running at exit"), std::string::npos) << log;
      const auto files = files_in(recordings);
      ASSERT_EQ(files.size(), 1u) << log;
      const auto duration = test_support::media_duration(files[0].string());
      ASSERT_TRUE(duration.has_value()) << fs::file_size(files[0]) << " bytes\n" << log;
      EXPECT_GT(*duration, 1.0);
    }
    if (openbox) openbox->kill_tree();
  }
}

// When the session bus ends in a run.
enum class BusMoment { WithTheWindowUp, WhileRecording };

// The session bus ends while the program's pages are up: each page keeps
// what the user had in it (its web process lives on) and still answers
// calls. A guard: the web processes of this WebKit join no session bus of
// their own (their accessibility goes through the program's), so they
// already outlive it; only the remote inspector made them join (below).
TEST(SessionBusEnd, ThePagesOutliveTheSessionBus) {
  struct Case {
    const char* name;
    BusMoment moment;
  };
  const Case cases[] = {
      {"with the window up", BusMoment::WithTheWindowUp},
      {"while recording", BusMoment::WhileRecording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::SessionBus> bus(std::in_place, 20s, false);
    test_support::TempDir root("velmora-bus-pages");
    const auto port = test_support::unused_port();
    // The remote inspector the test reads the pages through is the one
    // part of a web process that joins the session bus: its connection to
    // the inspector server looks up the system's proxy (GSettings, over
    // dconf), and GLib ends a process whose shared bus connection closes. A
    // user's web process never connects out; the lookup is kept off here.
    Velmora run(root.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                              {"VELMORA_DEVTOOLS", "1"},
                              {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)},
                              {"GIO_USE_PROXY_RESOLVER", "dummy"}});
    gtk_test::InspectedPage page(port, "velmora://localhost/index.html");
    ASSERT_EQ(page.error(), "") << run.log_text();
    ASSERT_EQ(page.evaluate("window.__marker = 'typed text'"), "typed text");
    const fs::path recordings = root.path() / "recordings";
    if (c.moment == BusMoment::WhileRecording) {
      fs::create_directories(recordings);
      const Json config = {{"output_dir", recordings.string()}, {"record_microphone", false},
                           {"record_system_audio", false}, {"fps", 10}};
      const auto started = page.invoke("start_screen_capture", {{"config", config}});
      ASSERT_TRUE(started.is_object() && started.contains("ok")) << started << "\n" << run.log_text();
    }
    bus.reset();
    ASSERT_TRUE(eventually([&] { return run.log_text().find("the session bus ended") != std::string::npos; }))
        << run.log_text();
    const auto status = page.invoke("get_screen_capture_status", Json::object());
    EXPECT_TRUE(status.is_object() && status.contains("ok")) << status << "\n" << run.log_text();
    EXPECT_EQ(page.evaluate("window.__marker || 'gone'"), "typed text") << run.log_text();
    EXPECT_EQ(run.log_text().find("the web process of window"), std::string::npos) << run.log_text();
    EXPECT_TRUE(run.running());
    ASSERT_TRUE(run.end(SIGTERM));
  }
}

// The pids of the WebKit network processes under `program`.
std::vector<pid_t> network_processes(pid_t program) {
  std::vector<pid_t> found;
  for (const auto& p : test_support::descendants_of(program))
    if (p.name.rfind("WebKitNetworkPr", 0) == 0) found.push_back(p.pid);
  return found;
}

// A sign-in site (HTTPS on 127.0.0.1) the program's sign-in window is sent to.
struct SignInSite {
  test_support::TestCa ca;
  test_support::HttpServer server{
      [](const auto&, auto& conn) { conn.respond(200, "<p>sign in</p>", {{"Content-Type", "text/html"}}); },
      ca.server_tls()};

  // The program's environment for it, `extra` first, the pages read
  // through the remote inspector on `inspector`.
  std::vector<std::pair<std::string, std::string>> environment(
      int inspector, std::vector<std::pair<std::string, std::string>> extra) const {
    extra.push_back({"VELMORA_DEVTOOLS", "1"});
    extra.push_back({"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)});
    extra.push_back({"VELMORA_GOOGLE_ACCOUNTS_HOST", "127.0.0.1:" + std::to_string(server.port())});
    return extra;
  }
};

// Opens the sign-in window from the main page.
void open_sign_in_window(const Velmora& run, int inspector) {
  gtk_test::InspectedPage page(inspector, "velmora://localhost/index.html");
  ASSERT_EQ(page.error(), "") << run.log_text();
  const auto made = page.invoke("create_login_window", {{"platform", "youtube"}});
  ASSERT_TRUE(made.is_object() && made.contains("ok")) << made << "\n" << run.log_text();
}

// Whether process `pid` holds a connection to the listening Unix socket at
// `path` (`ss -xap`: the peers of its sockets, and whose socket each peer is).
bool connected_to_socket(pid_t pid, const std::string& path) {
  auto listed = platform::run_captured({"ss", "-xapn"}, {}, std::chrono::seconds(20));
  if (!listed) return false;
  std::map<std::string, std::string> address_of;  // socket inode -> its address
  std::vector<std::string> peers;                 // the peers of `pid`'s sockets
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  std::istringstream lines(listed->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string netid, state, recv, send, local, inode, peer, peer_inode;
    if (!(fields >> netid >> state >> recv >> send >> local >> inode >> peer >> peer_inode)) continue;
    address_of[inode] = local;
    if (line.find(owner) != std::string::npos) peers.push_back(peer_inode);
  }
  return std::any_of(peers.begin(), peers.end(), [&](const std::string& p) { return address_of[p] == path; });
}

// The Unix socket a bus address names ("unix:path=<socket>,guid=...").
std::string bus_socket(const std::string& address) {
  const auto at = address.find("path=");
  if (at == std::string::npos) return {};
  const auto end = address.find(',', at);
  return address.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// The session bus ends after a sign-in page has loaded over HTTPS: the
// network process that loaded it lives on, and before the bus ends it holds
// no connection to it. Its first connection looks up the system's proxy
// (GSettings over dconf), which joins GLib's shared session-bus connection,
// and that connection's exit on close ended the network process with the
// bus. Found with the sign-in window's network process gone and a new one in
// its place after the bus ended; with GIO_USE_PROXY_RESOLVER=dummy it lived
// on. The shell reads the system's proxy itself and hands it to WebKit; with
// a proxy in the environment (one that sends the site direct, so the load
// still reaches it) the network process joined the bus all the same: GIO
// made its default resolver for each connection before it took WebKit's.
TEST(SessionBusEnd, TheNetworkProcessOutlivesTheSessionBusAfterAnHttpsLoad) {
  struct Case {
    const char* name;
    const char* desktop;  // XDG_CURRENT_DESKTOP; on GNOME the program reads dconf itself
    bool proxy;           // https_proxy and no_proxy in the environment
  };
  const Case cases[] = {
      {"no desktop named", "", false},
      {"GNOME", "GNOME", false},
      {"a proxy in the environment, no desktop named", "", true},
      {"a proxy in the environment, GNOME", "GNOME", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::SessionBus> bus(std::in_place, 20s, false);
    test_support::TempDir root("velmora-bus-network");
    SignInSite site;
    const auto port = test_support::unused_port();
    std::vector<std::pair<std::string, std::string>> env = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}};
    if (*c.desktop) env.push_back({"XDG_CURRENT_DESKTOP", c.desktop});
    if (c.proxy) {
      // A proxy no one listens on, and the sign-in site sent direct.
      env.push_back({"https_proxy", "http://127.0.0.1:" + std::to_string(test_support::unused_port())});
      env.push_back({"no_proxy", "127.0.0.1,localhost"});
    }
    Velmora run(root.path(), site.environment(port, env));
    ASSERT_NO_FATAL_FAILURE(open_sign_in_window(run, port));
    // The sign-in page's network process has connected to the site.
    ASSERT_TRUE(eventually([&] { return site.server.connections() > 0; })) << run.log_text();
    const auto before = network_processes(run.pid());
    ASSERT_FALSE(before.empty());
    const std::string socket = bus_socket(bus->address());
    ASSERT_FALSE(socket.empty()) << bus->address();
    for (const pid_t pid : before) EXPECT_FALSE(connected_to_socket(pid, socket)) << "network process " << pid;
    bus.reset();
    // A network process that ends with the bus does so at the close the
    // program sees too.
    ASSERT_TRUE(eventually([&] { return run.log_text().find("the session bus ended") != std::string::npos; }))
        << run.log_text();
    const auto after = network_processes(run.pid());
    for (const pid_t pid : before)
      EXPECT_NE(std::find(after.begin(), after.end(), pid), after.end()) << "network process " << pid << " ended";
    EXPECT_TRUE(run.running());
    ASSERT_TRUE(run.end(SIGTERM));
  }
}

// The proxy the shell hands to WebKit is the system's: a sign-in page's load
// goes through the proxy the environment (https_proxy) or, on a GNOME
// desktop, the desktop's manual settings name, and not to the site itself.
// The stand-in proxy refuses every tunnel, which is enough to show the load
// went there. WebKit's own lookup did the same: this holds the shell's
// reading to it, with a session bus and without.
TEST(SessionBusEnd, ASignInPageGoesThroughTheSystemsProxy) {
  struct Case {
    const char* name;
    bool bus;
    bool from_settings;  // the desktop's settings name the proxy, not the environment
    const char* desktop;  // XDG_CURRENT_DESKTOP
    bool proxied;         // the load goes through the proxy
  };
  const Case cases[] = {
      {"the environment's, without a session bus", false, false, "", true},
      {"the environment's, with a session bus", true, false, "", true},
      {"the desktop's manual settings", false, true, "ubuntu:GNOME", true},
      {"GNOME's settings left on a desktop that is not GNOME", false, true, "XFCE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::SessionBus> bus;
    if (c.bus) bus.emplace(20s, false);
    test_support::TempDir root("velmora-proxy");
    SignInSite site;
    test_support::HttpServer proxy([](const auto&, auto& conn) { conn.respond(403, "no tunnels here"); });
    const auto port = test_support::unused_port();
    std::vector<std::pair<std::string, std::string>> env = {
        {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : "unix:path=/nonexistent/bus"}};
    if (*c.desktop) env.push_back({"XDG_CURRENT_DESKTOP", c.desktop});
    if (c.from_settings) {
      // The keyfile settings back end: the desktop's settings without dconf.
      // Its default ignore-hosts would send 127.0.0.1 direct.
      env.push_back({"GSETTINGS_BACKEND", "keyfile"});
      test_support::write_file(root.path() / "home/.config/glib-2.0/settings/keyfile",
                               "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                               "[system/proxy/https]\nhost='127.0.0.1'\nport=" +
                                   std::to_string(proxy.port()) + "\n");
    } else {
      env.push_back({"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())});
    }
    Velmora run(root.path(), site.environment(port, env));
    ASSERT_NO_FATAL_FAILURE(open_sign_in_window(run, port));
    const std::string tunnel = "127.0.0.1:" + std::to_string(site.server.port());
    const auto asked_for_the_site = [&] {
      const auto requests = proxy.requests();
      return std::any_of(requests.begin(), requests.end(),
                         [&](const auto& r) { return r.method == "CONNECT" && r.path == tunnel; });
    };
    EXPECT_TRUE(eventually([&] { return asked_for_the_site() || site.server.connections() > 0; })) << run.log_text();
    EXPECT_EQ(asked_for_the_site(), c.proxied) << run.log_text();
    EXPECT_EQ(site.server.connections() > 0, !c.proxied);
    ASSERT_TRUE(run.end(SIGTERM));
  }
}

}  // namespace

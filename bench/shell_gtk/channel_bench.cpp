// The windowed face's page paths, measured from a real page in a real
// WebKitGTK window under a private Xvfb, each against a named peer in one
// run (interleaved rounds, the side going first alternating):
//   calls: 1,000 awaited calls of a small synchronous command
//          (`scap_get_status`) from the page through the command channel,
//          against the floor WebKit's message round trip sets: the same
//          number of messages from the same page, each awaited, that the
//          shell refuses before any dispatch. What the channel adds above
//          that floor is ours (the message's reading, the dispatch, the
//          reply's way back); goal: at most a quarter more than the floor
//          (ratio <= 1.25). The same calls through the invoke harness (the
//          real dispatch on the headless shell, over pipes) are printed
//          before it: WebKit's own round trip alone costs several times the
//          harness's whole call, so no goal against the harness could be
//          met or missed by our code.
//   fetch: 100 MiB read by the page through `localfile://` in 10 MiB ranges,
//          against the same ranges from the loopback media server, from the
//          same page. Goal: at least 0.8 of the server's rate (ratio <= 1.25).
// Ratios are times, page side over peer. No outside program has this page's
// command channel, so both peers are our own other roads, and the lines say
// so. The last line is the calls ratio against the floor. Each side's answer
// is checked once. The run ends without destructors (WebKit's threads may
// still run), so its private Xvfb is ended by SIGTERM first, once WebKit's
// helpers are gone: it removes its socket and lock in /tmp itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "app_context/context.h"
#include "app_context/ui_assets.h"
#include "app_core/managed_states.h"
#include "app_core/media_server/local_server.h"
#include "app_core/media_server/served_file.h"
#include "main/assemble.h"
#include "platform/process.h"
#include "shell/gtk/gtk_app.h"
#include "support/line_child.h"
#include "support/processes.h"
#include "support/ratio.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int kCalls = 1000;
constexpr std::size_t kPiece = 10u << 20;
constexpr int kPieces = 10;

// Runs the page's benchmark loop on a "bench-run" event and hears its end.
constexpr const char* kDriver = R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  const V = window.__VELMORA__;
  await V.event.listen('bench-run', async (e) => {
    const p = e.payload;
    let bytes = 0;
    let last = null;
    try {
      if (p.kind === 'calls') {
        for (let i = 0; i < p.n; i++) last = await V.invoke(p.command, {});
      } else if (p.kind === 'floor') {
        // Refused by the shell before any dispatch: WebKit's message round trip alone.
        for (let i = 0; i < p.n; i++) last = await window.webkit.messageHandlers.velmora.postMessage({});
      } else {
        for (let i = 0; i < p.pieces; i++) {
          const r = await fetch(p.url, { headers: { Range: 'bytes=' + (i * p.piece) + '-' + ((i + 1) * p.piece - 1) } });
          bytes += (await r.arrayBuffer()).byteLength;
        }
      }
      await V.event.emit('bench-done', { bytes, last });
    } catch (err) {
      await V.event.emit('bench-done', { error: String(err) });
    }
  });
  await V.event.emit('bench-ready', {});
});
)JS";

// Ends the children this process still has (WebKit's helpers, the
// harness) and reaps them; the run is over, so nothing is lost. The job
// supervisor stays: it ends its own children as we exit.
void end_children() {
  for (const auto& p : test_support::running_processes())
    if (p.parent == ::getpid() && p.name != test_support::kJobSupervisor) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
    }
}

}  // namespace

int main() {
  // Held so the quick exit can end it first (see the end of main).
  std::optional<test_support::Xvfb> display;
  display.emplace("1280x800x24");
  if (!display->ok()) {
    std::fprintf(stderr, "%s\n", display->error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", display->display().c_str(), 1);
  test_support::SessionBus bus;
  test_support::TempHome home;  // HOME and the XDG folders of this process
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  auto context = app_context::build_context(app_context::embedded_web_assets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  auto gtk = shell::GtkApp::open(velmora::shell_config(*context));
  if (!gtk) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const shell::App& app = gtk->app();
  auto server = velmora::start_local_media_server();
  if (!server->server) return 1;
  if (auto ok = velmora::assemble_windowed_app(*context, app, {"velmora"}, server); !ok) {
    std::fprintf(stderr, "assemble: %s\n", ok.error().c_str());
    return 1;
  }

  // 100 MiB of data, registered with both the media server and `localfile`.
  auto file = home.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (int i = 0; i < kPieces * 10; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto server_url = app_core::media_server::register_local_server_file(*server->server, file.string());
  app.state<app_core::LocalFileMap>()->write([&](auto& m) { m["bench"] = app_core::media_server::registered_file(file.string()); });

  std::mutex mutex;
  bool ready = false;
  std::optional<ordered_json> done;
  app.listen("bench-ready", [&](const shell::Event&) {
    std::lock_guard lock(mutex);
    ready = true;
  });
  app.listen("bench-done", [&](const shell::Event& e) {
    std::lock_guard lock(mutex);
    done = e.payload;
  });
  shell::WindowConfig config;
  config.url = "index.html";
  config.title = "bench";
  config.init_scripts = {kDriver};
  if (!app.create_window("main-9", config)) return 1;
  auto turn_until = [&](const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "the page did not answer\n");
        std::exit(1);
      }
      gtk->iterate(true);
    }
  };
  turn_until([&] {
    std::lock_guard lock(mutex);
    return ready;
  });
  auto page_run = [&](ordered_json payload) {
    {
      std::lock_guard lock(mutex);
      done.reset();
    }
    (void)app.emit_to("main-9", "bench-run", payload);
    turn_until([&] {
      std::lock_guard lock(mutex);
      return done.has_value();
    });
    std::lock_guard lock(mutex);
    if (done->contains("error")) {
      std::fprintf(stderr, "page: %s\n", done->dump().c_str());
      std::exit(1);
    }
  };

  bench_support::LineChild harness({INVOKE_EXE}, home.path());
  const std::string request = R"({"command":"scap_get_status","args":{}})"
                              "\n";
  auto harness_run = [&] {
    for (int i = 0; i < kCalls; ++i) harness.round_trip(request, 1);
  };
  const ordered_json calls = {{"kind", "calls"}, {"n", kCalls}, {"command", "scap_get_status"}};
  auto fetch = [&](const std::string& url) {
    return ordered_json{{"kind", "fetch"}, {"url", url}, {"pieces", kPieces}, {"piece", kPiece}};
  };
  // Warm both sides once, with each side's answer checked: the idle status
  // on both roads, every byte on both.
  page_run(calls);
  {
    std::lock_guard lock(mutex);
    bench_support::check_result((*done)["last"].is_object() && (*done)["last"].value("is_recording", true) == false,
                                "the page's calls did not answer the status: " + done->dump());
  }
  harness_run();
  {
    const auto replies = harness.round_trip_kept(request, 1);
    const auto reply = replies.empty() ? ordered_json() : ordered_json::parse(replies[0], nullptr, false);
    bench_support::check_result(reply.is_object() && reply.contains("ok") && reply["ok"].value("is_recording", true) == false,
                                "the harness did not answer the status");
  }
  for (const std::string& url : {std::string("localfile://localhost/bench"), server_url}) {
    page_run(fetch(url));
    std::lock_guard lock(mutex);
    bench_support::check_result((*done)["bytes"] == kPieces * kPiece, "the page read other than 100 MiB from " + url);
  }

  auto fetched = bench_support::compare_and_print("page fetch localfile", bench_support::own_peer("page fetch media server"), 5,
                                                  [&] { page_run(fetch("localfile://localhost/bench")); },
                                                  [&] { page_run(fetch(server_url)); });
  std::printf("localfile: %.0f MiB/s, media server: %.0f MiB/s\n", kPieces * 10 / fetched.subject_median(),
              kPieces * 10 / fetched.peer_median());
  auto r = bench_support::interleave(5, [&] { page_run(calls); }, harness_run);
  std::printf("page channel: median %.4f s for %d calls (%.0f calls/s)\n", r.subject_median(), kCalls,
              kCalls / r.subject_median());
  std::printf("invoke harness: median %.4f s for %d calls (%.0f calls/s)\n", r.peer_median(), kCalls,
              kCalls / r.peer_median());
  bench_support::print_ratio("page channel calls", bench_support::own_peer("invoke harness calls"), r.ratio());
  // The floor, refused before any dispatch: each message is awaited until
  // its refusal comes back (checked once), so both sides make the same
  // 1,000 round trips from the page.
  const ordered_json floor = {{"kind", "floor"}, {"n", kCalls}};
  page_run(floor);
  {
    std::lock_guard lock(mutex);
    const auto refusal = (*done)["last"].is_string()
                             ? ordered_json::parse((*done)["last"].get<std::string>(), nullptr, false)
                             : ordered_json();
    bench_support::check_result(refusal.is_object() && refusal.contains("error"),
                                "the floor's messages were not refused: " + done->dump());
  }
  auto f = bench_support::interleave(5, [&] { page_run(calls); }, [&] { page_run(floor); });
  std::printf("WebKit message round trip alone (refused before dispatch): median %.4f s for %d (%.0f/s)\n",
              f.peer_median(), kCalls, kCalls / f.peer_median());
  bench_support::print_closing_ratio("page channel calls",
                                     bench_support::floor_peer("WebKit message round trip refused before dispatch"),
                                     f.ratio(), bench_support::time_at_most(1.25));
  // WebKit's and the shared runtime's threads may still be running: the run
  // ends without destructors run under them, but only once every child has
  // gone (WebKit's helpers write into the home while they live) and the
  // home, with its 100 MiB file, and the bus's folder are removed.
  // WebKit's helpers first (they hold connections to the display), then the
  // display by SIGTERM, so that it removes its socket and lock, and then
  // whatever else the supervisor still runs.
  end_children();
  display.reset();
  platform::kill_all_children();
  end_children();
  test_support::detail::remove_tree(home.path());
  test_support::detail::remove_tree(bus.folder());
  std::fflush(stdout);
  std::_Exit(0);
}

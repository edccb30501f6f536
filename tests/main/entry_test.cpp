// The executable as a user launches it: help and version, verbs, the
// windowed face on the headless shell, and the invoke harness.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app_core/desktop_entry.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/icon_files.h"
#include "support/other_user.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Launch : public ::testing::Test {
 protected:

  platform::SpawnOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    platform::SpawnOptions o;
    o.unset_env = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VELMORA_LOG", "DISPLAY", "WAYLAND_DISPLAY",
                   "VELMORA_SHELL"};
    // The single-instance socket lives in the runtime folder: one per test.
    o.set_env = {{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", home_.string()}};
    for (auto& e : extra) o.set_env.push_back(std::move(e));
    return o;
  }

  platform::CapturedRun run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), VELMORA_EXE);
    auto r = platform::run_captured(args, options(std::move(env)), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : platform::CapturedRun{};
  }

  // A display and a private session bus of the test's own; `env()` points
  // the program at both.
  struct Desktop {
    test_support::Xvfb display{"1280x800x24"};
    test_support::SessionBus bus;
    std::vector<std::pair<std::string, std::string>> env() const {
      return {{"DISPLAY", display.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    }
  };

  fs::path data_dir() const { return home_ / ".local/share/co.velmora.desktop"; }
  fs::path config_dir() const { return home_ / ".config/co.velmora.desktop"; }
  fs::path cache_dir() const { return home_ / ".cache/co.velmora.desktop"; }
  fs::path log_path() const { return data_dir() / "velmora.log"; }

  std::string read(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Starts the windowed face, waits until the setup step has finished, then
  // asks it to end with SIGTERM. Returns the exit status.
  platform::ExitStatus windowed_launch(std::vector<std::string> args,
                                       std::vector<std::pair<std::string, std::string>> env = {},
                                       std::string* stderr_text = nullptr) {
    args.insert(args.begin(), VELMORA_EXE);
    auto child = platform::Process::spawn(args, options(std::move(env)));
    EXPECT_TRUE(child);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    size_t starts_before = count(read(log_path()), "Starting Velmora application...");
    while (std::chrono::steady_clock::now() < deadline &&
           count(read(log_path()), "Starting Velmora application...") == starts_before) {
      if (child->try_wait()) break;
      std::this_thread::sleep_for(20ms);
    }
    child->terminate_tree(10s);
    auto status = child->wait();
    if (stderr_text) *stderr_text = child->stderr_text();
    return status;
  }

  // Runs the invoke harness with `launch_args`, feeds it `requests` (one JSON
  // object each; "id" is set to the position) and returns the reply lines
  // by position. Event lines are left out.
  std::map<size_t, nlohmann::ordered_json> invoke(const std::vector<nlohmann::ordered_json>& requests,
                                                  std::vector<std::string> launch_args = {}) {
    platform::SpawnOptions o = options();
    o.stdin_mode = platform::StdinMode::Pipe;
    launch_args.insert(launch_args.begin(), INVOKE_EXE);
    auto child = platform::Process::spawn(launch_args, o);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    std::string input;
    for (size_t i = 0; i < requests.size(); ++i) {
      auto r = requests[i];
      r["id"] = i;
      input += r.dump() + "\n";
    }
    child->write_stdin(input);
    child->close_stdin();
    auto status = child->wait_for(120s);
    EXPECT_TRUE(status && status->code == 0) << child->stderr_text();
    std::map<size_t, nlohmann::ordered_json> replies;
    std::istringstream lines(child->stdout_text());
    for (std::string l; std::getline(lines, l);) {
      auto reply = nlohmann::ordered_json::parse(l, nullptr, false);
      if (reply.is_object() && reply.contains("id")) replies[reply["id"].get<size_t>()] = reply;
    }
    EXPECT_EQ(replies.size(), requests.size()) << child->stdout_text();
    return replies;
  }

  // Every file and folder under the temporary home with its size (folders 0),
  // the log file and the single-instance socket left out.
  std::map<std::string, uintmax_t> tree() const {
    std::map<std::string, uintmax_t> out;
    for (auto& e : fs::recursive_directory_iterator(home_)) {
      if (e.path() == log_path() || e.is_socket()) continue;
      out[fs::relative(e.path(), home_).string()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return out;
  }

  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  // Each launch gets this folder as its home (see `options`).
  test_support::TempDir home_dir_{"velmora-entry"};
  fs::path home_ = home_dir_.path();
};

TEST_F(Launch, VersionAndHelpEndBeforeAnythingIsCreated) {
  auto version = run({"--version"}, {{"VELMORA_LOG", "trace"}});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_TRUE(version.stdout_text.rfind("Velmora ", 0) == 0) << version.stdout_text;
  EXPECT_EQ(version.stdout_text.back(), '\n');

  auto help = run({"help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.stdout_text.find("Usage: velm <command> [args] [options]"), std::string::npos);
  EXPECT_EQ(help.stderr_text, "");
  EXPECT_TRUE(fs::is_empty(home_)) << "help or version created files";
}

// The heavy libraries live in modules loaded on first use: the version, the
// help and the verbs of `velm` map none of them (the dynamic loader names
// every library it maps when LD_DEBUG asks it to).
std::string heavy_libraries_in(const std::string& loader_log) {
  std::string found;
  std::istringstream lines(loader_log);
  for (std::string line; std::getline(lines, line);)
    for (const char* name : {"gtk", "webkit", "gst", "ggml", "llama", "opencv", "velm_images"})
      if (line.find("file=") != std::string::npos && line.find(name) != std::string::npos) found += line + "\n";
  return found;
}

TEST_F(Launch, TheCommandLineFaceMapsNoHeavyLibrary) {
  for (std::vector<std::string> words : {std::vector<std::string>{"--version"}, {"--help"}, {"help"}}) {
    SCOPED_TRACE(words.front());
    auto r = run(words, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(r.status.code, 0);
    EXPECT_NE(r.stderr_text.find("file=libstdc++"), std::string::npos) << "the loader said nothing";
    EXPECT_EQ(heavy_libraries_in(r.stderr_text), "");
  }
}

TEST_F(Launch, VerbsRunTheCommandLineFaceOnly) {
  // built-in verbs and words the service defines alike answer at once
  for (std::vector<std::string> words : {std::vector<std::string>{"auth", "check"}, {"library", "list"},
                                         {"Summarize", "x"}, {"talk.txt"}}) {
    SCOPED_TRACE(words.front());
    // The service address is a closed port here.
    auto verb = run(words, {{"VELM_API_URL", "http://127.0.0.1:9/api"}});
    EXPECT_EQ(verb.status.code, 1);
    if (words.front() == "auth")  // built: with no credentials it says so, as a command line does
      EXPECT_EQ(verb.stderr_text.rfind("No authentication found.\n", 0), 0u) << verb.stderr_text;
    else  // the server-defined verbs first fetch the service's manifest
      EXPECT_EQ(verb.stderr_text.rfind("Failed to fetch manifest from http://127.0.0.1:9/api/cli-manifest.json: ", 0), 0u)
          << verb.stderr_text;
    EXPECT_EQ(verb.stdout_text, "");
  }
  EXPECT_TRUE(fs::is_empty(home_)) << "a verb created files";
}

// A process the system gives (almost) no thread: the program and the
// invoke harness say so and end with an error, never with an abort. The
// limit on processes counts per user, so the run is of a user of its own
// when the test is root (who is not held to it); a limit of 2 or 3 lets the
// runtime start some of its threads before the next fails.
TEST_F(Launch, NoThreadToStartEndsWithAnErrorNotAnAbort) {
  const bool root = ::geteuid() == 0;
  if (root) fs::permissions(home_, fs::perms::all, fs::perm_options::add);
  // A limit of 16 or 20 lets the runtime start and a later thread (the
  // media server's, a blocking job's) fail.
  for (const char* limit : {"1", "2", "3", "16", "20"}) {
    for (const char* exe : {VELMORA_EXE, INVOKE_EXE}) {
      SCOPED_TRACE(std::string(exe) + " with at most " + limit + " threads");
      std::vector<std::string> argv;
      if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      for (std::string a : {std::string("prlimit"), "--nproc=" + std::string(limit), std::string("--"),
                            std::string(exe)})
        argv.push_back(a);
      if (std::string(exe) == VELMORA_EXE) argv.insert(argv.end(), {"summarize", (home_ / "talk.wav").string()});
      auto r = platform::run_captured(argv, options({{"VELM_API_URL", "http://127.0.0.1:9/api"}}), 60s);
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->status.signalled()) << r->stderr_text;
      EXPECT_EQ(r->stderr_text.find("terminate called"), std::string::npos) << r->stderr_text;
      // Where the limit leaves enough threads the run ends as it would
      // (an answer to the harness's empty input; no talk.wav for velm).
      EXPECT_TRUE(r->status.code == 0 || r->status.code == 1) << r->status.code << ": " << r->stderr_text;
      if (std::string_view(limit).size() == 1) {
        EXPECT_EQ(r->status.code, 1) << r->stderr_text;
        EXPECT_NE(r->stderr_text.find("thread"), std::string::npos) << r->stderr_text;
      }
    }
  }
}

TEST_F(Launch, InvokeHarnessHelpPrintsItsUsageOnly) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = platform::run_captured({INVOKE_EXE, flag}, options(), 60s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, 0);
    EXPECT_EQ(r->stdout_text.rfind("usage: invoke [launch arguments...]\n", 0), 0u) << r->stdout_text;
    EXPECT_NE(r->stdout_text.find("{\"ok\": value} or {\"error\": \"text\"}"), std::string::npos);
    EXPECT_EQ(r->stderr_text, "");
  }
  EXPECT_TRUE(fs::is_empty(home_)) << "the usage started the application";
}

TEST_F(Launch, HeadlessWindowedFaceSaysWhyAndNamesTheLog) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "no display could be opened"},
           {{{"DISPLAY", ":9876"}}, "no display could be opened"},  // a display that is not there
           {{{"VELMORA_SHELL", "headless"}}, "the headless back end was asked for"},
       }) {
    std::string err;
    auto status = windowed_launch({"--urll", "https://v.test/a"}, c.env, &err);
    EXPECT_EQ(status.code, 0) << status.describe();
    EXPECT_EQ(err, "velmora: running headless (" + c.why + "; no window is shown); log file: " +
                       log_path().string() + "\n");
  }
}

TEST_F(Launch, WindowedFaceLogsAndAppendsAcrossLaunches) {
  auto first = windowed_launch({"--url", "https://v.test/a"}, {{"VELMORA_LOG", "off"}});
  EXPECT_EQ(first.code, 0) << first.describe();
  std::string log = read(log_path());
  // The first line of a launch is the logger's own; the user's filter value
  // was replaced by the default, so info lines are there.
  EXPECT_EQ(log.find("] Log file initialized at: \"" + log_path().string() + "\"\n"),
            log.find(']')) << log;
  EXPECT_NE(log.find(" INFO app_core] Starting Velmora application...\n"), std::string::npos);
  // The updater and global-shortcut plug-ins load after the setup step:
  // a failure to load either would end the start.
  for (const char* facility : {"updater", "global shortcut"}) {
    EXPECT_EQ(log.find(std::string("Failed to load ") + facility + " plugin"), std::string::npos) << facility;
  }
  EXPECT_TRUE(fs::is_directory(data_dir() / "ffmpeg"));

  auto second = windowed_launch({});
  EXPECT_EQ(second.code, 0);
  std::string both = read(log_path());
  EXPECT_EQ(both.rfind(log, 0), 0u) << "the older lines must stay";
  EXPECT_EQ(count(both, "Starting Velmora application..."), 2u);
}

// Started under `nohup` (SIGHUP ignored) or as a script's background job
// (SIGINT ignored), the windowed face keeps those signals ignored; the
// others still end it through the normal exit.
TEST_F(Launch, WindowedFaceKeepsSignalsIgnoredAtTheStart) {
  struct Case {
    const char* how;
    std::vector<std::string> argv;
    int ignored;
  } cases[] = {
      {"nohup", {"/usr/bin/nohup", VELMORA_EXE}, SIGHUP},
      {"script background", {"/bin/sh", "-c", "\"$0\" & wait $!", VELMORA_EXE}, SIGINT},
  };
  for (const auto& c : cases) {
    auto child = platform::Process::spawn(c.argv, options());
    ASSERT_TRUE(child) << c.how;
    const size_t starts_before = count(read(log_path()), "Starting Velmora application...");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           count(read(log_path()), "Starting Velmora application...") == starts_before && !child->try_wait())
      std::this_thread::sleep_for(20ms);
    // The face itself: the child, or under the shell its only child.
    pid_t face = child->pid();
    if (c.argv[0] == "/bin/sh") {
      const auto children = test_support::children_of(child->pid());
      face = children.empty() ? 0 : children.front();
    }
    ASSERT_GT(face, 0) << c.how;
    EXPECT_TRUE(test_support::signal_in_mask(face, "SigIgn:", c.ignored)) << c.how;
    EXPECT_FALSE(test_support::signal_in_mask(face, "SigCgt:", c.ignored)) << c.how;
    EXPECT_TRUE(test_support::signal_in_mask(face, "SigCgt:", SIGTERM)) << c.how;
    ASSERT_EQ(::kill(face, SIGTERM), 0) << c.how;
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status) << c.how;
    EXPECT_EQ(status->code, 0) << c.how << " " << status->describe();
  }
}

TEST_F(Launch, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  auto first = platform::Process::spawn({VELMORA_EXE}, options());
  ASSERT_TRUE(first) << first.error();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         read(log_path()).find("Starting Velmora application...") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  auto second = run({"--url", "https://v.test/second"});
  EXPECT_EQ(second.status.code, 0);
  // The running instance logs the forwarded launch; no second log header.
  deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         read(log_path()).find("[SingleInstance] CLI args: url=Some(\"https://v.test/second\")") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  std::string log = read(log_path());
  EXPECT_NE(log.find("[SingleInstance] CLI args: url=Some(\"https://v.test/second\")"), std::string::npos) << log;
  EXPECT_EQ(count(log, "Log file initialized at"), 1u);
  first->terminate_tree(10s);
  const auto end = first->wait();
  EXPECT_EQ(end.code, 0) << end.describe() << "\n" << first->stderr_text();
}

// Without $XDG_RUNTIME_DIR the single instance's folder in the temporary
// folder has a name anybody can take first: another user's `mkdir -m 777`
// there does not make the next launch a second primary; its link reaches
// the running instance.
TEST_F(Launch, ALinkReachesTheRunningInstanceWhenAnotherUserTookTheRuntimeFoldersName) {
  if (auto why = test_support::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test_support::PassableDir shared;
  ::chmod(shared.path().c_str(), 01777);
  const fs::path taken = shared / ("co.velmora.desktop-" + std::to_string(::geteuid()));
  ASSERT_TRUE(test_support::run_as_other_user({"mkdir", "-m", "777", taken.string()}).status.success());
  auto launch_options = [&] {
    platform::SpawnOptions o = options({{"TMPDIR", shared.path().string()}});
    std::erase_if(o.set_env, [](const auto& e) { return e.first == "XDG_RUNTIME_DIR"; });
    o.unset_env.push_back("XDG_RUNTIME_DIR");
    return o;
  };
  auto first = platform::Process::spawn({VELMORA_EXE}, launch_options());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(test_support::eventually([&] { return read(log_path()).find("Starting Velmora application...") != std::string::npos; },
                                       30s));
  auto second = platform::run_captured({VELMORA_EXE, "velmora-desktop://open?x=1"}, launch_options(), 60s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status.code, 0) << second->stderr_text;
  EXPECT_TRUE(test_support::eventually(
      [&] { return read(log_path()).find("[SingleInstance] Found deep link URL: velmora-desktop://open?x=1") != std::string::npos; },
      30s))
      << read(log_path()) << first->stderr_text();
  EXPECT_EQ(count(read(log_path()), "Log file initialized at"), 1u) << "one primary";
  first->terminate_tree(10s);
  const auto end = first->wait();
  EXPECT_EQ(end.code, 0) << end.describe() << "\n" << first->stderr_text();
  EXPECT_TRUE(fs::is_empty(taken)) << "nothing of the user's in their folder";
}

// On a display the windowed face opens its window on the GTK back end; a
// second launch and a link reach the running instance there, and links of
// our schemes are routed to the program by its desktop entry.
TEST_F(Launch, OnADisplayLaunchesAndLinksReachTheRunningWindow) {
  Desktop desktop;
  ASSERT_TRUE(desktop.display.ok()) << desktop.display.error();
  const auto env = desktop.env();
  auto first = platform::Process::spawn({VELMORA_EXE}, options(env));
  ASSERT_TRUE(first) << first.error();
  auto wait_for_log = [&](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && read(log_path()).find(text) == std::string::npos)
      std::this_thread::sleep_for(20ms);
    return read(log_path()).find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_for_log("Starting Velmora application...")) << read(log_path());
  // A real window with the product's title is mapped.
  std::string windows;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && windows.empty()) {
    auto found = platform::run_captured({"xdotool", "search", "--onlyvisible", "--name", "Velmora"}, options(env), 30s);
    if (found) windows = found->stdout_text;
    if (windows.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(windows.empty()) << "no window was mapped";

  // The hand-off to the running window loads no GTK of its own.
  auto handed_off_env = env;
  handed_off_env.emplace_back("LD_DEBUG", "files");
  auto second = run({"--url", "https://v.test/second"}, handed_off_env);
  EXPECT_EQ(second.status.code, 0);
  EXPECT_EQ(heavy_libraries_in(second.stderr_text), "");
  EXPECT_TRUE(wait_for_log("[SingleInstance] CLI args: url=Some(\"https://v.test/second\")")) << read(log_path());
  auto link = run({"velm://open/note?id=7"}, env);
  EXPECT_EQ(link.status.code, 0);
  EXPECT_TRUE(wait_for_log("[SingleInstance] Found deep link URL: velm://open/note?id=7")) << read(log_path());

  // The desktop entry and the schemes nobody else handles.
  auto entry = home_ / ".local/share/applications/co.velmora.desktop.desktop";
  deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         read(home_ / ".config/mimeapps.list").find("x-scheme-handler/velm=") == std::string::npos)
    std::this_thread::sleep_for(50ms);
  // The build's path needs no quotes: it is written bare, as xdg-open wants it.
  EXPECT_NE(read(entry).find(std::string("Exec=") + *app_core::quote_exec_argument(VELMORA_EXE) + " %u\n"),
            std::string::npos)
      << read(entry);
  EXPECT_NE(read(entry).find("\nMimeType=x-scheme-handler/velmora-desktop;x-scheme-handler/velm;\n"), std::string::npos)
      << read(entry);
  auto mimeapps = read(home_ / ".config/mimeapps.list");
  for (const char* scheme : {"velmora-desktop", "velm"})
    EXPECT_NE(mimeapps.find(std::string("x-scheme-handler/") + scheme + "=co.velmora.desktop.desktop"),
              std::string::npos)
        << mimeapps;

  first->terminate_tree(10s);
  const auto end = first->wait();
  EXPECT_EQ(end.code, 0) << end.describe() << "\n" << first->stderr_text();
  EXPECT_EQ(first->stderr_text().find("running headless"), std::string::npos) << first->stderr_text();
}

// What the descriptors of a process lead to ("/path", "socket:[N]", ...).
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code e2;
    out.push_back(fs::read_symlink(fd.path(), e2).string());
  }
  return out;
}

// The sockets a process holds: the inodes of its "socket:[N]" descriptors.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  for (const auto& target : descriptor_targets(pid))
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  return out;
}

// The inodes of every TCP socket of this network namespace, in any state,
// and of every listening Unix socket: what a server of the program holds.
std::set<std::string> tcp_and_listening_unix_inodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/unix"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    const bool unix_table = std::string_view(table).ends_with("unix");
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (unix_table && f.size() > 6 && (std::stoul(f[3], nullptr, 16) & 0x10000)) out.insert(f[6]);
      if (!unix_table && f.size() > 9) out.insert(f[9]);
    }
  }
  return out;
}

// The web view's helper processes render remote pages (the sign-in windows
// among them): none may hold a socket of the program, the media server's
// listener above all, which a helper would keep open (and answering) past the
// program's own end, nor the program's files, its log among them.
TEST_F(Launch, TheWebViewsHelpersHoldNoneOfTheProgramsSockets) {
  Desktop desktop;
  ASSERT_TRUE(desktop.display.ok()) << desktop.display.error();
  auto first = platform::Process::spawn({VELMORA_EXE}, options(desktop.env()));
  ASSERT_TRUE(first) << first.error();
  auto helpers = [&] {
    std::vector<test_support::RunningProcess> out;
    for (const auto& p : test_support::descendants_of(first->pid()))
      if (p.name.rfind("WebKit", 0) == 0) out.push_back(p);
    return out;
  };
  // The web process and the network process, both up (a name in
  // /proc/<pid>/comm is cut at 15 characters).
  auto running = [&](std::string_view name) {
    auto h = helpers();
    return std::any_of(h.begin(), h.end(), [&](const auto& p) { return p.name.rfind(name, 0) == 0; });
  };
  ASSERT_TRUE(test_support::eventually([&] { return running("WebKitWebProces") && running("WebKitNetworkPr"); }, 60s))
      << "the web view's helpers did not start";
  std::set<std::string> ours;
  const auto servers = tcp_and_listening_unix_inodes();
  for (const auto& inode : socket_inodes(first->pid()))
    if (servers.count(inode)) ours.insert(inode);
  ASSERT_FALSE(ours.empty()) << "the program holds no server socket";
  for (const auto& helper : helpers()) {
    for (const auto& inode : socket_inodes(helper.pid))
      EXPECT_FALSE(ours.count(inode)) << helper.name << " (" << helper.pid << ") holds socket " << inode;
    for (const auto& target : descriptor_targets(helper.pid))
      EXPECT_NE(target, fs::weakly_canonical(log_path()).string()) << helper.name << " (" << helper.pid << ")";
  }
  first->terminate_tree(10s);
  first->wait();
}

// A copy of the program in a folder whose name holds "%", a path neither
// opener takes from an Exec line: its entry names the link in the data
// folder, and links opened with gio open and xdg-open reach the copy.
TEST_F(Launch, AProgramInAFolderWithAPercentSignIsReachedThroughItsLink) {
  Desktop desktop;
  ASSERT_TRUE(desktop.display.ok()) << desktop.display.error();
  const auto env = desktop.env();
  const fs::path copy = home_ / "p%1" / "velmora";
  fs::create_directories(copy.parent_path());
  fs::copy_file(VELMORA_EXE, copy);
  auto first = platform::Process::spawn({copy.string()}, options(env));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(test_support::eventually(
      [&] { return read(home_ / ".config/mimeapps.list").find("x-scheme-handler/velm=") != std::string::npos; }, 60s))
      << read(log_path());
  const fs::path link = data_dir() / "bin/velmora";
  EXPECT_EQ(fs::read_symlink(link), copy);
  const std::string entry = read(home_ / ".local/share/applications/co.velmora.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=" + link.string() + " %u\n"), std::string::npos) << entry;

  struct Opener {
    const char* name;
    std::vector<std::string> argv;
  } openers[] = {{"gio open", {"gio", "open", "velm://open/note?id=1"}},
                 {"xdg-open", {"xdg-open", "velm://open/note?id=2"}}};
  auto opener_env = options(env);
  opener_env.unset_env.insert(opener_env.unset_env.end(),
                              {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"});
  for (const auto& o : openers) {
    SCOPED_TRACE(o.name);
    auto opened = platform::run_captured(o.argv, opener_env, 60s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status.code, 0) << opened->stdout_text << opened->stderr_text;
    const std::string reached = "[SingleInstance] Found deep link URL: " + o.argv.back();
    EXPECT_TRUE(test_support::eventually([&] { return read(log_path()).find(reached) != std::string::npos; }, 60s))
        << read(log_path());
  }
  first->terminate_tree(10s);
  const auto end = first->wait();
  EXPECT_EQ(end.code, 0) << end.describe() << "\n" << first->stderr_text();
}

TEST_F(Launch, UncreatableDataFolderFailsTheStartCleanly) {
  // A file where the data folder's parent must be.
  fs::create_directories(home_ / ".local");
  std::ofstream(home_ / ".local/share") << "not a folder";
  auto r = run({});
  EXPECT_NE(r.status.code, 0);
  EXPECT_NE(r.stderr_text.find("Failed to create app data directory: Not a directory (os error 20) (" +
                               data_dir().string() + ")"),
            std::string::npos)
      << r.stderr_text;
  EXPECT_FALSE(fs::exists(home_ / ".local/share/co.velmora.desktop"));
}

TEST_F(Launch, UnwritableLogFileFailsTheStart) {
  fs::create_directories(data_dir() / "ffmpeg");
  struct Case {
    const char* what;
    void (*make)(const fs::path& log);
    const char* text;  // the line on standard error
  } cases[] = {
      {"a folder where the log file must go", [](const fs::path& log) { fs::create_directory(log); },
       "Failed to open log file: Is a directory (os error 21)\n"},
      // The log is never written through a link: another user who could
      // put one there would have the program append to any file of the user.
      {"a link to a folder that does not exist",
       [](const fs::path& log) { fs::create_symlink(log.parent_path() / "gone" / "velmora.log", log); },
       "Failed to open log file: Too many levels of symbolic links (os error 40)\n"},
      {"a link to a file of the user",
       [](const fs::path& log) {
         std::ofstream(log.parent_path() / "other") << "kept";
         fs::create_symlink(log.parent_path() / "other", log);
       },
       "Failed to open log file: Too many levels of symbolic links (os error 40)\n"},
      {"a FIFO", [](const fs::path& log) { ::mkfifo(log.c_str(), 0600); }, "Failed to open log file: Not a regular file\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(log_path());
    c.make(log_path());
    auto r = run({});
    EXPECT_NE(r.status.code, 0) << c.what;
    EXPECT_NE(("\n" + r.stderr_text).find(std::string("\n") + c.text), std::string::npos) << c.what << ": " << r.stderr_text;
  }
  EXPECT_EQ(read(data_dir() / "other"), "kept");
}

// Under any umask a launch makes nothing another local user can read in
// the program's folders or change where it keeps programs: the log (which
// names the media server's addresses) is 0600 in a 0700 data folder, and
// ~/.local/bin, where `velm` goes, is the user's alone to change.
TEST_F(Launch, WhatALaunchCreatesIsTheUsersWhateverTheUmask) {
  test_support::PassableDir shared;
  home_ = shared.path();
  for (mode_t mask : {0000, 0022}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(home_ / ".local");
    fs::remove_all(home_ / ".config");
    fs::remove_all(home_ / ".cache");
    {
      test_support::ScopedUmask umask(mask);
      ASSERT_EQ(windowed_launch({}).code, 0);
    }
    ASSERT_TRUE(fs::exists(log_path()));
    EXPECT_EQ(test_support::mode_of(log_path()), 0600u);
    EXPECT_EQ(test_support::mode_of(data_dir()), 0700u);
    EXPECT_EQ(test_support::mode_of(home_ / ".local/bin"), 0755u);
    for (auto it = fs::recursive_directory_iterator(home_); it != fs::recursive_directory_iterator(); ++it) {
      // A socket is guarded by its folder (the single-instance one is 0700).
      if (it->is_symlink() || it->is_socket()) continue;
      const mode_t mode = test_support::mode_of(it->path());
      EXPECT_EQ(mode & 022, 0u) << it->path() << " is " << std::oct << mode;
      const bool under_data = it->path().string().rfind(data_dir().string(), 0) == 0;
      if (under_data) {
        EXPECT_EQ(mode & 077, 0u) << it->path() << " is " << std::oct << mode;
      }
    }
    if (!test_support::other_user_unavailable().empty()) continue;
    const auto read_log = test_support::run_as_other_user({"cat", log_path().string()});
    EXPECT_NE(read_log.status.code, 0);
    EXPECT_EQ(read_log.stdout_text, "");
  }
}

// What an earlier version left open under umask 000 (the data folder, the
// tools' folders, the log) is the user's alone again after a launch.
TEST_F(Launch, FoldersAnEarlierVersionLeftOpenAreMadePrivate) {
  test_support::PassableDir shared;
  home_ = shared.path();
  {
    test_support::ScopedUmask umask(0);
    fs::create_directories(data_dir() / "libs");
    fs::create_directories(data_dir() / "ffmpeg");
    fs::create_directories(config_dir());
    fs::create_directories(cache_dir());
    std::ofstream(log_path()) << "an earlier launch\n";
    for (const auto& p : {home_ / ".local", home_ / ".local/share", data_dir(), data_dir() / "libs", data_dir() / "ffmpeg",
                          config_dir(), cache_dir()})
      fs::permissions(p, fs::perms::all);
    fs::permissions(log_path(), fs::perms(0666));
  }
  ASSERT_EQ(windowed_launch({}).code, 0);
  for (const auto& folder : {data_dir(), data_dir() / "libs", data_dir() / "ffmpeg", config_dir(), cache_dir()})
    EXPECT_EQ(test_support::mode_of(folder), 0700u) << folder;
  EXPECT_EQ(test_support::mode_of(log_path()), 0600u);
  EXPECT_EQ(read(log_path()).rfind("an earlier launch\n", 0), 0u);
}

TEST_F(Launch, InvokeHarnessAnswersEveryRequestThenExits) {
  platform::SpawnOptions o = options();
  o.stdin_mode = platform::StdinMode::Pipe;
  auto child = platform::Process::spawn({INVOKE_EXE}, o);
  ASSERT_TRUE(child) << child.error();
  child->write_stdin(R"({"command":"no_such_command","args":{},"id":7})"
                     "\n\nnot json\n"
                     R"({"command":"plugin:nope|x","id":"s"})"
                     "\n");
  child->close_stdin();
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::istringstream lines(child->stdout_text());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(R"({"event":)", 0) != 0) got.push_back(l);  // events may come from the setup step
  }
  ASSERT_EQ(got.size(), 3u) << child->stdout_text();
  EXPECT_EQ(got[0], R"({"error":"Command no_such_command not found","id":7})");
  EXPECT_EQ(got[1].rfind(R"({"error":"invalid request)", 0), 0u);
  EXPECT_NE(got[2].find(R"("id":"s")"), std::string::npos);
}

// The recording windows in a fresh harness process, one request at a time
// (each waits for its reply): the flag starts false, the waveform window's
// destruction clears it once, and a capsule id from the list closes its
// window.
TEST_F(Launch, InvokeHarnessRecordingFlagFollowsTheWaveformWindow) {
  using Json = nlohmann::ordered_json;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Json> lines;
  platform::SpawnOptions o = options();
  o.stdin_mode = platform::StdinMode::Pipe;
  o.on_stdout_line = [&](std::string_view line) {
    auto parsed = Json::parse(line, nullptr, false);
    std::lock_guard lock(mutex);
    lines.push_back(parsed);
    arrived.notify_all();
  };
  auto child = platform::Process::spawn({INVOKE_EXE}, o);
  ASSERT_TRUE(child) << child.error();
  int next_id = 0;
  auto call = [&](Json request) -> Json {
    const int id = next_id++;
    request["id"] = id;
    child->write_stdin(request.dump() + "\n");
    std::unique_lock lock(mutex);
    Json reply;
    arrived.wait_for(lock, 60s, [&] {
      for (const auto& l : lines)
        if (l.is_object() && l.contains("id") && l["id"] == id) return reply = l, true;
      return false;
    });
    reply.erase("id");
    return reply;
  };
  const Json capsule = {{"capsule_id", "capsule-7"}, {"app_name", "Notes"}, {"app_color", "#fff"},
                        {"x", 0},  {"y", 0}, {"width", 0}, {"height", 0}};
  EXPECT_EQ(call({{"command", "is_recording"}}), (Json{{"ok", false}}));
  EXPECT_EQ(call({{"command", "create_recording_window"}, {"args", {{"appName", "Notes App"}}}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(call({{"command", "set_recording_state"}, {"args", {{"isRecording", true}}}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(call({{"command", "create_capsule_window"}, {"args", {{"config", capsule}}}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(call({{"command", "get_open_capsule_windows"}}), (Json{{"ok", {"7"}}}));
  EXPECT_EQ(call({{"command", "close_capsule_window"}, {"args", {{"capsuleId", "7"}}}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(call({{"command", "get_open_capsule_windows"}}), (Json{{"ok", Json::array()}}));
  EXPECT_EQ(call({{"command", "close_recording_window"}}), (Json{{"ok", nullptr}}));
  {
    // The window's destruction follows the close on the main thread.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, 60s, [&] {
      for (const auto& l : lines)
        if (l.is_object() && l.value("event", "") == "rizod-ivodura:recording-stopped") return true;
      return false;
    }));
  }
  EXPECT_EQ(call({{"command", "is_recording"}}), (Json{{"ok", false}}));
  EXPECT_EQ(call({{"command", "close_recording_window"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(call({{"command", "get_frontmost_app_name"}}), (Json{{"ok", "Windows App"}}));
  child->close_stdin();
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child->stderr_text();
  std::lock_guard lock(mutex);
  std::vector<std::string> recording_events;
  for (const auto& l : lines)
    if (l.is_object() && l.contains("event") && l["event"].get<std::string>().starts_with("rizod-ivodura:")) {
      EXPECT_EQ(l["window"], "*");
      EXPECT_TRUE(l["payload"].is_null());
      recording_events.push_back(l["event"]);
    }
  EXPECT_EQ(recording_events,
            (std::vector<std::string>{"rizod-ivodura:recording-started", "rizod-ivodura:recording-stopped"}));
}

// Bad input through the real dispatch of the assembled application: each
// request gets the system's own error text (or its harmless answer) and no
// file of the user's changes.
TEST_F(Launch, InvokeHarnessAnswersBadInputWithTheSystemsTexts) {
  using Json = nlohmann::ordered_json;
  const std::string long_text(64 * 1024, 'a');
  const std::string nul_path = std::string("/tmp") + '\0' + "/x";
  const std::string in_home = home_.string();
  const std::string arg_error = "invalid args `path` for command `file_exists`: ";
  struct Case {
    Json request;
    Json expected;  // {"ok": ...} or {"error": ...}
  };
  const std::vector<Case> cases = {
      // Names match whole, exactly and case-sensitively.
      {{{"command", "file_exists "}, {"args", {{"path", "/"}}}}, {{"error", "Command file_exists  not found"}}},
      {{{"command", " file_exists"}, {"args", {{"path", "/"}}}}, {{"error", "Command  file_exists not found"}}},
      {{{"command", "FILE_EXISTS"}, {"args", {{"path", "/"}}}}, {{"error", "Command FILE_EXISTS not found"}}},
      {{{"command", "file_exist"}, {"args", {{"path", "/"}}}}, {{"error", "Command file_exist not found"}}},
      {{{"command", "file_exists\n"}, {"args", {{"path", "/"}}}}, {{"error", "Command file_exists\n not found"}}},
      {{{"command", ""}}, {{"error", "Command  not found"}}},
      // Plug-in calls: no "|", unknown plug-ins, a plug-in with no commands,
      // a plug-in command called as an application command.
      {{{"command", "plugin:llm"}}, {{"error", "Command plugin:llm not found"}}},
      {{{"command", "plugin:"}}, {{"error", "Command plugin: not found"}}},
      {{{"command", "plugin:nope|x"}}, {{"error", "Command plugin:nope|x not allowed by ACL"}}},
      {{{"command", "plugin:|file_exists"}}, {{"error", "Command plugin:|file_exists not found"}}},
      {{{"command", "plugin:llm|"}}, {{"error", "Command plugin:llm| not allowed by ACL"}}},
      {{{"command", "plugin:velm-pet|pet_ensure"}}, {{"error", "Command plugin:velm-pet|pet_ensure not allowed by ACL"}}},
      {{{"command", "llm_cancel"}, {"args", {{"args", {{"requestId", "r"}}}}}}, {{"error", "Command llm_cancel not found"}}},
      // Calls from pages that are not the application's own.
      {{{"command", "file_exists"}, {"args", {{"path", "/"}}}, {"origin", "https://evil.example/"}},
       {{"error", "Command file_exists not allowed by ACL"}}},
      {{{"command", "file_exists"}, {"args", {{"path", "/"}}}, {"window", "main\n"}},
       {{"error", "Command file_exists not allowed by ACL"}}},
      {{{"command", "plugin:llm|llm_status"}, {"origin", "https://evil.example/"}},
       {{"error", "Command plugin:llm|llm_status not allowed by ACL"}}},
      // Arguments of every wrong kind.
      {{{"command", "file_exists"}}, {{"error", arg_error + "command file_exists missing required key path"}}},
      {{{"command", "file_exists"}, {"args", Json::array({"/"})}},
       {{"error", arg_error + "command file_exists missing required key path"}}},
      {{{"command", "file_exists"}, {"args", {{"path", nullptr}}}}, {{"error", arg_error + "invalid type: null, expected a string"}}},
      {{{"command", "file_exists"}, {"args", {{"path", 5}}}}, {{"error", arg_error + "invalid type: integer `5`, expected a string"}}},
      {{{"command", "file_exists"}, {"args", {{"path", -1.5}}}},
       {{"error", arg_error + "invalid type: floating point `-1.5`, expected a string"}}},
      {{{"command", "file_exists"}, {"args", {{"path", true}}}}, {{"error", arg_error + "invalid type: boolean `true`, expected a string"}}},
      {{{"command", "file_exists"}, {"args", {{"path", Json::array()}}}}, {{"error", arg_error + "invalid type: sequence, expected a string"}}},
      {{{"command", "file_exists"}, {"args", {{"path", Json::object()}}}}, {{"error", arg_error + "invalid type: map, expected a string"}}},
      {{{"command", "file_exists"}, {"bytes", "/etc/passwd"}, {"headers", {{"x-app-icon-id", "1"}}}},
       {{"error", arg_error + "command file_exists expected a value for key path but the IPC call used a bytes payload"}}},
      {{{"command", "create_content_window"}, {"args", {{"path", 5}}}},
       {{"error", "invalid args `path` for command `create_content_window`: invalid type: integer `5`, expected a string"}}},
      {{{"command", "local_history_put"}, {"args", {{"id", 7}, {"record", Json::object()}}}},
       {{"error", "invalid args `id` for command `local_history_put`: invalid type: integer `7`, expected a string"}}},
      // Paths with NUL bytes, line feeds, ".." and overlong texts.
      {{{"command", "file_exists"}, {"args", {{"path", nul_path}}}}, {{"ok", false}}},
      {{{"command", "file_exists"}, {"args", {{"path", "/tmp\n"}}}}, {{"ok", false}}},
      {{{"command", "file_exists"}, {"args", {{"path", "/" + long_text}}}}, {{"ok", false}}},
      {{{"command", long_text}}, {{"error", "Command " + long_text + " not found"}}},
      {{{"command", "local_history_put"}, {"args", {{"id", "../../escaped"}, {"record", {{"a", 1}}}}}},
       {{"error", "非法的记录 ID: ../../escaped"}}},
      {{{"command", "local_history_put"}, {"args", {{"id", "a\\b"}, {"record", {{"a", 1}}}}}},
       {{"error", "非法的记录 ID: a\\b"}}},
      {{{"command", "local_history_delete"}, {"args", {{"id", "../" + in_home}}}},
       {{"error", "非法的记录 ID: ../" + in_home}}},
      // Routes a content window cannot use open the plain page: the call
      // still answers null at once.
      {{{"command", "create_content_window"}, {"args", {{"path", "/a/../../etc"}}}}, {{"ok", nullptr}}},
      {{{"command", "create_content_window"}, {"args", {{"path", "/a\\b\n"}}}}, {{"ok", nullptr}}},
      {{{"command", "create_content_window"}, {"args", {{"path", "/" + long_text}}}}, {{"ok", nullptr}}},
      // Extra keys are ignored.
      {{{"command", "scap_is_supported"}, {"args", {{"unused", long_text}}}}, {{"ok", false}}},
      {{{"command", "get_cli_args"}, {"args", {{"unused", 1}}}},
       {{"ok", {{"url", nullptr}, {"file", nullptr}, {"input", nullptr}, {"summarize", nullptr}}}}},
  };

  invoke({});  // the files a start creates on its own
  const auto before = tree();
  std::vector<Json> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto replies = invoke(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    Json got = replies[i];
    got.erase("id");
    EXPECT_EQ(got, cases[i].expected) << "request " << i << ": " << cases[i].request.dump().substr(0, 200);
  }
  EXPECT_EQ(tree(), before) << "bad input changed files";
}

TEST_F(Launch, InvokeHarnessSurvivesDeeplyNestedRequests) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  platform::SpawnOptions o = options();
  o.stdin_mode = platform::StdinMode::Pipe;
  auto child = platform::Process::spawn({INVOKE_EXE}, o);
  ASSERT_TRUE(child) << child.error();
  child->write_stdin(R"({"command":"local_history_put","args":{"id":"deep","record":)" + nested(200000) +
                     "},\"id\":1}\n" + R"({"command":"local_history_put","args":{"id":"deep","record":)" +
                     nested(200) + "},\"id\":2}\n" + R"({"command":"file_exists","args":{"path":"/"},"id":3})" + "\n");
  child->close_stdin();
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->describe();
  std::string out = child->stdout_text();
  EXPECT_NE(out.find(R"({"error":"invalid request: nested deeper than 1024 levels"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"error":"invalid args `record` for command `local_history_put`: recursion limit exceeded","id":2})"),
            std::string::npos) << out;
  EXPECT_NE(out.find(R"({"ok":true,"id":3})"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(data_dir() / "local-history" / "deep.json"));
}

// Request lines are written as they are (a key twice cannot be built as a
// value): a key given twice in the arguments is refused, at any level, and
// the arguments object counts towards the records' nesting limit.
TEST_F(Launch, InvokeHarnessRefusesKeysGivenTwiceAndHoldsTheNestingLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"command":"file_exists","args":{"path":"/","path":"/"},"id":1})",
       R"({"error":"invalid args `path` for command `file_exists`: duplicate field `path`","id":1})"},
      {R"({"command":"plugin:llm|llm_cancel","args":{"args":{"requestId":"r","requestId":"r"}},"id":2})",
       R"({"error":"invalid args `args` for command `llm_cancel`: duplicate field `requestId`","id":2})"},
      {R"({"command":"file_exists","args":{"path":"/","other":1,"other":2},"id":3})", R"({"ok":true,"id":3})"},
      {R"({"command":"local_history_put","args":{"id":"deep","record":)" + nested(127) + R"(},"id":4})",
       R"({"error":"invalid args `record` for command `local_history_put`: recursion limit exceeded","id":4})"},
  };
  platform::SpawnOptions o = options();
  o.stdin_mode = platform::StdinMode::Pipe;
  auto child = platform::Process::spawn({INVOKE_EXE}, o);
  ASSERT_TRUE(child) << child.error();
  for (const auto& c : cases) child->write_stdin(c.line + "\n");
  child->close_stdin();
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->describe();
  const std::string out = child->stdout_text();
  for (const auto& c : cases) EXPECT_NE(out.find(c.reply), std::string::npos) << c.reply << "\n" << out;
  EXPECT_FALSE(fs::exists(data_dir() / "local-history" / "deep.json"));
}

TEST_F(Launch, InvokeHarnessLaunchArgumentsAreStoredBeforeTheFirstCall) {
  auto replies = invoke({{{"command", "get_cli_args"}}}, {"--url", "https://v.test/watch?v=1"});
  EXPECT_EQ(replies[0].dump(),
            R"({"ok":{"url":"https://v.test/watch?v=1","file":null,"input":null,"summarize":null},"id":0})");
}

TEST_F(Launch, StartUpClearsStaleTemporaryFilesAndNeverTakesAForeignVelm) {
  const fs::path bin = home_ / ".local/bin";
  fs::create_directories(bin);
  fs::create_directories(data_dir() / "local-history");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  auto file = [&](const fs::path& p, const char* text, bool stale) {
    std::ofstream(p) << text;
    if (stale) fs::last_write_time(p, old_time);
  };
  // What a killed launch left mid-write, and what is not ours.
  file(data_dir() / ".download_config.json.4242-0.velmora-tmp", "{", true);
  file(data_dir() / "local-history" / "rec.json.tmp", "{", true);
  file(bin / ".velm.4242-1.velmora-tmp", "#!", true);
  file(data_dir() / ".cache_config.json.4242-2.velmora-tmp", "{", false);  // may be a write in progress
  file(data_dir() / "notes.tmp", "mine", true);
  // The user's own `velm` in the shared folder.
  file(bin / "velm", "#!/bin/sh\necho my own velm\n", false);

  EXPECT_EQ(windowed_launch({}).code, 0);
  EXPECT_FALSE(fs::exists(data_dir() / ".download_config.json.4242-0.velmora-tmp"));
  EXPECT_FALSE(fs::exists(data_dir() / "local-history" / "rec.json.tmp"));
  EXPECT_FALSE(fs::exists(bin / ".velm.4242-1.velmora-tmp"));
  EXPECT_TRUE(fs::exists(data_dir() / ".cache_config.json.4242-2.velmora-tmp"));
  EXPECT_TRUE(fs::exists(data_dir() / "notes.tmp"));
  EXPECT_EQ(read(bin / "velm"), "#!/bin/sh\necho my own velm\n");
  const std::string log = read(log_path());
  EXPECT_NE(log.find("WARN app_core::setup] [CLI Install] The name 'velm' is taken: " + (bin / "velm").string()),
            std::string::npos)
      << log;

  // The invoke harness runs the same start-up but never writes the shim.
  fs::remove(bin / "velm");
  invoke({nlohmann::ordered_json{{"command", "cli_get_install_status"}}});
  EXPECT_FALSE(fs::exists(bin / "velm"));
  // The application itself writes it, pointing at itself.
  EXPECT_EQ(windowed_launch({}).code, 0);
  EXPECT_NE(read(bin / "velm").find(std::string("exec '") + VELMORA_EXE + "'"), std::string::npos);
}

// A custom icon cached by an earlier run comes back at the start, and its
// ICO reaches the program's own launcher on the desktop.
TEST_F(Launch, ACachedIcoComesBackAtTheStartAndReachesTheLaunchers) {
  const std::string ico = test_support::png_ico_file(16, 0x3366CCFF);
  test_support::write_file(data_dir() / "app-icon" / "icon.bin", ico);
  test_support::write_file(data_dir() / "app-icon" / "id.txt", "ocean\n");
  const fs::path launcher = home_ / "Desktop" / "velmora.desktop";
  const std::string entry = std::string("[Desktop Entry]\nType=Application\nName=Velmora\nExec=") + VELMORA_EXE +
                            " %U\nIcon=velmora\n";
  test_support::write_file(launcher, entry);
  const fs::path copy = data_dir() / "app-icons" / "ocean.ico";
  const std::string want = std::string("[Desktop Entry]\nType=Application\nName=Velmora\nExec=") + VELMORA_EXE +
                           " %U\nIcon=" + copy.string() + "\n";

  auto child = platform::Process::spawn({VELMORA_EXE}, options({{"XDG_DATA_DIRS", (home_ / "none").string()}}));
  ASSERT_TRUE(child) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The update logs when it has ended.
  while (std::chrono::steady_clock::now() < deadline &&
         read(log_path()).find("[AppIcon] updated 1 shortcut(s)") == std::string::npos && !child->try_wait())
    std::this_thread::sleep_for(20ms);
  child->terminate_tree(10s);
  EXPECT_EQ(child->wait().code, 0);
  EXPECT_EQ(read(launcher), want);
  EXPECT_EQ(read(copy), ico);
  const std::string log = read(log_path());
  EXPECT_NE(log.find(" INFO app_core::app_icon] [AppIcon] restored ocean\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[AppIcon] updated 1 shortcut(s)\n"), std::string::npos) << log;
}

// Both programs write to a reader that has already gone (their output runs
// into a pipe whose reading end is closed): the write fails and the program
// goes on to its normal end instead of dying of SIGPIPE.
TEST_F(Launch, AReaderThatWentAwayNeverEndsTheProgram) {
  // fd 4 keeps our pipe as the program's stdin (a background job's own stdin
  // would be /dev/null); the right-hand side closes its end of the program's
  // output pipe, says so, and only then does the program start.
  const std::string script =
      "exec 3>&1 4<&0\n"
      "{ read go; \"$@\" <&4 4<&- 3>&- 2>&1 & echo \"pid $!\" >&3; wait $!; echo \"exit $?\" >&3; } |"
      " { exec 0<&- 3>&- 4<&-; echo closed; exec sleep 100; }\n";
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "velmora" : "invoke");
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    platform::SpawnOptions o = options();
    o.stdin_mode = platform::StdinMode::Pipe;
    o.on_stdout_line = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      cv.notify_all();
    };
    // The rest of the first line that starts with `prefix`; "?" when none
    // comes.
    auto line_starting = [&](const std::string& prefix) -> std::string {
      std::unique_lock lock(mutex);
      std::optional<std::string> found;
      cv.wait_for(lock, 60s, [&] {
        for (const auto& l : lines)
          if (!found && l.rfind(prefix, 0) == 0) found = l.substr(prefix.size());
        return found.has_value();
      });
      return found.value_or("?");
    };
    auto shell = platform::Process::spawn({"sh", "-c", script, "sh", windowed ? VELMORA_EXE : INVOKE_EXE}, o);
    ASSERT_TRUE(shell) << shell.error();
    ASSERT_EQ(line_starting("closed"), "");
    if (windowed) {
      // Its first words (the headless notice on stderr) meet the closed pipe.
      const size_t starts_before = count(read(log_path()), "Starting Velmora application...");
      shell->write_stdin("go\n");
      const pid_t pid = std::stoi(line_starting("pid "));
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline &&
             count(read(log_path()), "Starting Velmora application...") == starts_before)
        std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      // Its reply meets the closed pipe; then its input ends.
      shell->write_stdin("go\n{\"command\":\"get_cache_folder_path\",\"id\":1}\n");
      shell->close_stdin();
    }
    EXPECT_EQ(line_starting("exit "), "0");
  }
}

// The invoke harness stands for the program: both start with the soft limit
// on open descriptors raised to the hard one and SIGPIPE and SIGXFSZ
// ignored, whatever limit the caller gave them (here a quarter of the hard
// limit, at most 256).
TEST_F(Launch, InvokeHarnessStartsAsTheProgramDoes) {
  auto limits_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Max open files", 0) == 0) {
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return std::make_pair(soft, hard);
      }
    return std::make_pair(std::string("?"), std::string("?"));
  };
  auto ignored = [](pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SigIgn:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) == 1;
    return false;
  };
  for (const bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "the program" : "the invoke harness");
    platform::SpawnOptions o = options();
    o.stdin_mode = platform::StdinMode::Pipe;
    // The shell lowers the soft limit, then becomes the program (same pid).
    const std::string script =
        "hard=$(ulimit -Hn); soft=256; "
        "[ \"$hard\" != unlimited ] && [ $((hard / 4)) -lt 256 ] && soft=$((hard / 4)); "
        "ulimit -Sn \"$soft\" && exec \"$0\"";
    const size_t starts_before = count(read(log_path()), "Starting Velmora application...");
    auto child = platform::Process::spawn({"sh", "-c", script, windowed ? VELMORA_EXE : INVOKE_EXE}, o);
    ASSERT_TRUE(child) << child.error();
    if (windowed) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && !child->try_wait() &&
             count(read(log_path()), "Starting Velmora application...") == starts_before)
        std::this_thread::sleep_for(20ms);
    } else {
      // Once it has answered, its start is behind it.
      child->write_stdin("{\"command\":\"get_cache_folder_path\",\"id\":1}\n");
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && !child->try_wait() &&
             child->stdout_text().find("\"id\":1") == std::string::npos)
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(child->exited()) << child->stderr_text();
    const auto [soft, hard] = limits_of(child->pid());
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, "?");
    EXPECT_TRUE(ignored(child->pid(), SIGPIPE));
    EXPECT_TRUE(ignored(child->pid(), SIGXFSZ));
    child->close_stdin();
    child->terminate_tree(10s);
    (void)child->wait();
  }
}

}  // namespace

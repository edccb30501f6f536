// The real program starts and stays up whatever it finds in its state files
// and whatever its session bus does: a FIFO, a link to a device, a folder or
// cut text in place of a state file gives no state, is kept aside as
// "<name>.bad" and is named in the log (also a file read before the log was
// opened); a pet file with one field that does not read keeps the user's
// switch; the end of the session bus is logged and outlived.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_test_support.h"
#include "real_program.h"
#include "support/eventually.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using gtk_test::find_titled;
using gtk_test::Velmora;
using namespace std::chrono_literals;

// The configured main window's title, and the pet's.
constexpr const char* kMainTitle = "Velmora · AI 影音笔记伙伴";
constexpr const char* kPetTitle = "Velm";

// Waits (the program is another process) for `done`; the limit only bounds
// a hang.
bool eventually(const std::function<bool()>& done) { return test_support::eventually(done, 60s); }

// The test's one connection to its X server, for every test of the file.
Display* display() {
  static Display* const x = XOpenDisplay(nullptr);
  return x;
}

bool exists_unfollowed(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string bad_name(const fs::path& p) { return p.filename().string() + ".bad"; }

// What lies where a state file should be.
enum class Form { Fifo, DeviceLink, Folder, CutText, DeepNesting };

struct StateFile {
  const char* name;      // in the configuration folder
  const char* cut_text;  // the file's text cut off part way
  // Its text with a value nested `levels` deep where a plain one belongs.
  std::string (*nested_text)(const std::string& levels);
};

void put(Form form, const fs::path& path, const StateFile& file) {
  fs::create_directories(path.parent_path());
  const std::string levels = std::string(200000, '[') + std::string(200000, ']');
  switch (form) {
    case Form::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Form::DeviceLink: fs::create_symlink("/dev/zero", path); break;
    case Form::Folder: fs::create_directories(path / "inside"); break;
    case Form::CutText: test_support::write_file(path, file.cut_text); break;
    case Form::DeepNesting: test_support::write_file(path, file.nested_text(levels)); break;
  }
}

// Every state file the program reads at start, each in each hostile form:
// the program shows its window, every file is kept aside under its ".bad"
// name, the log names it and a clean exit writes the window state afresh.
// Before, a FIFO or the device link at the window state stopped the program
// before its first window, cut text there was replaced with no trace (its
// warning came before the log was opened), and deep nesting was kept and
// written back at exit, one stack frame per level.
TEST(StateFiles, TheRealProgramStartsWhateverLiesWhereAStateFileShouldBe) {
  Display* x = display();
  ASSERT_NE(x, nullptr);
  const std::vector<StateFile> files = {
      {".window-state.json", "{\"main\": {\"x\": 10, \"y\"",
       [](const std::string& levels) { return "{\"main\": {\"x\": 10, \"notes\": " + levels + "}}"; }},
      {"velm-pet.json", "{\"enabled\": true, \"x\": 1",
       [](const std::string& levels) { return "{\"enabled\": true, \"x\": " + levels + ", \"y\": 2}"; }},
  };
  const struct {
    Form form;
    const char* name;
  } forms[] = {{Form::Fifo, "a FIFO"},
               {Form::DeviceLink, "a link to /dev/zero"},
               {Form::Folder, "a folder"},
               {Form::CutText, "cut text"},
               {Form::DeepNesting, "200,000 levels of nesting"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    test_support::TempDir root("velmora-state-files");
    const fs::path config = root.path() / "home/.config/co.velmora.desktop";
    for (const auto& file : files) put(f.form, config / file.name, file);
    Velmora run(root.path());
    ASSERT_TRUE(eventually([&] { return find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid()) != 0; }))
        << run.log_text();
    for (const auto& file : files) {
      SCOPED_TRACE(file.name);
      const fs::path path = config / file.name;
      EXPECT_TRUE(eventually([&] {
        const std::string log = run.log_text();
        return log.find(path.string() + " does not read (") != std::string::npos &&
               log.find("kept aside as " + bad_name(path)) != std::string::npos;
      })) << run.log_text();
      EXPECT_TRUE(exists_unfollowed(fs::path(path) += ".bad"));
    }
    EXPECT_TRUE(run.running());
    ASSERT_TRUE(run.end(SIGTERM));
    // The clean exit wrote the window state afresh where the bad one was.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config / ".window-state.json")));
  }
}

// A pet file that switches the pet off, with one field that does not read:
// the pet stays off, the file as it was is kept aside and the log says
// which field. Before, the pet was turned on and the file overwritten with
// "enabled": true at once, with no log line.
TEST(StateFiles, TheRealProgramKeepsThePetOffWhateverElseItsFileHolds) {
  Display* x = display();
  ASSERT_NE(x, nullptr);
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const struct {
    const char* name;
    std::string text;
    const char* fault;  // what the log says of it
  } cases[] = {
      {"a number as a string", R"({"enabled": false, "x": "100", "y": 200})", "\"x\" does not read"},
      {"a nested value", R"({"enabled": false, "x": {"at": 100}, "y": 200})", "\"x\" does not read"},
      {"a number out of range", R"({"enabled": false, "x": 1e400, "y": 200})", "\"x\" does not read"},
      {"cut text", R"({"enabled": false, "x": 100, "y)", "cut or not JSON"},
      {"20,000 levels of nesting", R"({"enabled": false, "x": )" + deep + R"(, "y": 200})", "\"x\" does not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("velmora-pet-fields");
    const fs::path file = root.path() / "home/.config/co.velmora.desktop/velm-pet.json";
    test_support::write_file(file, c.text);
    Velmora run(root.path());
    // The pet's file is read once the start is over: either the warning or
    // the pet's window comes, whichever the program does.
    ASSERT_TRUE(eventually([&] {
      const std::string log = run.log_text();
      return log.find("velm-pet.json does not read") != std::string::npos ||
             log.find("[VelmPet] window created") != std::string::npos;
    })) << run.log_text();
    const std::string log = run.log_text();
    EXPECT_NE(log.find(std::string("velm-pet.json does not read (") + c.fault), std::string::npos) << log;
    EXPECT_EQ(log.find("[VelmPet] window created"), std::string::npos) << log;
    ASSERT_TRUE(eventually([&] { return find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid()) != 0; })) << log;
    EXPECT_EQ(find_titled(x, DefaultRootWindow(x), kPetTitle, run.pid()), 0u);
    EXPECT_EQ(test_support::read_file(fs::path(file) += ".bad"), c.text);
    // Nothing wrote the switch back on.
    if (fs::exists(file)) {
      EXPECT_EQ(test_support::read_file(file).find("\"enabled\": true"), std::string::npos);
    }
    ASSERT_TRUE(run.end(SIGTERM));
  }
}

// What stands at a state file the user keeps as they want it.
enum class Kept { Unreadable, Link, LinkToNothing, BadText };

struct KeptFile {
  const char* name;      // in the configuration folder
  const char* text;      // what the user saved there: the pet switched off
  const char* bad_text;  // the same with a part that does not read
};

// A file the program may not read, a link into a dotfiles folder, a link to
// nothing, a file with a part that does not read, at each of the state
// files the windowed face reads at start, at a first and a second start
// (each ended with SIGTERM, which saves the window state): the pet stays
// off, an unreadable file and every link stay as the user made them, a link
// to a file is written through, a link to nothing is left, and a file that
// did not read leaves one the next start reads as the first left it. Before,
// the pet opened and "enabled": true replaced the unreadable file, the
// window state replaced it at exit, every link became a plain file (the
// linked file never written), and a pet file kept aside at the first start
// left none, so the second start opened the pet.
TEST(StateFiles, TheRealProgramKeepsWhatTheUserSetInFilesItCannotReadOrKeepsAsLinks) {
  Display* x = display();
  ASSERT_NE(x, nullptr);
  const KeptFile files[] = {
      {"velm-pet.json", R"({"enabled": false, "x": 100, "y": 200})", R"({"enabled": false, "x": "100", "y": 200})"},
      {".window-state.json", R"({"main": {"x": 40, "y": 30, "width": 900, "height": 600}})",
       R"({"main": {"x": 40, "y")"},
  };
  const struct {
    Kept kind;
    const char* name;
  } kinds[] = {{Kept::Unreadable, "a file the program may not read"},
               {Kept::Link, "a link to a file in a dotfiles folder"},
               {Kept::LinkToNothing, "a link to nothing"},
               {Kept::BadText, "a file with a part that does not read"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const bool other_user = k.kind == Kept::Unreadable;
    if (other_user && ::geteuid() != 0) {
      ADD_FAILURE() << "a file the program may not read needs another user: the test must run as root";
      continue;
    }
    // Another user's run needs a root it may pass through.
    test_support::PassableDir root;
    const fs::path config = root.path() / "home/.config/co.velmora.desktop";
    const fs::path dotfiles = root.path() / "home/dotfiles";
    fs::create_directories(config);
    fs::create_directories(dotfiles);
    for (const auto& f : files) {
      const fs::path path = config / f.name;
      switch (k.kind) {
        case Kept::Unreadable:
          test_support::write_file(path, f.text);
          fs::permissions(path, fs::perms::none);
          break;
        case Kept::Link:
          test_support::write_file(dotfiles / f.name, f.bad_text);
          fs::create_symlink(dotfiles / f.name, path);
          break;
        case Kept::LinkToNothing: fs::create_symlink(dotfiles / f.name, path); break;
        case Kept::BadText: test_support::write_file(path, f.bad_text); break;
      }
    }
    for (const int start : {1, 2}) {
      SCOPED_TRACE(start == 1 ? "first start" : "second start");
      std::string log;  // this start's lines only
      {
        const std::size_t before = test_support::read_file(root / "home/.local/share/co.velmora.desktop/velmora.log").size();
        Velmora run(root.path(), {}, other_user ? gtk_test::RunAs::OtherUser : gtk_test::RunAs::TestUser);
        ASSERT_TRUE(eventually([&] { return find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid()) != 0; }))
            << run.log_text();
        // The pet's file is read once the start is over: the pet's window,
        // or the line that it stays off.
        ASSERT_TRUE(eventually([&] {
          const std::string text = run.log_text().substr(before);
          return text.find("[VelmPet] switched off") != std::string::npos ||
                 text.find("[VelmPet] window created") != std::string::npos;
        })) << run.log_text();
        EXPECT_EQ(find_titled(x, DefaultRootWindow(x), kPetTitle, run.pid()), 0u);
        ASSERT_TRUE(run.end(SIGTERM));
        log = run.log_text().substr(before);
      }
      EXPECT_EQ(log.find("[VelmPet] window created"), std::string::npos) << log;
      for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path path = config / f.name;
        const fs::path target = dotfiles / f.name;
        switch (k.kind) {
          case Kept::Unreadable:
            EXPECT_EQ(test_support::read_file(path), f.text);
            EXPECT_EQ(fs::status(path).permissions(), fs::perms::none);
            EXPECT_NE(log.find(path.string() + " cannot be read (Permission denied"), std::string::npos) << log;
            EXPECT_NE(log.find("nothing is saved to it in this run"), std::string::npos) << log;
            EXPECT_FALSE(exists_unfollowed(fs::path(path) += ".bad"));
            break;
          case Kept::Link: {
            ASSERT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(fs::read_symlink(path), target);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            const std::string now = test_support::read_file(target);
            // The pet's file written back through the link at once, the
            // window state at exit; what did not read is kept beside it.
            EXPECT_NE(now.find(f.name == std::string("velm-pet.json") ? "\"enabled\": false" : "\"main\""),
                      std::string::npos)
                << now;
            EXPECT_EQ(test_support::read_file(fs::path(target) += ".bad"), f.bad_text);
            // Read whole at the second start.
            if (start == 2) {
              EXPECT_EQ(log.find(path.string() + " does not read"), std::string::npos) << log;
            }
            break;
          }
          case Kept::LinkToNothing:
            ASSERT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(fs::read_symlink(path), target);
            EXPECT_FALSE(exists_unfollowed(target));
            EXPECT_NE(log.find(path.string() + " is a link to nothing"), std::string::npos) << log;
            break;
          case Kept::BadText:
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            EXPECT_EQ(test_support::read_file(fs::path(path) += ".bad"), f.bad_text);
            if (start == 2) {
              EXPECT_EQ(log.find(path.string() + " does not read"), std::string::npos) << log;
            }
            break;
        }
      }
      if (k.kind == Kept::BadText) {
        EXPECT_NE(test_support::read_file(config / "velm-pet.json").find("\"enabled\": false"), std::string::npos);
      }
    }
  }
}

// The session bus ends while the program runs, once as it opens its log
// (about when it makes its first window) and once with its window up: it runs on, its
// window stays, and the log says the bus ended. Before, GLib's exit on close
// ended it at once with status 0 and no log line.
TEST(SessionBusEnd, TheRealProgramOutlivesItsSessionBus) {
  Display* x = display();
  ASSERT_NE(x, nullptr);
  for (const bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "as the log opens" : "with the window up");
    std::optional<test_support::SessionBus> bus(std::in_place, 20s, false);
    test_support::TempDir root("velmora-bus-end");
    Velmora run(root.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    auto shown = [&] { return find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid()) != 0; };
    if (at_start) {
      ASSERT_TRUE(eventually([&] { return fs::exists(run.log()); }));
    } else {
      ASSERT_TRUE(eventually(shown)) << run.log_text();
    }
    bus.reset();
    if (!at_start) {
      EXPECT_TRUE(eventually([&] { return run.log_text().find("the session bus ended") != std::string::npos; }))
          << run.log_text();
    }
    EXPECT_TRUE(eventually(shown)) << run.log_text();
    EXPECT_TRUE(run.running()) << run.log_text();
    ASSERT_TRUE(run.end(SIGTERM));
  }
}

// A session bus that takes every connection and never says a word (a hung
// bus daemon), listening in `folder` while it lives.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& folder) : path_(folder / "bus.sock") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path_.string());
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0)
          if (const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) held_.push_back(c);
      }
    });
  }
  ~SilentBus() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the accepting thread's until it ends
  std::thread thread_;
};

// A session bus that takes the connection and never answers: the program
// gives it up after a while, says so, and shows its window. Before, GTK's
// accessibility bridge waited on it for good, before the first window and
// the log.
TEST(SessionBusEnd, TheRealProgramStartsOnASessionBusThatNeverAnswers) {
  Display* x = display();
  ASSERT_NE(x, nullptr);
  test_support::TempDir root("velmora-silent-bus");
  SilentBus bus(root.path());
  // The tests' environment turns the accessibility bridge off; a user's does not.
  Velmora run(root.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"NO_AT_BRIDGE", "0"}});
  EXPECT_TRUE(eventually([&] { return find_titled(x, DefaultRootWindow(x), kMainTitle, run.pid()) != 0; }))
      << run.log_text();
  EXPECT_NE(run.log_text().find("did not answer within 5000 ms: running without it"), std::string::npos)
      << run.log_text();
  EXPECT_TRUE(run.running());
  ASSERT_TRUE(run.end(SIGTERM));
}

}  // namespace

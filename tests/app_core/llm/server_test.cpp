// The llama-server child: its device listing, command line, output lines,
// pid file, the start with its readiness wait (stand-in programs and the
// real llama-server on a tiny model) and the supervision of the slot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "app_core/llm/llama_server.h"
#include "app_core/llm/llama_supervision.h"
#include "runtime/log.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"
#include "support/eventually.h"
#include "support/foreign_listener.h"
#include "support/other_user.h"
#include "support/log_capture.h"

using namespace app_core::llm;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The real llama.cpp build, from a folder fixed at compile time. Tests that need an answering
// server run its server() program and copy a tiny model made with it, while the failure tests use
// shell scripts.
const test_support::LlamaBuild kLlama{VELMORA_LLAMA_DIR};

// Stands in for llama-server: the body runs under /bin/sh with the server's command line as its
// arguments. The execute permission has to be set because write_file makes a plain file. Bodies
// that linger use exec, so the sleep replaces the shell and keeps the pid that was spawned.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Signal 0 is not delivered, it just tests whether the id exists. A child that has exited but has
// not been waited for still counts as alive, so a check for !alive(pid) passes only once the
// process is both ended and reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

using test_support::eventually;

}  // namespace

TEST(LlamaDeviceListing, ParsesDeviceLinesAfterTheHeader) {
  // Each line tries one rule of the parser: text before the header, CR line ends, an id with a
  // blank in it, a line without a colon and blank, the CPU, BLAS and RPC entries that are no
  // graphics cards, and a second header in the middle of the list.
  const std::string listing =
      "ggml_vulkan: Found 2 Vulkan devices:\n"
      "Vulkan9: ignored before the header (1 MiB)\n"
      "Available devices:\r\n"
      "  Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB, 11081 MiB free)\r\n"
      "\n"
      "  Vulkan1: AMD Radeon(TM) Graphics\n"
      "  Vulkan 2: has a blank in its id (4 MiB)\n"
      "  NoColonSpace:here\n"
      "  CPU: skipped (1 MiB)\n"
      "  BLAS0: skipped\n"
      "  RPC0: skipped\n"
      "Available devices:\n"
      "  CUDA0: Card (12288MiB)\n"
      "  MTL0: Apple M2 (+16384 MiB)\n"
      "  X0: Odd (-5 MiB)\n";
  const auto devices = parse_list_devices(listing);
  // Vulkan0, Vulkan1, CUDA0, MTL0 and X0 remain. The repeated header neither ends the list nor
  // becomes an entry.
  ASSERT_EQ(devices.size(), 5u);
  // The memory bracket is cut from the name even when its number is not usable: "Card (12288MiB)"
  // has no blank before the unit and "Odd (-5 MiB)" is negative, so both give 0, while "+16384
  // MiB" is read as 16384. The "(TM)" inside a name is kept.
  EXPECT_EQ(gpu_devices_text(devices),
            R"([GpuDevice { id: "Vulkan0", name: "NVIDIA GeForce RTX 4070", total_mib: 12282 }, )"
            R"(GpuDevice { id: "Vulkan1", name: "AMD Radeon(TM) Graphics", total_mib: 0 }, )"
            R"(GpuDevice { id: "CUDA0", name: "Card", total_mib: 0 }, )"
            R"(GpuDevice { id: "MTL0", name: "Apple M2", total_mib: 16384 }, )"
            R"(GpuDevice { id: "X0", name: "Odd", total_mib: 0 }])");
  EXPECT_TRUE(parse_list_devices("Vulkan0: GPU (1 MiB)\n").empty());
  EXPECT_TRUE(parse_list_devices("Available devices:\n  CPU: x\n  BLAS: y\n").empty());
}

TEST(LlamaDeviceListing, PicksKnownCardsThenTheFirstAndNamesTheAccelerator) {
  auto pick = [](std::vector<std::string> names) {
    std::vector<GpuDevice> list;
    for (auto& n : names) list.push_back({"Vulkan" + std::to_string(list.size()), n, 0});
    const GpuDevice* d = pick_gpu_device(list);
    return d ? d->name : std::string("<none>");
  };
  // The integrated card comes first here and in the next case, so taking the first entry would
  // give the wrong one. With nothing better in the list, as in the third case, the first entry is
  // used after all.
  EXPECT_EQ(pick({"AMD Radeon(TM) Graphics", "NVIDIA GeForce RTX 3060"}), "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(pick({"Intel(R) UHD Graphics", "Intel(R) Arc(TM) A770"}), "Intel(R) Arc(TM) A770");
  EXPECT_EQ(pick({"AMD Radeon(TM) Graphics"}), "AMD Radeon(TM) Graphics");
  EXPECT_EQ(pick({}), "<none>");

  struct Case {
    std::string id, kind;
  } cases[] = {{"MTL0", "metal"}, {"Vulkan0", "vulkan"}, {"CUDA0", "gpu"}, {"vulkan0", "gpu"}};
  // The kind comes from the id, not from the card's name, and the match is case-sensitive:
  // "Vulkan0" gives "vulkan", but "vulkan0" falls through to the general "gpu", as does "CUDA0".
  for (const auto& c : cases) {
    auto a = parse_gpu_backend(GpuDevice{c.id, "Card", 1});
    EXPECT_EQ(a.kind, c.kind) << c.id;
    EXPECT_EQ(a.device, "Card");
  }
  EXPECT_EQ(parse_gpu_backend(std::nullopt).kind, "cpu");
  EXPECT_FALSE(parse_gpu_backend(std::nullopt).device);
}

TEST(LlamaServerCommandLine, FixedOptionsAndNoKeyOnIt) {
  // The whole vector is compared, so an option that is added, dropped or moved fails here. Without
  // a device the line ends in "--device none"; with one, its id takes that last place, as the next
  // check shows.
  EXPECT_EQ(llama_server_args("/m/a.gguf", 4321, std::nullopt),
            (std::vector<std::string>{"-m", "/m/a.gguf", "--host", "127.0.0.1", "--port", "4321", "-c", "40960",
                                      "-np", "1", "-cram", "0", "--no-webui", "-rea", "off", "--offline",
                                      "--sleep-idle-seconds", "900", "--device", "none"}));
  EXPECT_EQ(llama_server_args("/m/a.gguf", 1, std::string("Vulkan0")).back(), "Vulkan0");
  // Keys differ from call to call, so the shape is checked on twenty of them. It is that of a
  // version 4 UUID without its hyphens: 32 lower-case hex digits, the version digit 4 at index 12
  // and one of 8, 9, a or b at index 16.
  for (int i = 0; i < 20; ++i) {
    const std::string key = new_api_key();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key[12], '4');
    EXPECT_NE(std::string("89ab").find(key[16]), std::string::npos);
  }
  // The port is free only at the moment it is picked. Nothing reserves it until the child binds
  // it, and APortAnotherUserTookIsNotTalkedTo covers that gap.
  auto port = pick_free_port();
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
}

TEST(LlamaServerOutput, KeepsTheLast30LinesAndQuotesSix) {
  auto out = std::make_shared<OutputBuffer>();
  EXPECT_EQ(recent_server_output(out), "");
  // A line of blanks is not stored at all, otherwise the next check would find an empty entry in
  // front of the one with the CR.
  forward_server_line("   \t ", out);
  forward_server_line("line with CR\r", out);
  EXPECT_EQ(recent_server_output(out), "line with CR");
  for (int i = 2; i <= 31; ++i) forward_server_line("line " + std::to_string(i) + "  ", out);
  ASSERT_EQ(out->lines.size(), 30u);
  EXPECT_EQ(out->lines.front(), "line 2");
  EXPECT_EQ(recent_server_output(out), "line 26 | line 27 | line 28 | line 29 | line 30 | line 31");
  // The byte 0xff can't occur in UTF-8. It is replaced by U+FFFD, whose three bytes are EF BF BD,
  // so the stored line is valid text.
  forward_server_line("bad \xff byte", out);
  EXPECT_EQ(out->lines.back(), "bad \xEF\xBF\xBD byte");

  struct Case {
    std::string line;
    logging::Level level;
  } cases[] = {
      {"0.01.002 W loading model but warned", logging::Level::Warn},
      {"x E failed", logging::Level::Warn},
      {"W first word only", logging::Level::Debug},
      {"main: server is listening on http://127.0.0.1:1", logging::Level::Info},
      {"load_tensors: offloaded 0/2 layers", logging::Level::Info},
      {"an ordinary line", logging::Level::Debug},
  };
  // The level letter counts as the second word of a line, after the time: "x E failed" is a
  // warning, but "W first word only" stays at debug. An E is raised to Warn, no higher. Two kinds
  // of line without a letter reach Info: the listening address and the count of offloaded layers.
  for (const auto& c : cases) EXPECT_EQ(server_line_level(c.line), static_cast<int>(c.level)) << c.line;
}

TEST(LlamaPidFile, OnlyOurOwnServerIsKilled) {
  TempDir dir;
  // A program named like the server, and one that is not.
  const fs::path fake = dir / "llama-server";
  // The same sleep program runs under two names, so what tells the two processes apart is the name
  // and not what they do.
  fs::copy_file("/bin/sleep", fake);
  auto server = platform::Process::spawn({fake.string(), "30"}, {});
  auto other = platform::Process::spawn({"/bin/sleep", "30"}, {});
  ASSERT_TRUE(server && other);
  const fs::path pid_file = dir / "llama-server.pid";

  // Not a number, or a minus sign: nothing happens and the file stays.
  for (const std::string text : {"-12\n", "abc", ""}) {
    // To kill(2) a negative id means a whole process group, so "-12" taken as a number would aim
    // at group 12.
    write_file(pid_file, text);
    kill_leftover_llama_server_at(pid_file);
    EXPECT_TRUE(fs::exists(pid_file)) << text;
  }
  // A bare id (no start time) could be anyone's by now: left alone.
  write_file(pid_file, "  +" + std::to_string(server->pid()) + "\r\n");
  // Blanks, a plus sign and a CR around the number are accepted. The text therefore counts as a
  // read record and its file is removed, unlike the unreadable ones above.
  kill_leftover_llama_server_at(pid_file);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_TRUE(alive(server->pid()));
  // Another program with the recorded id and start time: left alone.
  write_pid_file(pid_file, other->pid());
  kill_leftover_llama_server_at(pid_file);
  EXPECT_FALSE(fs::exists(pid_file));
  // An empty try_wait means the child is still running. It asks about this very child, so a reused
  // id can't mislead it.
  EXPECT_FALSE(other->try_wait());
  // Our server with a start time that does not match: a recycled id.
  write_file(pid_file, std::to_string(server->pid()) + "\n1\n");
  // The file holds the id on its first line and the start time on the second. The id and the
  // program's name both fit here, so the start time of 1 is the one thing that can save the
  // process.
  kill_leftover_llama_server_at(pid_file);
  EXPECT_FALSE(server->try_wait());
  // The real thing.
  write_pid_file(pid_file, server->pid());
  kill_leftover_llama_server_at(pid_file);
  EXPECT_FALSE(fs::exists(pid_file));
  // The signal takes effect a moment after the call returns, so the exit is polled for. try_wait
  // also reaps the child.
  EXPECT_TRUE(eventually([&] { return server->try_wait().has_value(); }));
  other->kill_tree();
}

// The program beside the executable and the Vulkan library beside the
// program: existing regular files, reached through a link too; a folder or a
// dangling link is none.
TEST(LlamaServerProgram, FoundBesideTheExecutableThroughALinkToo) {
  TempDir dir;
  const fs::path exe = dir / "app" / "velm";
  write_file(exe, "");
  EXPECT_EQ(llama_server_beside(exe), std::nullopt);
  write_file(dir / "real" / "llama-server", "");
  fs::create_symlink(dir / "real" / "llama-server", dir / "app" / "llama-server");
  // The answer is the path of the link beside the executable, not of the file it leads to.
  // Removing the target afterwards leaves the link in place but dangling.
  EXPECT_EQ(llama_server_beside(exe), dir / "app" / "llama-server");
  fs::remove(dir / "real" / "llama-server");
  EXPECT_EQ(llama_server_beside(exe), std::nullopt);
  EXPECT_EQ(llama_server_beside("velm"), std::nullopt);

  const fs::path program = dir / "app" / "llama-server";
  // A folder with the library's own name: a check for mere existence would accept it. It is empty,
  // so fs::remove can take it away and make room for the link below.
  fs::create_directories(dir / "app" / "gpu" / "libggml-vulkan.so");
  EXPECT_EQ(vulkan_backend_present(program), std::nullopt);
  fs::remove(dir / "app" / "gpu" / "libggml-vulkan.so");
  write_file(dir / "real" / "libggml-vulkan.so", "");
  fs::create_symlink(dir / "real" / "libggml-vulkan.so", dir / "app" / "gpu" / "libggml-vulkan.so");
  EXPECT_EQ(vulkan_backend_present(program), dir / "app" / "gpu" / "libggml-vulkan.so");
}

// A dependency folder made under umask 000 lets another user add a build
// that sorts after the user's: theirs is never run. While the folder is
// open to every user nothing there is run, with the reason; once it is the
// user's alone again, the user's own build is picked and runs.
TEST(LlamaServerProgram, ABuildAnotherUserCouldChangeIsNeverRun) {
  const std::string unavailable = test_support::other_user_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDir dir;
  const fs::path model = dir / "m.gguf";
  ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, model));
  test_support::PassableDir home;
  const fs::path deps = home / "velmora-deps";
  test_support::ScopedEnv deps_env("VELMORA_DEPS_DIR", deps.string());
  test_support::ScopedEnv no_override("VELMORA_LLAMA_SERVER", std::nullopt);
  // Only bounds a hang: a build of theirs that ran would never answer.
  test_support::ScopedEnv ready_limit("VELMORA_LLAMA_READY_TIMEOUT_SECS", "60");
  fs::create_directories(deps / "llama.cpp-aaaa");
  ::chmod(deps.c_str(), 0777);
  // The build is a real one reached through a link, because the last part of this test needs a
  // server that loads the model and answers.
  fs::create_directory_symlink(kLlama.dir / "bin", deps / "llama.cpp-aaaa" / "bin");
  write_file(deps / "llama.cpp-aaaa" / ".complete", "");
  const fs::path theirs = deps / "llama.cpp-zzzz" / "bin" / "llama-server";
  // The planted script creates this file as its first act, so its absence at the end shows that
  // neither start ran the script.
  const fs::path ran = home / "theirs-ran";
  auto planting = test_support::run_as_other_user(
      {"sh", "-c", "mkdir -p '" + theirs.parent_path().string() + "' && printf '#!/bin/sh\ntouch " + ran.string() +
                       "\nexec sleep 30\n' > '" + theirs.string() + "' && chmod 755 '" + theirs.string() +
                       "' && touch '" + (deps / "llama.cpp-zzzz" / ".complete").string() + "'"});
  ASSERT_TRUE(planting.status.success()) << planting.stderr_text;

  // Looking up the program still succeeds while the folder is open. The refusal comes from
  // spawn_llama_server, and its message names the planted program and its owner.
  auto open = bundled_llama_server_path();
  ASSERT_TRUE(open);
  auto refused = spawn_llama_server(*open, model, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "spawn llama-server: another user could change it: " + theirs.string() +
                                 " belongs to another user (uid 65534)");

  ::chmod(deps.c_str(), 0755);  // what scripts/setup-deps.sh does to it
  // Only the mode of the dependency folder has changed. The other user's build still lies there
  // and still sorts last, so the lookup has to pass over it to reach llama.cpp-aaaa.
  auto own = bundled_llama_server_path();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, deps / "llama.cpp-aaaa" / "bin" / "llama-server");
  auto started = spawn_llama_server(*own, model, std::nullopt, {});
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(fs::exists(ran));
}

TEST(LlamaServerStart, ChildThatExitsOrNeverAnswersEndsTheStart) {
  TempDir dir;
  const fs::path model = dir / "m.gguf";
  write_file(model, "x");
  auto quits = spawn_llama_server(script(dir, "quits", "exit 1"), model, std::nullopt, {});
  ASSERT_FALSE(quits);
  // The script printed nothing, so nothing follows the last colon. That is where the child's
  // recent output would be quoted.
  EXPECT_EQ(quits.error(), "llama-server exited during startup (exit code: 1): ");

  // A signal of the system's (a file-size limit, a crash) is named with its
  // meaning: the child had no chance to say why it stopped.
  const std::pair<const char*, const char*> signals[] = {
      {"XFSZ", "llama-server exited during startup (signal SIGXFSZ (File too large)): "},
      {"SEGV", "llama-server exited during startup (signal SIGSEGV (Segmentation fault)): "},
  };
  for (const auto& [name, said] : signals) {
    // In the shell, $$ is its own process id, so the script ends itself by the named signal and
    // leaves no exit code.
    auto killed = spawn_llama_server(script(dir, std::string("killed-") + name, std::string("kill -s ") + name + " $$"),
                                     model, std::nullopt, {});
    ASSERT_FALSE(killed) << name;
    EXPECT_EQ(killed.error(), said) << name;
  }

  // The script writes to both output streams and shows its key and its arguments, which the error
  // text then quotes. With an empty key the line would read "key= args=...", so finding "key= "
  // further down would mean that the variable was not set.
  auto says = spawn_llama_server(script(dir, "says", "echo first; echo \"key=$LLAMA_API_KEY args=$*\" >&2; exit 3"),
                                 model, dir / "llama-server.pid", {});
  ASSERT_FALSE(says);
  EXPECT_TRUE(says.error().starts_with("llama-server exited during startup (exit code: 3): ")) << says.error();
  // The key reaches the child by its environment, not its arguments.
  EXPECT_NE(says.error().find("key="), std::string::npos);
  EXPECT_EQ(says.error().find("key= "), std::string::npos) << says.error();
  EXPECT_EQ(says.error().find("--api-key"), std::string::npos) << says.error();
  // The pid file is written even though the server never became ready, and a failed start leaves
  // it in place.
  EXPECT_TRUE(fs::exists(dir / "llama-server.pid"));

  ::setenv("VELMORA_LLAMA_READY_TIMEOUT_SECS", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  auto silent = spawn_llama_server(script(dir, "silent", "echo waiting; exec sleep 30"), model, std::nullopt, {});
  ::unsetenv("VELMORA_LLAMA_READY_TIMEOUT_SECS");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "llama-server not ready after 1s: waiting");
  // The script would sleep for 30 seconds, so returning in under 8 shows that the one-second limit
  // ended the wait and not the child's own exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// Another user who takes the picked port before the child binds it would
// get the key and every prompt: the start fails before anything is sent.
TEST(LlamaServerStart, APortAnotherUserTookIsNotTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to switch to uid 65534";
  TempDir dir;
  const fs::path model = dir / "m.gguf";
  write_file(model, "x");
  const fs::path args = dir / "args";
  // The arguments go to a ".part" file that is then renamed. A rename within one folder happens in
  // one step, so once the test sees the file it is complete and the port can't be read
  // half-written.
  const fs::path program = script(dir, "late", "echo \"$@\" > '" + args.string() + ".part'; mv '" + args.string() +
                                                   ".part' '" + args.string() + "'; exec sleep 30");
  // The start blocks while it waits for readiness, so it runs on another thread and the test takes
  // the port meanwhile. The lambda borrows program and model; both outlive the future, whose
  // destructor waits for the call even when an assertion leaves the test early.
  auto started = std::async(std::launch::async, [&] { return spawn_llama_server(program, model, std::nullopt, {}); });
  ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
  std::ifstream in(args);
  std::string word;
  std::uint16_t port = 0;
  while (in >> word)
    if (word == "--port" && in >> word) port = static_cast<std::uint16_t>(std::stoi(word));
  ASSERT_NE(port, 0);
  test_support::ForeignListener nobody(AF_INET, port, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(nobody.listening()) << nobody.failure();
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "llama-server's port " + std::to_string(port) + " is held by another user");
  EXPECT_EQ(nobody.stop(), "");
}

TEST(LlamaDeviceProbe, OutcomesOfTheListingRun) {
  TempDir dir;
  ::setenv("GGML_BACKEND_PATH", "/inherited", 1);
  // The header goes to standard output and the device line to standard error. One device is found,
  // so both streams are read as a single listing.
  auto listed = list_llama_devices(
      script(dir, "lists", "echo \"Available devices:\"; echo \"  Vulkan0: Card ($GGML_BACKEND_PATH)\" >&2"),
      std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Card");  // the inherited variable never reached the child
  EXPECT_EQ((*listed)[0].total_mib, 0u);
  auto with_lib = list_llama_devices(
      script(dir, "lists2", "echo \"Available devices:\"; echo \"  Vulkan0: Card ($GGML_BACKEND_PATH 1)\""),
      fs::path("/lib/v.so"));
  ASSERT_TRUE(with_lib);
  EXPECT_EQ((*with_lib)[0].name, "Card");
  ::unsetenv("GGML_BACKEND_PATH");

  // A failed exit gives an error rather than an empty list, and so does a run that exceeds its
  // time limit. An empty list from a run that succeeded, as with the real program below, is a
  // valid answer.
  EXPECT_FALSE(list_llama_devices(script(dir, "fails", "echo 'no driver' >&2; exit 1"), std::nullopt));
  ::setenv("VELMORA_LLAMA_PROBE_TIMEOUT_SECS", "1", 1);
  EXPECT_FALSE(list_llama_devices(script(dir, "hangs", "exec sleep 30"), std::nullopt));
  ::unsetenv("VELMORA_LLAMA_PROBE_TIMEOUT_SECS");
  {
    // A program that cannot start: the system's reason alone after the words.
    test_support::LogCapture log;
    EXPECT_FALSE(list_llama_devices(dir / "missing", std::nullopt));
    EXPECT_NE(log.text().find("[llama-server] --list-devices failed to start: No such file or directory\n"),
              std::string::npos)
        << log.text();
    auto spawned = spawn_llama_server(dir / "missing", dir / "m.gguf", std::nullopt, {});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "spawn llama-server: No such file or directory");
  }

  // The real program lists no GPU on this machine.
  auto real = list_llama_devices(kLlama.server(), std::nullopt);
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->empty());
  EXPECT_FALSE(detect_device_selection(kLlama.server()).gpu);
}

TEST(LlamaSupervision, ModelPathsMatchPartByPart) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/m/a.gguf", "/m/a.gguf", true},
      {"/m/./a.gguf", "/m/a.gguf", true},
      {"/m//a.gguf", "/m/a.gguf", true},
      {"/m\\a.gguf", "/m/a.gguf", true},
      {"/m/a.gguf/", "/m/a.gguf", true},
      {"/m/x/../a.gguf", "/m/a.gguf", false},  // x may be a link elsewhere
      {"m/a.gguf", "/m/a.gguf", false},
      {"./a.gguf", "a.gguf", false},
      {"/m/A.gguf", "/m/a.gguf", false},
  };
  // None of these paths has to exist: the texts are compared, and no link is followed. Doubled
  // slashes, an inner "." and a slash at the end do not count and a backslash equals a slash, but
  // letter case and a leading "./" do matter.
  for (const auto& c : cases) EXPECT_EQ(same_model_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(LlamaSupervision, ReusesRestartsAndSwitchesTheRealServer) {
  TempDir dir;
  const fs::path a = dir / "a.gguf", b = dir / "b.gguf";
  ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, a));
  // Both files hold the same bytes, so any switch between them below is due to the path alone.
  fs::copy_file(a, b);
  const fs::path pid_file = dir / "llama-server.pid";

  EXPECT_EQ(ensure_llama_server_with(std::nullopt, a, pid_file).error(), "llama-server is not bundled");

  auto first = ensure_llama_server_with(kLlama.server(), a, pid_file);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->base_url.starts_with("http://127.0.0.1:"));
  pid_t pid = 0;
  {
    // The slot is read under its mutex, and the guard's scope ends before the next call that works
    // on the slot.
    std::lock_guard lock(llama_server_slot().mutex);
    ASSERT_TRUE(llama_server_slot().server);
    pid = llama_server_slot().server->child->pid();
    EXPECT_EQ(llama_server_slot().server->accelerator.kind, "cpu");
  }
  first->lease.release();
  // The same file through another spelling of its path: reused.
  auto again = ensure_llama_server_with(kLlama.server(), dir.path() / "." / "a.gguf", pid_file);
  ASSERT_TRUE(again);
  // The same address and the same key, with the pid still alive, mean that no second server was
  // started.
  EXPECT_EQ(again->base_url, first->base_url);
  EXPECT_EQ(again->api_key, first->api_key);
  EXPECT_TRUE(alive(pid));

  // Another model waits while a chat still reads from the server.
  std::atomic<bool> switched{false};
  // The call for the other model does not return until the lease is given back, so it needs its
  // own thread; on this one it would wait for a release that comes later in the same function.
  std::thread other([&] {
    auto r = ensure_llama_server_with(kLlama.server(), b, pid_file);
    EXPECT_TRUE(r) << r.error();
    switched = true;
  });
  // A fixed wait can miss a wrong switch on a slow machine, but it can't fail a right one.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(switched);
  EXPECT_TRUE(alive(pid));
  again->lease.release();
  other.join();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));

  // A server killed from outside is noticed and started again.
  {
    std::lock_guard lock(llama_server_slot().mutex);
    pid = llama_server_slot().server->child->pid();
  }
  ::kill(-pid, SIGKILL);
  // The guard is taken anew for each poll, so the mutex is free between polls. The slot still
  // holds the dead child here; it is replaced by the next ensure_llama_server_with, although the
  // model is the same.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(llama_server_slot().mutex);
    return llama_server_slot().server->child->try_wait().has_value();
  }));
  auto restarted = ensure_llama_server_with(kLlama.server(), b, pid_file);
  ASSERT_TRUE(restarted) << restarted.error();
  restarted->lease.release();
  {
    std::lock_guard lock(llama_server_slot().mutex);
    EXPECT_NE(llama_server_slot().server->child->pid(), pid);
    pid = llama_server_slot().server->child->pid();
  }
  EXPECT_EQ(current_llm_device(kLlama.server()).kind, "cpu");
  // The second call has no server left to stop and must do no harm.
  stop_llama_server();
  stop_llama_server();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  std::lock_guard lock(llama_server_slot().mutex);
  EXPECT_FALSE(llama_server_slot().server);
}

TEST(LlamaSupervision, AFailedChatDoesNotEndAServerAnotherChatReadsFrom) {
  TempDir dir;
  const fs::path model = dir / "a.gguf";
  ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, model));
  auto reading = ensure_llama_server_with(kLlama.server(), model, std::nullopt);
  ASSERT_TRUE(reading) << reading.error();
  pid_t pid = 0;
  {
    std::lock_guard lock(llama_server_slot().mutex);
    pid = llama_server_slot().server->child->pid();
  }
  // Another chat's attempt failed while this one still reads: the server stays.
  reset_failed_server();
  {
    std::lock_guard lock(llama_server_slot().mutex);
    // The pointer is checked before it is followed: had the reset emptied the slot, the next line
    // would read through null.
    ASSERT_TRUE(llama_server_slot().server);
    EXPECT_EQ(llama_server_slot().server->child->pid(), pid);
  }
  EXPECT_TRUE(alive(pid));
  // Once nobody reads from it, a failed attempt ends it.
  reading->lease.release();
  // The same call as above, with one difference: the lease was released first. That order decides
  // whether the server stays or ends.
  reset_failed_server();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  std::lock_guard lock(llama_server_slot().mutex);
  EXPECT_FALSE(llama_server_slot().server);
}

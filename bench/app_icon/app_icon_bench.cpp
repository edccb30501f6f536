// set_app_icon (validation, decoding, the windows, the cache pair) of a
// 256x256 ICO holding a PNG and of a PNG of nearly 4 MiB, against OpenCV's
// imdecode of the same bytes alone; then the launcher update over 2,000
// desktop entries against `grep -rl` for the executable's path over the
// same tree (goal of the closing ratio: at most 1.5; the update reads each
// entry as grep does, and rewrites none whose icon is already ours). A
// round of the launcher comparison is ten updates against ten greps (about
// a quarter of a second): one pass alone, some 20 ms, was moved past the
// goal by a single busy moment of the machine. Rounds whose peer was
// disturbed are named on a line each. Every pass of either side, timed ones
// too, is held to reading the whole tree: the reads of the 2,000 entries are
// watched (inotify, on both sides alike) and each pass must have read every
// one; the update must also have rewritten none, and grep exited 0.
// Everything lives in a temporary home.
//
//   app_icon_bench [--rounds N]
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_core/app_icon/app_icon.h"
#include "app_core/app_icon_shortcuts/launchers.h"
#include "app_core/image_file/icon_image.h"
#include "app_core/app_icon_shortcuts/schedule.h"
#include "app_core/lib/dispatch.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/icon_files.h"
#include "support/peer_process.h"
#include "support/printed_lines.h"
#include "support/ratio.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace shortcuts = app_core::app_icon_shortcuts;

std::string encode_png(const cv::Mat& image) {
  std::vector<unsigned char> out;
  if (!cv::imencode(".png", image, out)) {
    std::fprintf(stderr, "imencode failed\n");
    std::exit(1);
  }
  return std::string(out.begin(), out.end());
}

// Smooth colour with noise on top: compresses like a photograph would.
cv::Mat picture(int side, int channels, int noise, unsigned seed) {
  cv::Mat m(side, side, CV_8UC(channels));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  for (int y = 0; y < side; ++y) {
    auto* p = m.ptr<unsigned char>(y);
    for (int x = 0; x < side * channels; ++x) p[x] = cv::saturate_cast<unsigned char>((x / channels + 2 * y + 40 * (x % channels)) % 256 + jitter(rng));
  }
  return m;
}

// A noisy 1024 x 1024 RGBA PNG (the largest a window icon may be) of
// nearly 4 MiB, still under the 4 MiB check: as little noise as needed.
std::string png_near_4mib() {
  std::string best;
  for (int noise = 127; noise > 0; noise -= 4) {
    best = encode_png(picture(1024, 4, noise, 7));
    if (best.size() <= 4'194'304) return best;
  }
  return best;
}

// The request as the window's call brings it: the body already in the
// message (made before the clock starts, as the peer's bytes are).
shell::InvokeMessage icon_request(const std::string& id, const std::string& bytes) {
  auto message = shell::InvokeMessage::from_wire("set_app_icon");
  message.raw_body = bytes;
  message.has_raw_body = true;
  message.headers.emplace_back("x-app-icon-id", id);
  return message;
}

bool set_icon(const shell::App& app, shell::InvokeMessage message) {
  auto reply = app.invoke(std::move(message)).wait_for(std::chrono::seconds(60));
  if (!reply || !*reply) {
    std::fprintf(stderr, "set_app_icon failed: %s\n", reply ? reply->error().c_str() : "no reply");
    return false;
  }
  return true;
}

// What a window icon needs of the bytes: 8-bit RGBA, the alpha kept. The
// decoder gives BGRA; one cvtColor makes it RGBA.
bool decode_alone(const std::string& bytes) {
  const cv::Mat in(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  const cv::Mat bgra = cv::imdecode(in, cv::IMREAD_UNCHANGED);
  if (bgra.empty() || bgra.type() != CV_8UC4) return false;
  cv::Mat rgba;
  cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
  return !rgba.empty();
}

// Which of the generated launchers ("program-<n>.desktop" in the folders
// watched) were read since it was last asked: the kernel tells of every read
// of a file in a watched folder (IN_ACCESS), whoever reads it.
class ReadWatch {
 public:
  ReadWatch(const std::vector<fs::path>& folders, std::size_t files) : read_(files, false) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& folder : folders)
      if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS) < 0) {
        std::perror("inotify");
        std::exit(1);
      }
  }
  ~ReadWatch() { ::close(fd_); }
  // How many distinct launchers were read since the last call. The queue
  // holds 16,384 events, and a pass reads 2,000 files: asked after every
  // pass, nothing is lost (a lost event ends the benchmark).
  std::size_t files_read() {
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* at = buf; at < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          std::fprintf(stderr, "the read watch lost events\n");
          std::exit(1);
        }
        if (e->len == 0) continue;
        std::size_t number = 0;
        if (std::sscanf(e->name, "program-%zu.desktop", &number) == 1 && number < read_.size() && !read_[number]) {
          read_[number] = true;
          ++count_;
        }
      }
    }
    const std::size_t out = count_;
    std::fill(read_.begin(), read_.end(), false);
    count_ = 0;
    return out;
  }

 private:
  int fd_ = -1;
  std::vector<bool> read_;
  std::size_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);

  test_support::TempHome home("velmora-icon-bench");
  ::setenv("XDG_DATA_DIRS", (home / "system").c_str(), 1);
  const fs::path exe = *platform::current_exe();

  // ---- set_app_icon against imdecode ----
  const std::string ico_png = encode_png(picture(256, 4, 12, 3));
  const std::string ico = test_support::ico_file({{256, 256, ico_png, 32}});
  const std::string big_png = png_near_4mib();
  std::printf("inputs: ICO of %zu bytes (256x256 PNG entry), PNG of %zu bytes\n", ico.size(), big_png.size());

  shell::HeadlessApp headless;
  headless.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
  if (auto w = headless.app().create_window("main", {}); !w) {
    std::fprintf(stderr, "no window: %s\n", w.error().c_str());
    return 1;
  }
  // Warm both sides: the codecs load on first use.
  if (!set_icon(headless.app(), icon_request("warm", ico)) || !decode_alone(ico_png)) {
    std::fprintf(stderr, "the warm-up failed\n");
    return 1;
  }

  // OpenCV reads no ICO: for the ICO its peer decodes the PNG entry it holds.
  struct Input {
    const char* name;
    const std::string* bytes;
    const std::string* peer_bytes;
  } inputs[] = {{"ico-256", &ico, &ico_png}, {"png-4mib", &big_png, &big_png}};
  std::vector<std::pair<std::string, double>> ratios;
  // The launcher update an ICO schedules runs on a thread of its own: it is
  // held until the timed command has answered and waited for before the
  // next run, so it neither counts nor disturbs either side.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool timed_done = false;
  shortcuts::set_shortcut_update_hook([&](std::uint64_t) {
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return timed_done; });
  });
  for (const auto& input : inputs) {
    bench_support::Interleaved r;
    for (int i = 0; i < std::max(rounds, bench_support::kMinRounds); ++i) {
      auto subject = [&] {
        {
          std::lock_guard lock(gate_mutex);
          timed_done = false;
        }
        auto request = icon_request("bench-" + std::to_string(i % 2), *input.bytes);
        const double s = bench_support::seconds_of([&] {
          if (!set_icon(headless.app(), std::move(request))) std::exit(1);
        });
        {
          std::lock_guard lock(gate_mutex);
          timed_done = true;
        }
        gate.notify_all();
        shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60));
        r.subject_runs.push_back(s);
      };
      auto peer = [&] {
        r.peer_runs.push_back(bench_support::seconds_of([&] {
          if (!decode_alone(*input.peer_bytes)) std::exit(1);
        }));
      };
      if (i % 2 == 0) {
        subject();
        peer();
      } else {
        peer();
        subject();
      }
      ++r.rounds;
    }
    bench_support::report_disturbed(r);
    std::printf("%s: set_app_icon median %.4f s, imdecode median %.4f s over %d rounds\n", input.name,
                r.subject_median(), r.peer_median(), r.rounds);
    ratios.emplace_back(std::string("set_app_icon ") + input.name, r.ratio());
  }
  {
    std::vector<double> schedule;
    for (int i = 0; i < std::max(rounds, bench_support::kMinRounds); ++i) {
      {
        std::lock_guard lock(gate_mutex);
        timed_done = false;
      }
      schedule.push_back(bench_support::seconds_of([&] {
        shortcuts::schedule_shortcut_icon_update(headless.app(), shortcuts::ShortcutIcon{"sched", {}});
      }));
      {
        std::lock_guard lock(gate_mutex);
        timed_done = true;
      }
      gate.notify_all();
      shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60));
    }
    std::printf("scheduling a launcher update: %.4f s\n", bench_support::median(schedule));
  }
  shortcuts::set_shortcut_update_hook(nullptr);

  // Where the time of the command goes, step by step (medians).
  for (const auto& input : inputs) {
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.bytes->data()),
                                                     input.bytes->size());
    std::vector<double> decode, windows, cache;
    const fs::path cache_dir = home / "breakdown" / "app-icon";
    for (int i = 0; i < std::max(rounds, bench_support::kMinRounds); ++i) {
      decode.push_back(bench_support::seconds_of([&] { (void)app_core::image_file::decode_icon_rgba(bytes); }));
      windows.push_back(bench_support::seconds_of(
          [&] { (void)app_core::app_icon::set_icon_on_all_windows(headless.app(), bytes); }));
      cache.push_back(bench_support::seconds_of(
          [&] { (void)app_core::app_icon::write_app_icon_cache(cache_dir, "breakdown", bytes); }));
    }
    std::printf("%s steps: decode %.4f s, decode + windows %.4f s, cache pair %.4f s\n", input.name,
                bench_support::median(decode), bench_support::median(windows), bench_support::median(cache));
  }
  shortcuts::wait_for_shortcut_updates(std::chrono::seconds(60));

  // ---- the launcher update against grep -rl ----
  const fs::path apps = home.data_home() / "applications";
  constexpr int kLaunchers = 2000;
  for (int i = 0; i < kLaunchers; ++i) {
    const bool ours = i % 100 == 0;  // 20 launchers of this executable
    const std::string program = ours ? exe.string() : "/usr/bin/program-" + std::to_string(i);
    std::string text = "[Desktop Entry]\nType=Application\nName=Program " + std::to_string(i) +
                       "\nComment=A generated launcher with a line of some length to read\nExec=" + program +
                       " %U\nIcon=program-" + std::to_string(i) + "\nCategories=Utility;\n";
    for (int k = 0; k < 20; ++k) text += "Name[l" + std::to_string(k) + "]=Program " + std::to_string(i) + "\n";
    test_support::write_file(apps / ("sub" + std::to_string(i % 10)) / ("program-" + std::to_string(i) + ".desktop"),
                             text);
  }
  const auto env = shortcuts::launcher_environment();
  const fs::path icons = home.data_home() / "co.velmora.desktop" / "app-icons";
  const std::vector<std::uint8_t> ico_bytes(ico.begin(), ico.end());
  // Once to move the 20 launchers of this executable to the icon; the
  // timed updates then read and match every entry, as grep reads them.
  const shortcuts::ShortcutIcon icon{"bench", ico_bytes};
  auto first = shortcuts::update_shortcut_icons(exe, icons, env, icon);
  if (!first || *first != 20) {
    std::fprintf(stderr, "the first update changed %s launchers\n",
                 first ? std::to_string(*first).c_str() : first.error().c_str());
    return 1;
  }
  // grep's answer, once: the 20 entries that name this executable.
  {
    const std::size_t files =
        bench_support::printed_lines({"grep", "-rlF", "--", exe.string(), apps.string()}, std::chrono::minutes(1));
    bench_support::check_result(files == 20, "grep -rl listed " + std::to_string(files) + " launchers, not 20");
  }
  constexpr int kPasses = 10;
  std::vector<fs::path> folders;
  for (int k = 0; k < 10; ++k) folders.push_back(apps / ("sub" + std::to_string(k)));
  ReadWatch watch(folders, kLaunchers);
  (void)watch.files_read();
  auto read_all = [&](const char* side) {
    const std::size_t read = watch.files_read();
    bench_support::check_result(read == kLaunchers, std::string("a pass of ") + side + " read " + std::to_string(read) +
                                                        " of " + std::to_string(kLaunchers) + " launchers");
  };
  auto r = bench_support::interleave(
      rounds,
      [&] {
        for (int pass = 0; pass < kPasses; ++pass) {
          auto changed = shortcuts::update_shortcut_icons(exe, icons, env, icon);
          if (!changed || *changed != 0) {
            std::fprintf(stderr, "the launcher update failed or rewrote launchers already moved\n");
            std::exit(1);
          }
          read_all("the launcher update");
        }
      },
      [&] {
        for (int pass = 0; pass < kPasses; ++pass) {
          bench_support::run_or_end({"grep", "-rlF", "--", exe.string(), apps.string()});
          read_all("grep -rl");
        }
      });
  // For the record: an update that moves the 20 launchers to another icon
  // (each rewrite is flushed to disk).
  const double moving = bench_support::seconds_of([&] {
    if (!shortcuts::update_shortcut_icons(exe, icons, env, shortcuts::ShortcutIcon{"bench-other", ico_bytes})) std::exit(1);
  });
  std::printf("launchers: an update that rewrites 20 of them took %.4f s\n", moving);
  std::printf("launchers: update median %.4f s, grep -rl median %.4f s a pass over %d rounds of %d passes\n",
              r.subject_median() / kPasses, r.peer_median() / kPasses, r.rounds, kPasses);
  for (const auto& [name, ratio] : ratios) bench_support::print_ratio(name, "imdecode", ratio);
  bench_support::print_closing_ratio("launcher update", "grep -rl", r.ratio(), bench_support::time_at_most(1.5));
  return 0;
}

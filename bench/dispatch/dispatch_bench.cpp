// Command round trips through the invoke harness, against `cat` moving the
// same bytes through the same kind of pipes: a floor (it copies the bytes and
// dispatches nothing), named so on the closing line. Both are long-lived children
// with a temporary home; each batch writes its requests and waits for every
// reply line. Two workloads:
//   status: 1000 calls of a small synchronous command (`scap_get_status`);
//   listing: 100 calls of `list_directory` on a folder of 400 files, a reply
//           of about 80 KB, so the reply path (the result's JSON text on its
//           way to the page) weighs; the peer echoes lines of the reply's size.
// Then, in process, the reply path itself: the record layer's text handed on
// as it is (now) against that text parsed back and written again (before).
// The last line is the ratio of the listing workload: invoke over cat (goal:
// at most 3; cat only copies the bytes, the harness reads the folder and
// writes the records). Every reply is read once, outside the timing.
//
//   bench_dispatch [other invoke executable]
// With another build's harness (say, one built before a change), both
// harnesses also run interleaved on each workload and their ratio is shown.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "records/record.h"
#include "support/line_child.h"
#include "support/ratio.h"

namespace {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string repeat_line(const std::string& line, int n) {
  std::string out;
  out.reserve((line.size() + 1) * n);
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// A text with what JSON must escape and what it must not: quotes, line
// breaks, tabs, non-ASCII.
std::string sample_text(std::size_t size) {
  const std::string piece = "Line \"quoted\" with a tab\tand é, 日本語, emoji 😀.\n";
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

constexpr double kListingGoal = 3;

struct Workload {
  const char* name;
  std::string requests;  // to the invoke harness
  std::string echoes;    // to cat: lines of the replies' size
  int count;
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> other_exe = argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt;
  TempHome home;
  const fs::path folder = home.path() / "listing";
  fs::create_directories(folder);
  for (int i = 0; i < 400; ++i)
    std::ofstream(folder / ("recording " + std::to_string(i) + " of the \"weekly\" call, café.m4a")) << "x";
  const std::string text = sample_text(64 * 1024);

  // A listing reply is about 200 bytes per entry.
  const std::string listing_reply = "{\"ok\":\"" + std::string(400 * 200, 'x') + "\"}";
  std::vector<Workload> workloads = {
      {"status", repeat_line(R"({"command":"scap_get_status","args":{}})", 1000),
       repeat_line(R"({"ok":{"is_recording":false,"output_path":null}})", 1000), 1000},
      {"listing",
       repeat_line(R"({"command":"list_directory","args":{"folderPath":)" + records::to_json(folder.string()) +
                       "}}",
                   100),
       repeat_line(listing_reply, 100), 100},
  };

  bench_support::LineChild invoke({INVOKE_EXE}, home.path());
  bench_support::LineChild echo({"cat"}, home.path());
  std::optional<bench_support::LineChild> other;
  if (other_exe) other.emplace(std::vector<std::string>{*other_exe}, home.path());
  // Warm up, with each reply read once: every status reply answers the
  // status, every listing reply lists the 400 files.
  for (const auto& w : workloads) {
    const auto replies = invoke.round_trip_kept(w.requests, w.count);
    bench_support::check_result(replies.size() == static_cast<std::size_t>(w.count),
                                std::string(w.name) + ": the reply count differs");
    for (const auto& line : replies) {
      const auto reply = nlohmann::json::parse(line, nullptr, false);
      bench_support::check_result(reply.is_object() && reply.contains("ok"),
                                  std::string(w.name) + ": a call failed: " + line.substr(0, 200));
      const auto& ok = reply["ok"];
      if (std::string(w.name) == "status")
        bench_support::check_result(ok.is_object() && ok.value("is_recording", true) == false,
                                    "status: the reply is not the idle status: " + line.substr(0, 200));
      else
        bench_support::check_result(ok.is_array() && ok.size() == 400,
                                    "listing: the reply does not list the 400 files: " + line.substr(0, 200));
    }
    if (other) other->round_trip(w.requests, w.count);
  }

  if (other) {
    for (const auto& w : workloads) {
      auto t = bench_support::interleave(
          10, [&] { invoke.round_trip(w.requests, w.count); }, [&] { other->round_trip(w.requests, w.count); });
      const double n = static_cast<double>(t.rounds) * w.count;
      std::printf("%-7s this build %9.1f calls/s   other build %9.1f calls/s   time ratio %.3f (lower is better)\n", w.name,
                  n / t.subject_s, n / t.peer_s, t.ratio());
    }
  }

  double listing_ratio = 0;
  for (const auto& w : workloads) {
    auto t = bench_support::interleave(
        10, [&] { invoke.round_trip(w.requests, w.count); }, [&] { echo.round_trip(w.echoes, w.count); });
    const double n = static_cast<double>(t.rounds) * w.count;
    std::printf("%-7s invoke %9.1f calls/s   cat %9.1f lines/s   time ratio %.3f (lower is better)\n", w.name, n / t.subject_s,
                n / t.peer_s, t.ratio());
    if (std::string(w.name) == "listing") listing_ratio = t.ratio();
  }

  // The reply path alone, for the 64 KiB text reply.
  std::size_t sink = 0;
  auto once = [&] { sink += records::to_json(text).size(); };
  auto twice = [&] {
    sink += nlohmann::ordered_json::parse(records::to_json(text))
                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                .size();
  };
  auto path = bench_support::interleave(400, once, twice);
  std::printf("reply path for a 64 KiB text: written once %.1f us, written-parsed-written %.1f us (%.2fx)\n",
              path.subject_s / path.rounds * 1e6, path.peer_s / path.rounds * 1e6, path.peer_s / path.subject_s);
  if (sink == 0) std::puts("");

  bench_support::print_closing_ratio("invoke list_directory 400 entries",
                                     bench_support::floor_peer("cat echoing reply-sized lines"), listing_ratio,
                                     bench_support::time_at_most(kListingGoal));
  return 0;
}

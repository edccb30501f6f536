// Our PP-OCR pipeline against a JavaScript PP-OCR pipeline on
// onnxruntime-node (@gutenye/ocr-node, installed by bench/ocr/setup-peer.sh),
// with the same model files and the peer's own settings on our side too, on
// pages of known text that FFmpeg draws. Both are warmed up, then run
// interleaved (bench/support/ratio.h: at least nine rounds, the first side
// alternating), each reading every page one picture at a time; the lines
// each side reads are compared with the drawn ones (a side that reads fewer
// than half of them right ends the benchmark with a message).
//
//   ocr_bench [--pages N] [--rounds N] [--peer DIR]     (--pages 1: a quick check)
// VELMORA_OCR_BENCH_SHOW=1 prints every line both sides read.
// The last line is the ratio of the times, ours / peer (below 1: ours is
// faster), the median of the per-round ratios, with the lines each side
// read correctly in it. Speed counts only with accuracy, so it has two
// goals, met only when both are: a ratio of at most 0.67, and ours reading
// at least as many lines correctly as the peer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "app_core/ocr/pipeline.h"
#include "support/ratio.h"
#include "support/rendered_text.h"
#include "support/temp_dir.h"
#include "support/two_goals.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kModels = VELMORA_OCR_BENCH_MODELS;

const char* kSentences[] = {
    "The quick brown fox jumps over the lazy dog", "Subtitles are read from every sampled frame",
    "Recognition runs on ONNX Runtime",            "Meeting notes for the second quarter",
    "Chapter 12 begins on page 345",               "Please download the models first",
    "Reading order goes from top to bottom",       "Text lines are merged into subtitles",
};

// The peer as a child with its standard input and output on pipes, and a
// temporary folder of its own (`tmp`, inside the benchmark's): its ONNX
// Runtime leaves a session file (".ses") in the temporary folder.
class Peer {
 public:
  bool start(const fs::path& dir, const fs::path& tmp) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = fs::path(VELMORA_OCR_BENCH_PEER_SCRIPT).string();
    std::vector<std::string> args{"node",
                                  script,
                                  dir.string(),
                                  (kModels / "ch_PP-OCRv4_det_infer.onnx").string(),
                                  (kModels / "ch_PP-OCRv4_rec_infer.onnx").string(),
                                  (kModels / "ppocr_keys_v1.txt").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TMPDIR=" + tmp.string()};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return read_line() == "ready";
  }
  ~Peer() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Sends every path, then reads one answer per path.
  std::vector<std::vector<std::string>> read_all(const std::vector<std::string>& paths) {
    for (const auto& p : paths) std::fprintf(to_, "%s\n", p.c_str());
    std::fflush(to_);
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto j = nlohmann::json::parse(read_line(), nullptr, false);
      out.push_back(j.is_object() ? j["lines"].get<std::vector<std::string>>() : std::vector<std::string>{});
    }
    return out;
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Page {
  std::string path;
  std::vector<std::string> lines;
  cv::Mat image;
};

std::vector<std::vector<std::string>> read_ours(const app_core::ocr::OcrPipeline& pipeline, std::vector<Page>& pages) {
  std::vector<std::vector<std::string>> out;
  for (auto& page : pages) {
    // Decoding counts on both sides: the peer reads the file too.
    page.image = cv::imread(page.path, cv::IMREAD_COLOR);
    app_core::ocr::ImageView view{page.image.cols, page.image.rows, page.image.ptr<std::uint8_t>(0), page.image.step[0]};
    auto result = pipeline.recognize({view});
    std::vector<std::string> lines;
    if (result && !result->empty())
      for (const auto& r : result->front()) lines.push_back(r.text.value_or(""));
    out.push_back(std::move(lines));
  }
  return out;
}

std::size_t correct_lines(const std::vector<Page>& pages, const std::vector<std::vector<std::string>>& read) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (const auto& want : pages[p].lines)
      for (const auto& got : read[p])
        if (got == want) {
          ++n;
          break;
        }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int page_count = 8, rounds = bench_support::kMinRounds;
  fs::path peer_dir = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".cache" / "velmora-bench" / "ocr-node";
  if (const char* env = std::getenv("VELMORA_BENCH_PEERS")) peer_dir = fs::path(env) / "ocr-node";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--pages") page_count = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--peer") peer_dir = argv[i + 1];
  }
  if (!fs::exists(peer_dir / "node_modules" / "@gutenye" / "ocr-node")) {
    std::fprintf(stderr, "peer not installed at %s: run bench/ocr/setup-peer.sh\n", peer_dir.c_str());
    return 2;
  }

  test_support::TempDir dir("velmora-ocr-bench");
  std::vector<Page> pages;
  for (int p = 0; p < page_count; ++p) {
    Page page;
    page.path = (dir / ("page" + std::to_string(p) + ".png")).string();
    std::vector<test_support::TextLine> drawn;
    for (int l = 0; l < 6; ++l) {
      page.lines.emplace_back(kSentences[(p + l) % 8]);
      drawn.push_back({page.lines.back(), 40, 40 + l * 80, 34});
    }
    if (!test_support::render_text_image(page.path, drawn, 960, 540)) {
      std::fprintf(stderr, "could not draw %s\n", page.path.c_str());
      return 2;
    }
    pages.push_back(std::move(page));
  }
  std::vector<std::string> paths;
  for (const auto& p : pages) paths.push_back(p.path);

  app_core::ocr::PipelineConfig config;
  config.detection_model = kModels / "ch_PP-OCRv4_det_infer.onnx";
  config.recognition_model = kModels / "ch_PP-OCRv4_rec_infer.onnx";
  config.dictionary = kModels / "ppocr_keys_v1.txt";
  // The peer's fixed settings, so both sides do the same work: text pixels
  // above 0.03, no box score test, boxes grown by 1.5, no line dropped for
  // its score, and one line per recognition run. (Our own defaults are
  // 0.3, 0.6, 2.0, 0.5 and six lines per run.)
  config.detection_threshold = 0.03f;
  config.box_threshold = 1e-6f;
  config.unclip_ratio = 1.5f;
  config.drop_score = 0.0f;
  config.recognition_batch = 1;
  auto pipeline = app_core::ocr::OcrPipeline::build(config);
  if (!pipeline) {
    std::fprintf(stderr, "pipeline: %s\n", pipeline.error().c_str());
    return 2;
  }
  Peer peer;
  fs::create_directories(dir / "peer-tmp");
  if (!peer.start(peer_dir, dir / "peer-tmp")) {
    std::fprintf(stderr, "peer did not start\n");
    return 2;
  }

  // Warm-up, and the lines each side reads.
  const auto ours_read = read_ours(**pipeline, pages);
  const auto peer_read = peer.read_all(paths);
  const std::size_t total_lines = pages.size() * 6;
  // Each side's answer to the warm-up, checked once: one answer a page, and
  // at least half the drawn lines read right (a side that reads fewer is
  // not reading these pages, and its speed says nothing).
  const std::size_t ours_correct = correct_lines(pages, ours_read), peer_correct = correct_lines(pages, peer_read);
  bench_support::check_result(ours_read.size() == pages.size() && 2 * ours_correct >= total_lines,
                              "ocr_pipeline read " + std::to_string(ours_correct) + " of " +
                                  std::to_string(total_lines) + " lines right");
  bench_support::check_result(peer_read.size() == pages.size() && 2 * peer_correct >= total_lines,
                              "ocr-node read " + std::to_string(peer_correct) + " of " + std::to_string(total_lines) +
                                  " lines right");
  if (std::getenv("VELMORA_OCR_BENCH_SHOW"))
    for (std::size_t p = 0; p < pages.size(); ++p)
      for (std::size_t l = 0; l < std::max(ours_read[p].size(), peer_read[p].size()); ++l)
        std::printf("page %zu: ours '%s' | peer '%s'\n", p, l < ours_read[p].size() ? ours_read[p][l].c_str() : "",
                    l < peer_read[p].size() ? peer_read[p][l].c_str() : "");

  const auto timed = bench_support::interleave(
      rounds, [&] { (void)read_ours(**pipeline, pages); }, [&] { (void)peer.read_all(paths); });
  for (int r = 0; r < timed.rounds; ++r)
    std::printf("round %d: ours %.3f s, peer %.3f s for %zu pictures\n", r + 1, timed.subject_runs[r],
                timed.peer_runs[r], pages.size());
  std::printf("lines read correctly: ours %zu/%zu, peer %zu/%zu\n", ours_correct, total_lines, peer_correct,
              total_lines);
  const double n = static_cast<double>(pages.size());
  std::printf("pictures per second (medians): ours %.2f, peer (@gutenye/ocr-node) %.2f\n",
              n / timed.subject_median(), n / timed.peer_median());
  auto with_lines = [total_lines](const char* side, std::size_t correct) {
    return std::string(side) + " (" + std::to_string(correct) + "/" + std::to_string(total_lines) + " lines read)";
  };
  bench_support::print_closing_ratio(
      with_lines("ocr_pipeline", ours_correct), with_lines("ocr-node", peer_correct), timed.ratio(),
      bench_support::time_at_most(0.67),
      {"ours reads as many lines right (" + std::to_string(ours_correct) + " against " + std::to_string(peer_correct) + ")",
       ours_correct >= peer_correct});
  return 0;
}

#include "app_core/slide_detection/detection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app_context/siphash.h"
#include "app_core/content_windows.h"
#include "app_core/feature_rules.h"
#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg/text.h"
#include "app_core/ffmpeg_ops/number_text.h"
#include "app_core/ffprobe_ops/probes.h"
#include "app_core/file_ops/file_access.h"
#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/slide_detection/measures.h"
#include "app_core/stills/screenshots.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "platform/regular_file.h"
#include "platform/created_files.h"

namespace app_core::slide_detection {
namespace fs = std::filesystem;
using ffmpeg_ops::fixed_text;
using ffmpeg_ops::shortest_text;

namespace {

constexpr std::string_view kTarget = "app_core::slide_detection";
constexpr double kSampleScore = 0.5;
constexpr double kSceneScore = 1.0;
// The score of a change only the picture measure saw.
constexpr double kMeasureScore = 0.8;

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Fd locked(const fs::path& file, bool create, int how) {
  Fd fd(platform::open_regular_file_for_write(file, O_RDWR | (create ? O_CREAT : 0), 0600).release());
  if (fd.get() < 0) return fd;
  while (::flock(fd.get(), how) != 0) {
    if (errno == EINTR) continue;
    return Fd();
  }
  return fd;
}

// A run's private folder "run-XXXXXX" inside the video's slide folder. The
// run holds the lock file inside it while it runs; the folder is removed
// when the run fails. Creation and the clean-up of earlier runs happen under
// the slide folder's own lock, so a folder is never seen before its lock is.
class RunFolder {
 public:
  static runtime::Result<RunFolder> create(const fs::path& parent) {
    std::error_code ec = platform::make_folders(parent);
    if (ec) return runtime::Err("Failed to create cache dir: " + file_ops::os_error_text(ec));
    Fd guard = locked(parent / ".lock", true, LOCK_EX);
    if (guard.get() < 0) return runtime::Err("Failed to create cache dir: " + file_ops::os_error_text(errno));
    // Runs are numbered in the order they start (the number lives in the
    // lock file), so a run only ever replaces runs that started before it.
    char digits[32] = {};
    ssize_t got = ::pread(guard.get(), digits, sizeof digits - 1, 0);
    std::uint64_t number = got > 0 ? std::strtoull(digits, nullptr, 10) + 1 : 1;
    const std::string text = fmt::format("{:020}\n", number);
    if (::pwrite(guard.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return runtime::Err("Failed to create cache dir: " + file_ops::os_error_text(errno));
    std::string tmpl = (parent / fmt::format("run-{:020}-XXXXXX", number)).string();
    if (!::mkdtemp(tmpl.data())) return runtime::Err("Failed to create cache dir: " + file_ops::os_error_text(errno));
    RunFolder run;
    run.number_ = number;
    run.parent_ = parent;
    run.path_ = tmpl;
    run.lock_ = locked(run.path_ / ".lock", true, LOCK_EX);
    if (run.lock_.get() < 0) {
      int err = errno;
      fs::remove_all(run.path_, ec);
      return runtime::Err("Failed to create cache dir: " + file_ops::os_error_text(err));
    }
    return run;
  }
  RunFolder() = default;
  RunFolder(RunFolder&&) = default;
  RunFolder& operator=(RunFolder&&) = default;
  ~RunFolder() {
    if (!kept_ && !path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }

  // Keeps only `wanted` (file names) in this run's folder, lets the folder
  // stay, and removes the folders of earlier-started runs that have ended.
  void finish(const std::set<std::string>& wanted) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(path_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name != ".lock" && !wanted.contains(name)) fs::remove_all(it->path(), ec);
    }
    kept_ = true;
    Fd guard = locked(parent_ / ".lock", true, LOCK_EX);
    if (guard.get() < 0) return;
    ec.clear();
    for (auto it = fs::directory_iterator(parent_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path other = it->path();
      const std::string name = other.filename().string();
      if (other == path_ || name.rfind("run-", 0) != 0) continue;
      if (std::strtoull(name.c_str() + 4, nullptr, 10) >= number_) continue;
      std::error_code tec;
      if (!fs::is_directory(fs::symlink_status(other, tec))) continue;
      // A folder whose lock can be taken belongs to a run that has ended.
      Fd busy = locked(other / ".lock", false, LOCK_EX | LOCK_NB);
      bool ended = busy.get() >= 0 || errno == ENOENT;
      if (ended) fs::remove_all(other, tec);
    }
    lock_.reset();
  }

 private:
  std::uint64_t number_ = 0;
  fs::path parent_, path_;
  Fd lock_;
  bool kept_ = false;
};

// The last lines of FFmpeg's diagnostics, for an error text: what the pass
// itself prints (showinfo, the measure) is left out, as are the banner and
// the statistics.
std::string ffmpeg_failure_text(const std::string& diagnostics) {
  std::string own_lines_left_out;
  std::string_view rest = diagnostics;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("[Parsed_showinfo_") != std::string_view::npos ||
        line.find("[Parsed_metadata_") != std::string_view::npos)
      continue;
    own_lines_left_out.append(line);
    own_lines_left_out.push_back('\n');
  }
  std::string text = ffmpeg::ffmpeg_error_lines(own_lines_left_out, 3);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? "FFmpeg exited unsuccessfully" : text;
}

std::string frame_name(std::string_view stem, std::size_t number) { return fmt::format("{}_{:06}.jpg", stem, number); }


}  // namespace

std::string measure_filter() {
  // Looks at most `kMeasureRate` a second, never repeating a frame; small
  // thumbnails in full colour resolution; each look's difference from the
  // last; a pixel counts (255) when its brightness or a colour difference
  // moved by the level; the counted picture shrunk to 16x9 by area, whose
  // plane means are then cheap to take: the share of counted pixels in
  // brightness and in each colour difference, printed for each look.
  // (The shrinking rounds some empty blocks up to 1: a block keeps its mean
  // only from 2 on, which one counted pixel of its hundred gives.)
  const std::string level = std::to_string(kMeasurePixelChange);
  const std::string count = "'gt(val," + level + ")*255'", floor = "'val*gte(val,2)'";
  std::string chain = "select='isnan(prev_selected_t)+gte(t-prev_selected_t," + shortest_text(1.0 / kMeasureRate) +
                      ")',scale=" + std::to_string(kMeasureWidth) + ":" + std::to_string(kMeasureHeight) +
                      ":flags=area,format=yuv444p,tblend=all_mode=difference,lut=y=" + count + ":u=" + count +
                      ":v=" + count + ",scale=16:9:flags=area,lut=y=" + floor + ":u=" + floor + ":v=" + floor +
                      ",signalstats";
  for (const char* plane : {"Y", "U", "V"})
    chain += std::string(",metadata=mode=print:key=lavfi.signalstats.") + plane + "AVG";
  return chain;
}

std::vector<double> settled_changes(const std::vector<MeasurePoint>& points, const std::vector<SceneCandidate>& scenes) {
  std::vector<double> out;
  for (std::size_t i = 0; i < points.size();) {
    if (!(points[i].changed > kMeasureChange)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < points.size() && points[end + 1].changed > kMeasureChange) ++end;
    const bool settles = end + 1 < points.size();
    if (settles && end - i + 1 <= static_cast<std::size_t>(kMeasureLongestChange)) {
      const double t = points[end].timestamp;
      const bool seen = std::any_of(scenes.begin(), scenes.end(), [&](const SceneCandidate& s) {
        return std::abs(s.timestamp - t) < kCandidateSpacing;
      });
      if (!seen) out.push_back(t);
    }
    i = end + 1;
  }
  return out;
}

double effective_sample_interval(double requested) {
  if (!(requested > 0.0)) return 0.0;
  return std::max(requested, kMinSampleInterval);
}

std::vector<double> sample_times(double interval, double duration) {
  std::vector<double> out;
  if (!(interval > 0.0) || !(duration > 0.0) || !std::isfinite(duration)) return out;
  for (std::size_t j = 0;; ++j) {
    double t = 1.0 + static_cast<double>(j) * interval;
    if (!(duration > t)) break;
    out.push_back(t);
  }
  return out;
}

CandidatePlan plan_candidates(std::vector<SceneCandidate> scenes, const std::vector<double>& samples,
                              const SlideDetectionSettings& settings) {
  std::vector<SceneCandidate> all;
  for (const auto& s : scenes)
    if (std::isfinite(s.timestamp)) all.push_back(s);
  for (double t : samples) all.push_back({t, kSampleScore});
  std::stable_sort(all.begin(), all.end(),
                   [](const SceneCandidate& a, const SceneCandidate& b) { return a.timestamp < b.timestamp; });
  std::vector<SceneCandidate> kept;
  for (const auto& c : all) {
    if (kept.empty() || c.timestamp - kept.back().timestamp >= kCandidateSpacing) {
      kept.push_back(c);
    } else if (kept.back().score == kSampleScore && c.score != kSampleScore) {
      // A real transition beats a sample that merely lies near it.
      kept.back() = c;
    }
  }
  // A sample shortly before a change gives way to it: the minimum-duration
  // filter would otherwise keep the sample (a picture of the slide before)
  // and drop the change.
  std::vector<SceneCandidate> thinned;
  for (const auto& c : kept) {
    if (!thinned.empty() && thinned.back().score == kSampleScore && c.score != kSampleScore &&
        c.timestamp - thinned.back().timestamp < settings.min_slide_duration) {
      thinned.back() = c;
    } else {
      thinned.push_back(c);
    }
  }
  kept = std::move(thinned);
  if (kept.empty() || kept.front().timestamp > 1.5) kept.insert(kept.begin(), {1.0, kSceneScore});
  CandidatePlan plan;
  plan.total_scenes_detected = kept.size();
  plan.candidates = filter_min_duration(kept, settings.min_slide_duration);
  logging::info(kTarget, "After min_duration filter ({}s): {} candidate frames", fixed_text(settings.min_slide_duration, 1),
                plan.candidates.size());
  if (settings.max_slides && plan.candidates.size() > *settings.max_slides)
    plan.candidates.resize(static_cast<std::size_t>(*settings.max_slides));
  return plan;
}

std::uint64_t video_key(const std::string& local_path) {
  return app_context::siphash13_64(0, 0, local_path + '\xFF');
}

std::uint64_t pass_time_limit(std::optional<double> duration) {
  // Unknown length: room for a long lecture decoded slowly.
  if (!duration || !std::isfinite(*duration) || *duration <= 0.0) return 3 * 3600;
  // The pass decodes every frame once; allow half of real time and more.
  double secs = 300.0 + 2.0 * *duration;
  return static_cast<std::uint64_t>(std::min(secs, 7.0 * 24 * 3600));
}

DedupOutcome remove_repeats(const std::vector<SlidePicture>& pictures, const std::vector<double>& scores,
                            const SlideDetectionSettings& settings) {
  DedupOutcome out;
  std::optional<std::uint64_t> ref_hash;
  std::optional<double> ref_edges;
  std::optional<std::array<double, 3>> ref_colour;
  std::optional<PageThumbnail> ref_page;
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const SlidePicture& p = pictures[k];
    if (!p.success) continue;
    const double score = k < scores.size() ? scores[k] : 0.0;
    auto m = measure_picture(p.file_path, settings.edge_tiebreaker);
    std::optional<std::uint64_t> h;
    std::optional<double> e;
    std::optional<std::array<double, 3>> colour;
    if (m) {
      h = m->dhash;
      e = m->edges;
      colour = m->mean_rgb;
    }
    bool repeat = false;
    if (h && ref_hash) {
      const double similarity = 1.0 - hash_distance(*h, *ref_hash) / 64.0;
      bool same_colour = true;
      if (colour && ref_colour)
        for (int c = 0; c < 3; ++c)
          if (std::abs((*colour)[c] - (*ref_colour)[c]) > kColourDifference) same_colour = false;
      // Light pages that differ by a line of text hash alike (the hash sees
      // 9 x 8 shades): their thumbnails must agree too.
      bool same_text = true;
      if (m && m->page && ref_page) same_text = page_difference(*m->page, *ref_page) <= kPageTextChange;
      repeat = similarity > settings.dedup_similarity && same_colour && same_text;
      if (repeat && settings.edge_tiebreaker && e && ref_edges &&
          std::abs(*ref_edges - *e) / std::max(*ref_edges, 0.01) >= 0.2)
        repeat = false;
    }
    if (repeat) {
      ++out.duplicates_removed;
      continue;
    }
    if (h) ref_hash = h;
    if (e) ref_edges = e;
    if (colour) ref_colour = colour;
    if (m) ref_page = std::move(m->page);
    out.slides.push_back({p.timestamp, p.file_path, p.filename, score, false});
  }
  return out;
}

runtime::Result<SlideDetectionResult> run_slide_detection(const shell::App& app, const ffmpeg::ToolContext& ctx,
                                                          const std::string& video_path,
                                                          const SlideDetectionConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  SlideDetectionSettings settings = resolve(config);
  if (video_path.rfind("blob:", 0) == 0 || video_path.rfind("data:", 0) == 0)
    return runtime::Err("Invalid video path: blob/data URLs cannot be processed. Use a local file path.");
  if (video_path.rfind("http://", 0) == 0 || video_path.rfind("https://", 0) == 0)
    return runtime::Err(
        "Cannot process remote URL directly. Please download the video first (play it to trigger caching).");
  const std::string local = file_ops::asset_url_to_path(video_path);
  auto window = require_content_window(app);
  if (!window) return runtime::Err(window.error());
  // A FIFO or device would keep FFmpeg waiting: only regular files (a
  // missing one is FFmpeg's to report).
  if (struct stat st {}; ::stat(local.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return runtime::Err("Failed to execute FFmpeg scene detection: not a regular file: " + local);
  auto progress = [&](const SlideDetectionProgress& p) { emit_slide_progress(*window, p.phase, p.progress, p.message); };
  progress(progress_detecting());

  const double interval = effective_sample_interval(settings.sample_interval);
  if (interval != settings.sample_interval && interval > 0.0)
    logging::info(kTarget, "Sample interval {}s raised to {}s", shortest_text(settings.sample_interval),
                  shortest_text(interval));
  settings.sample_interval = interval;

  // The pass writes its frames into this run's own folder.
  const fs::path root = rules::cache_dir_or_temp(file_ops::get_cache_dir(app));
  auto stills = file_ops::open_cache_subfolder(root, "screenshots");  // never another user's
  if (!stills) return runtime::Err("Failed to create cache directory: " + stills.error());
  auto run = RunFolder::create(stills->path() / fmt::format("video_{}_slides", video_key(local)));
  if (!run) return runtime::Err(run.error());

  const std::optional<double> probed = ffprobe_ops::probe_media_duration(ctx, local);
  const std::string input = ffmpeg::format_path_for_ffmpeg(local);
  const std::string select = "select='gt(scene," + shortest_text(settings.scene_threshold) + ")',showinfo";
  // The sample branch keeps the next sample time (less 1 s) in variable 0
  // and passes the first frame at or after it, then moves it on by one
  // interval: the k-th sample frame is at or after the k-th sample time.
  const std::string sampler = "select='if(gte(t,1+ld(0)),st(0,ld(0)+" + shortest_text(interval) + "),0)'";
  std::string graph = interval > 0.0 ? "[0:v]split=3[s][u][m];[s]" + select + "[sc];[u]" + sampler + "[un];"
                                     : "[0:v]split=2[s][m];[s]" + select + "[sc];";
  graph += "[m]" + measure_filter() + "[ms]";
  std::vector<std::string> args = {"-nostdin", "-nostats", "-i", input, "-filter_complex", graph,
                                   "-map", "[sc]", "-fps_mode", "vfr", "-q:v", "2",
                                   ffmpeg::numbered_files_arg(run->path(), "scene_%06d.jpg")};
  if (interval > 0.0)
    for (std::string a : {"-map", "[un]", "-fps_mode", "vfr", "-q:v", "2"}) args.push_back(a);
  if (interval > 0.0) args.push_back(ffmpeg::numbered_files_arg(run->path(), "sample_%06d.jpg"));
  for (std::string a : {"-map", "[ms]", "-f", "null", "-"}) args.push_back(a);
  logging::info(kTarget, "Running FFmpeg scene detection: -i {} -filter_complex {}", input, graph);
  auto pass = ffmpeg::run_ffmpeg_sidecar(ctx, args, pass_time_limit(probed));
  if (!pass) return runtime::Err("Failed to execute FFmpeg scene detection: " + pass.error());
  if (!pass->success) {
    // A picture the system refused to write (a full disk) is named by its
    // cause, not by FFmpeg's last lines ("Conversion failed!").
    if (auto failed = ffmpeg::find_write_failure(pass->status, pass->stderr))
      return runtime::Err("Failed to execute FFmpeg scene detection: " + ffmpeg::write_failure_text(*failed));
    return runtime::Err("Failed to execute FFmpeg scene detection: " +
                        platform::with_child_end(pass->status, ffmpeg_failure_text(pass->stderr)));
  }

  const std::vector<SceneCandidate> scenes = parse_showinfo_timestamps(pass->stderr);
  const double duration = ffmpeg::parse_ffmpeg_duration(pass->stderr).value_or(probed.value_or(0.0));
  logging::info(kTarget, "Scene detection found {} raw scene changes, video duration: {}s", scenes.size(),
                fixed_text(duration, 1));
  const std::vector<double> samples = sample_times(interval, duration);
  if (!samples.empty())
    logging::info(kTarget, "Added uniform samples every {}s: ~{} samples", fixed_text(interval, 0),
                  static_cast<std::uint64_t>(std::floor(duration / interval)));

  // Where each candidate's picture lies: the k-th scene change is the k-th
  // scene frame when the pass wrote one per reported change.
  std::map<double, std::size_t> scene_frame, sample_frame;
  std::size_t scene_files = 0;
  while (fs::exists(run->path() / frame_name("scene", scene_files + 1))) ++scene_files;
  if (scene_files == scenes.size())
    for (std::size_t k = scenes.size(); k-- > 0;) scene_frame[scenes[k].timestamp] = k + 1;
  for (std::size_t j = 0; j < samples.size(); ++j) sample_frame.emplace(samples[j], j + 1);

  // Changes only the picture measure saw join the scene changes.
  std::vector<SceneCandidate> changes = scenes;
  const std::vector<double> measured = settled_changes(parse_measure_lines(pass->stderr), scenes);
  if (!measured.empty())
    logging::info(kTarget, "Picture measure found {} changes the scene score did not", measured.size());
  for (double t : measured) changes.push_back({t, kMeasureScore});
  CandidatePlan plan = plan_candidates(std::move(changes), samples, settings);
  const auto& candidates = plan.candidates;
  progress(progress_candidates(candidates.size()));
  progress(progress_extracting());

  std::vector<SlidePicture> pictures(candidates.size());
  std::vector<double> missing;
  std::vector<std::size_t> missing_at;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    std::string name;
    if (c.score == kSampleScore) {
      if (auto it = sample_frame.find(c.timestamp); it != sample_frame.end()) name = frame_name("sample", it->second);
    } else if (auto it = scene_frame.find(c.timestamp); it != scene_frame.end()) {
      name = frame_name("scene", it->second);
    } else if (c.timestamp == 1.0 && !samples.empty() && samples.front() == 1.0) {
      name = frame_name("sample", 1);  // the start candidate
    }
    // Only a whole picture counts: one the disk cut is taken again.
    if (!name.empty() && stills::is_complete_jpeg(run->path() / name)) {
      pictures[i] = {c.timestamp, (run->path() / name).string(), name, true};
    } else {
      missing.push_back(c.timestamp);
      missing_at.push_back(i);
    }
  }
  if (!missing.empty()) {
    logging::info(kTarget, "Taking {} pictures with batch screenshots", missing.size());
    auto shots = stills::generate_batch_screenshots(app, ctx, local, missing);
    if (!shots) return runtime::Err(shots.error());
    for (std::size_t j = 0; j < missing_at.size() && j < shots->size(); ++j) {
      const auto& s = (*shots)[j];
      // A slide whose picture could not be made is no slide left out: the
      // command fails with the cause.
      if (!s.success)
        return runtime::Err(fmt::format("Failed to take the picture of the slide at {:.1f} s: {}",
                                        candidates[missing_at[j]].timestamp, s.error.value_or("no picture was made")));
      pictures[missing_at[j]] = {candidates[missing_at[j]].timestamp, s.file_path, s.filename, s.success};
    }
  }
  logging::info(kTarget, "Mapped {} timestamps to fps-extracted frames", candidates.size() - missing.size());
  progress(progress_extracted());
  progress(progress_deduplicating());

  std::vector<double> scores;
  for (const auto& c : candidates) scores.push_back(c.score);
  DedupOutcome dedup = remove_repeats(pictures, scores, settings);

  std::set<std::string> wanted;
  for (const auto& s : dedup.slides)
    if (fs::path(s.file_path).parent_path() == run->path()) wanted.insert(s.filename);
  run->finish(wanted);

  progress(progress_completed(dedup.slides.size(), dedup.duplicates_removed));
  SlideDetectionResult result;
  result.total_scenes_detected = plan.total_scenes_detected;
  result.duplicates_removed = dedup.duplicates_removed;
  result.video_duration = duration;
  result.processing_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  logging::info(kTarget, "Slide detection completed in {}ms: {} unique slides, {} duplicates removed",
                result.processing_time_ms, dedup.slides.size(), dedup.duplicates_removed);
  result.slides = std::move(dedup.slides);
  return result;
}

runtime::Result<SlideDetectionResult> detect_slide_transitions(const shell::App& app, const ffmpeg::ToolContext& ctx,
                                                               const std::string& video_path,
                                                               const SlideDetectionConfig& config) {
  return run_slide_detection(app, ctx, video_path, config);
}

}  // namespace app_core::slide_detection

// From a link to a summary, timed: a generated talk (espeak-ng sentences
// with pauses, 10 minutes by default) on a site on 127.0.0.1, taken through the
// application's commands on the headless shell (`ytdlp_download_audio`,
// `stt_transcribe`, `plugin:llm|llm_chat_text_stream`), against the peer:
// the same steps run directly in this process, `yt-dlp -x` for the sound,
// FFmpeg's samples cut and decoded by the speech library in process, and one
// request posted to the same llama-server, with one recogniser kept across
// rounds as the road keeps its worker. Both sides are warmed once, then timed
// in interleaved rounds (at least nine, the first side alternating). The
// speech and chat models are tiny ones generated here, so this measures the
// plumbing, not the models. Also prints the whole road with the video
// information, the subtitles and the note, and the program's peak memory;
// the median of the rounds' ratios (road / direct) last (goal: at most 1.1).
// The generated models say known words (the speech model the same words for
// every stretch of speech, the chat model one word repeated), so every run
// of either side, timed ones too, is held to the whole of its answers: a
// transcript of those words for each sentence of the talk, and the summary's
// text of the asked token count.
//
//   road_bench [--minutes M] [--rounds N] [--quick]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_core/lib/dispatch.h"
#include "app_core/llm/llama_server.h"
#include "app_core/llm/llama_supervision.h"
#include "app_core/stt/audio.h"
#include "app_core/stt/catalogue.h"
#include "app_core/stt/engine.h"
#include "app_core/stt/segments.h"
#include "app_core/stt/sherpa/library.h"
#include "support/direct_chat.h"
#include "support/ratio.h"
#include "support/sense_voice_peer.h"
#include "platform/process.h"
#include "shell/headless.h"
#include "support/spoken_talk.h"
#include "support/static_http_server.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr int kSummaryTokens = 16;
// What the generated speech model says for any stretch of speech, and the
// one word the generated chat model answers with.
const char* const kSpokenWords[] = {"link", "to", "note."};
constexpr const char* kChatWord = "\xE2\x96\x81hello";  // "▁hello": " hello" written out

// What every run of either side must answer: the transcript and the summary.
struct Answers {
  std::size_t lines = 0;  // one for each sentence of the talk
  std::string line;       // the speech model's words
  std::string summary;    // the chat model's word kSummaryTokens times
  void check(const char* side, const std::vector<std::string>& got_lines, const std::string& got_summary) const {
    bool right = got_lines.size() == lines;
    for (const auto& l : got_lines) right = right && l == line;
    bench_support::check_result(right, std::string(side) + " transcribed " + std::to_string(got_lines.size()) +
                                           " lines (\"" + (got_lines.empty() ? "" : got_lines[0]) + "\"), not " +
                                           std::to_string(lines) + " of \"" + line + "\"");
    bench_support::check_result(got_summary == summary,
                                std::string(side) + " summarised \"" + got_summary + "\", not \"" + summary + "\"");
  }
};

// Seconds spent in each matched step: sound, transcript, summary.
struct Steps {
  double t[3] = {0, 0, 0};
  double total() const { return t[0] + t[1] + t[2]; }
  void add(const Steps& o) {
    for (int i = 0; i < 3; ++i) t[i] += o.t[i];
  }
};

class Road {
 public:
  Road(const fs::path& home) : app_(shell::AppConfig{}, shell::Paths::under(home)) {
    app_.app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    if (!app_core::dispatch::register_program_plugins(app_.app())) fail("plug-ins not registered");
    const fs::path libs = *app_.app().path().app_data_dir() / "libs";
    for (auto [name, body] : {std::pair{"yt-dlp", "exec /usr/bin/yt-dlp \"$@\"\n"}, {"deno", "echo deno 1\n"}}) {
      test_support::write_file(libs / name, std::string("#!/bin/sh\n") + body);
      fs::permissions(libs / name, fs::perms::owner_all);
    }
  }
  Json call(const std::string& command, Json args) {
    auto reply = app_.app().invoke(shell::InvokeMessage::from_wire(command, std::move(args))).wait_for(std::chrono::hours(1));
    if (!reply || !*reply) fail(command + " failed: " + (reply ? reply->error() : std::string("no reply")));
    app_.clear_events();
    return (**reply).value();
  }
  // The matched steps: sound, transcript, summary; each run held to the
  // answers. The transcript's text.
  std::string run(const std::string& url, const std::string& model, const Answers& answers, Steps* steps = nullptr) {
    Steps local;
    steps = steps ? steps : &local;
    auto t = Clock::now();
    Json audio = call("ytdlp_download_audio", {{"url", url}, {"forceRedownload", true}});
    if (audio["success"] != true) fail("download failed: " + audio.dump());
    steps->t[0] = since(t);
    t = Clock::now();
    Json transcript = call("stt_transcribe", {{"filePath", audio["file_path"]}, {"language", "en"}, {"model", "sensevoice-small"}});
    std::string text;
    std::vector<std::string> lines;
    for (const auto& s : transcript["segments"]) {
      lines.push_back(s["text"].get<std::string>());
      text += lines.back() + " ";
    }
    if (text.empty()) fail("empty transcript");
    steps->t[1] = since(t);
    t = Clock::now();
    Json summary = call("plugin:llm|llm_chat_text_stream",
                        {{"args", {{"requestId", "b"}, {"user", "Summarise:\n" + text}, {"maxTokens", kSummaryTokens},
                                   {"modelId", model}}}});
    steps->t[2] = since(t);
    answers.check("the road", lines, summary.value("text", std::string()));
    return text;
  }

 private:
  shell::HeadlessApp app_;
};

// The same three steps, each done the direct way.
class Direct {
 public:
  Direct(const fs::path& dir, const fs::path& model_dir) : dir_(dir) {
    const auto spec = app_core::stt::find_stt_model("sensevoice-small");
    const int threads = app_core::stt::recognizer_thread_count();
    auto cfg = app_core::stt::recognizer_config(model_dir, *spec, "", threads, "cpu", 16000);
    if (!cfg) fail(cfg.error());
    // One recogniser for every run, as the road keeps its worker.
    recognizer_ = bench_support::sense_voice_recognizer((*cfg)["tokens"].get<std::string>(),
                                                      (*cfg)["files"]["model"].get<std::string>(), threads, "en");
    if (!recognizer_) fail("the recogniser was not created");
  }
  Steps run(const std::string& url, const app_core::llm::LlamaEndpoint& server, const Answers& answers) {
    Steps steps;
    auto t = Clock::now();
    // The sound.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto got = platform::run_captured({"/usr/bin/yt-dlp", "-q", "-x", "--audio-format", "mp3", "--no-playlist", "-o",
                                       (dir_ / "talk.%(ext)s").string(), "--", url},
                                      {}, std::chrono::hours(1));
    if (!got || !got->status.success()) fail("yt-dlp -x failed");
    steps.t[0] = since(t);
    t = Clock::now();
    // Its samples, cut and decoded.
    auto pcm = platform::run_captured({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir_ / "talk.mp3").string(), "-ar",
                                       "16000", "-ac", "1", "-f", "f32le", "-"},
                                      {}, std::chrono::hours(1));
    if (!pcm || !pcm->status.success()) fail("ffmpeg failed");
    std::vector<float> samples(pcm->stdout_text.size() / sizeof(float));
    std::memcpy(samples.data(), pcm->stdout_text.data(), samples.size() * sizeof(float));
    std::string text;
    std::vector<std::string> lines;
    for (auto [s, e] : app_core::stt::segment_speech(samples.data(), samples.size(), 16000, {})) {
      sherpa_api::RecognizerStream st(SherpaOnnxCreateOfflineStream(recognizer_.get()));
      SherpaOnnxAcceptWaveformOffline(st.get(), 16000, samples.data() + s, static_cast<int>(e - s));
      SherpaOnnxDecodeOfflineStream(recognizer_.get(), st.get());
      if (auto t = sherpa_api::recognized_text(st.get())) {
        lines.push_back(*t);
        text += *t + " ";
      }
    }
    if (text.empty()) fail("direct decode produced nothing");
    steps.t[1] = since(t);
    t = Clock::now();
    // One request for the summary, its stream read once it has come.
    app_core::llm::LlmChatRequest chat;
    chat.user = "Summarise:\n" + text;
    chat.max_tokens = kSummaryTokens;
    auto summary = bench_support::post_chat(server, chat);
    if (!summary.ok) fail("direct chat failed");
    steps.t[2] = since(t);
    answers.check("the direct steps", lines, bench_support::answer_of(summary.stream));
    return steps;
  }

 private:
  fs::path dir_;
  sherpa_api::Recognizer recognizer_;
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  int rounds = bench_support::kMinRounds;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) minutes = 0.25;
    if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc) minutes = std::atof(argv[++i]);
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  test_support::TempDir dir("velmora-road-bench");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // A runtime folder of the run's own: the sound library espeak-ng loads
  // makes one in the temporary folder when none is set, and would leave it.
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("VELMORA_SHERPA_WORKER", VELMORA_BENCH_SHERPA_WORKER, 1);
  const test_support::LlamaBuild llama{VELMORA_LLAMA_DIR};
  ::setenv("VELMORA_LLAMA_SERVER", llama.server().c_str(), 1);
  for (const char* name : {"VELMORA_LLM_CDN_URL", "VELMORA_LLM_MIRROR_URL", "VELMORA_DOWNLOAD_CDN_URL",
                           "VELMORA_DOWNLOAD_MIRROR_URL", "VELMORA_GITHUB_DOWNLOAD_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);

  auto talk = test_support::make_spoken_talk(
      dir / "media", {"A link becomes a note.", "The talk is short and clear.", "Thank you for listening."}, 2.5,
      minutes * 60);
  if (!talk) fail("espeak-ng or FFmpeg failed");
  test_support::StaticHttpServer site;
  site.serve("/talk.html",
             "<!DOCTYPE html><html><head><title>Talk</title></head><body><video src=\"/talk.mp4\">"
             "<track kind=\"subtitles\" src=\"/talk.en.vtt\" srclang=\"en\"></video></body></html>",
             "text/html");
  site.serve_file("/talk.mp4", talk->video, "video/mp4");
  site.serve("/talk.en.vtt", talk->vtt, "text/vtt");
  site.start();
  const std::string url = site.url("/talk.html");

  const fs::path models = dir / "models";
  const fs::path model_dir = models / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
  auto made = platform::run_captured({"/usr/bin/python3", VELMORA_BENCH_STT_FIXTURES "/make_sense_voice_model.py",
                                      model_dir.string(), kSpokenWords[0], kSpokenWords[1], kSpokenWords[2]},
                                     {}, std::chrono::seconds(60));
  if (!made || !made->status.success()) fail("model script failed");
  const fs::path gguf = dir / "tiny.gguf";
  if (!test_support::write_tiny_gguf(llama, VELMORA_TINY_GGUF_SCRIPT, gguf, kChatWord)) fail("gguf script failed");
  Answers answers;
  answers.lines = talk->sentences;
  answers.line = std::string(kSpokenWords[0]) + " " + kSpokenWords[1] + " " + kSpokenWords[2];
  for (int i = 0; i < kSummaryTokens; ++i) answers.summary += " hello";
  const std::string model_spec = "gguf:" + gguf.string();

  std::printf("%.1f min talk, %zu sentences\n", talk->seconds / 60, talk->sentences);
  Road road(dir / "home");
  road.call("stt_set_model_search_paths", {{"paths", {models.string()}}});
  Direct direct(dir / "direct", model_dir);

  // Warm-up, once per side before any timing: the road starts the model's
  // server (which both sides then share) and its speech worker; the direct
  // side loads its recogniser and touches every step once too.
  road.run(url, model_spec, answers);
  auto server = app_core::llm::ensure_llama_server_with(llama.server(), gguf, std::nullopt);
  if (!server) fail(server.error());
  app_core::llm::LlamaEndpoint endpoint{server->base_url, server->api_key, {}};
  server->lease.release();
  direct.run(url, endpoint, answers);
  std::printf("tiny generated speech and chat models: this measures the plumbing (commands, processes, files, "
              "events), not the models\n");

  Steps road_s, direct_s;
  const auto timed = bench_support::interleave(
      rounds,
      [&] {
        Steps r;
        road.run(url, model_spec, answers, &r);
        road_s.add(r);
      },
      [&] { direct_s.add(direct.run(url, endpoint, answers)); });

  // The whole road once, as the interface runs it.
  auto t2 = Clock::now();
  road.call("ytdlp_get_video_info", {{"url", url}});
  const std::string text = road.run(url, model_spec, answers);
  Json subtitles = road.call("ytdlp_download_subtitles", {{"url", url}, {"language", "en"}});
  if (subtitles["success"] != true) fail("subtitles failed: " + subtitles.dump());
  fs::create_directories(dir / "notes");
  road.call("write_local_note", {{"folderPath", (dir / "notes").string()},
                                 {"subfolder", ""},
                                 {"filename", "Talk"},
                                 {"content", text},
                                 {"srtContent", nullptr},
                                 {"writeMode", "new"}});
  const double whole = since(t2);

  app_core::llm::stop_llama_server();
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("whole road (information, sound, transcript, subtitles, summary, note): %.3f s\n", whole);
  const char* names[3] = {"sound", "transcript", "summary"};
  for (int i = 0; i < 3; ++i)
    std::printf("  %-10s road %.3f s, direct %.3f s (means)\n", names[i], road_s.t[i] / timed.rounds,
                direct_s.t[i] / timed.rounds);
  std::printf("road %.3f s, direct %.3f s (medians of %d interleaved rounds)\n", timed.subject_median(),
              timed.peer_median(), timed.rounds);
  std::printf("peak memory: program %.1f MB, largest child %.1f MB\n", self.ru_maxrss / 1024.0,
              children.ru_maxrss / 1024.0);
  bench_support::print_closing_ratio("road", "direct steps", timed.ratio(), bench_support::time_at_most(1.1));
  return 0;
}

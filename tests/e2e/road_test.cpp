// From a link to a note, as the interface drives it: every step is a command
// sent through the application's invoke handler on the headless shell, so the
// names, arguments, records and events are the interface's own. Real programs
// at every step: Debian's yt-dlp fetches a talk (spoken by espeak-ng) and its
// subtitle track from a stand-in site on 127.0.0.1, FFmpeg and the speech
// worker transcribe it with a tiny recogniser, the real llama-server answers
// on a tiny model, and the note lands in a temporary folder. The requests
// are the README's own, read from its code blocks, with only the paths and
// addresses of this machine put in. Then the same road is cancelled in the
// middle of the transcription and of the chat.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app_core/lib/dispatch.h"
#include "app_core/stt/worker_client.h"
#include "app_core/llm/llama_server.h"
#include "shell/headless.h"
#include "support/loopback_server.h"
#include "support/processes.h"
#include "support/spoken_talk.h"
#include "support/static_http_server.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"

using Json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const test_support::LlamaBuild kLlama{VELMORA_LLAMA_DIR};

// The words the tiny recogniser says for every stretch of speech.
const std::vector<std::string> kHeard = {"link", "to", "note."};
const std::vector<std::string> kSentences = {"A link becomes a note.", "The talk is short and clear.",
                                             "Thank you for listening."};

using test_support::eventually;

// Every live descendant of this process.
std::vector<test_support::RunningProcess> descendants() { return test_support::descendants_of(::getpid()); }

// Descendants other than the llama-server the application keeps for its
// chats and the idle speech worker it keeps for the next transcription (and
// their supervisors).
std::vector<std::string> leftovers() {
  const auto procs = descendants();
  std::set<pid_t> kept;
  for (const auto& p : procs)
    if (p.program == "llama-server" || p.program == "velm-sherpa-worker") kept.insert({p.pid, p.parent});
  std::vector<std::string> out;
  for (const auto& p : procs)
    if (!kept.count(p.pid)) out.push_back(p.program + " " + std::to_string(p.pid));
  return out;
}

// The section of the README that walks the road: from its heading to the
// next heading of the same level.
std::string readme_road_section() {
  const std::string text = read_file(VELMORA_README);
  const std::string heading = "\n## From a link to a note\n";
  const auto begin = text.find(heading);
  if (begin == std::string::npos) return {};
  const auto end = text.find("\n## ", begin + heading.size());
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The lines of the section's fenced blocks of one language ("json", "sh").
std::vector<std::string> fenced_lines(const std::string& section, const std::string& language) {
  std::vector<std::string> out;
  std::istringstream in(section);
  std::string line;
  bool inside = false, wanted = false;
  while (std::getline(in, line)) {
    const auto fence = line.find("```");
    if (fence != std::string::npos && line.find_first_not_of(' ') == fence) {
      if (!inside) wanted = line.substr(fence + 3) == language;
      inside = !inside;
      continue;
    }
    if (inside && wanted && line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
  }
  return out;
}

// Every request of the README's road, by command (the first of a name).
std::map<std::string, Json> readme_requests() {
  std::map<std::string, Json> out;
  for (const auto& line : fenced_lines(readme_road_section(), "json")) {
    Json request = Json::parse(line, nullptr, false);
    EXPECT_TRUE(request.is_object() && request.contains("command")) << "not a request: " << line;
    if (request.is_object() && request.contains("command")) out.emplace(request["command"], request);
  }
  return out;
}

std::string srt_time(double t) {
  const long ms = std::lround(t * 1000);
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // A home of our own for every program the road starts (yt-dlp keeps a
    // cache there).
    for (auto [name, sub] : {std::pair{"HOME", "user"}, {"XDG_CACHE_HOME", "user/.cache"},
                             {"XDG_CONFIG_HOME", "user/.config"}, {"XDG_DATA_HOME", "user/.local/share"}})
      ::setenv(name, (*dir_ / sub).c_str(), 1);
    // The talk and the stand-in site's page with its subtitle track.
    talk_ = test_support::make_spoken_talk(*dir_ / "media", kSentences);
    ASSERT_TRUE(talk_) << "espeak-ng or FFmpeg failed";
    site_ = new test_support::StaticHttpServer;
    site_->serve("/watch/talk.html",
                 "<!DOCTYPE html><html><head><title>A short talk</title></head><body>"
                 "<video controls src=\"/media/talk.mp4\">"
                 "<track kind=\"subtitles\" src=\"/media/talk.en.vtt\" srclang=\"en\" label=\"English\">"
                 "</video></body></html>",
                 "text/html");
    site_->serve_file("/media/talk.mp4", talk_->video, "video/mp4");
    site_->serve("/media/talk.en.vtt", talk_->vtt, "text/vtt");
    site_->start();

    // The tiny recogniser in a folder of the user's own, under the name the
    // default model's archive unpacks to.
    models_ = *dir_ / "speech models";
    ASSERT_TRUE(make_sense_voice_model(models_ / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17"));
    ::setenv("VELMORA_SHERPA_WORKER", VELMORA_TEST_SHERPA_WORKER, 1);

    gguf_ = *dir_ / "tiny model.gguf";
    ASSERT_TRUE(test_support::copy_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, gguf_));
    ::setenv("VELMORA_LLAMA_SERVER", kLlama.server().c_str(), 1);

    // The maker's hosts and the installers' sources answer nothing: no test
    // reaches the internet.
    dead_ = new test_support::LoopbackServer([](const auto&, auto&) {});
    for (const char* name : {"VELMORA_LLM_CDN_URL", "VELMORA_LLM_MIRROR_URL", "VELMORA_DOWNLOAD_CDN_URL",
                             "VELMORA_DOWNLOAD_MIRROR_URL", "VELMORA_GITHUB_DOWNLOAD_URL",
                             "VELMORA_YT_DLP_CHECKSUM_URL", "VELMORA_DENO_CHECKSUM_URL"})
      ::setenv(name, dead_->url("").c_str(), 1);
    ::unsetenv("VELMORA_YT_DLP_PROXIES");
    // As the README's road says: nothing is downloaded on the way.
    ::setenv("VELMORA_OFFLINE", "1", 1);
    readme_ = new std::map<std::string, Json>(readme_requests());
  }
  static void TearDownTestSuite() {
    app_core::llm::stop_llama_server();
    app_core::stt::WorkerClient::forget_idle();
    EXPECT_TRUE(eventually([] { return descendants().empty(); })) << "processes left at the end";
    delete readme_;
    delete dead_;
    delete site_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(talk_ && site_);
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(home_.path()));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(app_core::dispatch::register_program_plugins(headless_->app()));
    // Subscribers stay for the shell's life: one that hands events to the
    // watcher of the moment.
    headless_->on_event([this](const shell::RecordedEvent& e) {
      std::function<void(const shell::RecordedEvent&)> watcher;
      {
        std::lock_guard lock(watcher_mutex_);
        watcher = watcher_;
      }
      if (watcher) watcher(e);
    });
    // Debian's yt-dlp as the installed downloader (a script that runs it, so
    // nothing written here reaches the real program); no JavaScript runtime,
    // and none is fetched.
    const fs::path libs = *headless_->app().path().app_data_dir() / "libs";
    write_file(libs / "yt-dlp", "#!/bin/sh\nexec /usr/bin/yt-dlp \"$@\"\n");
    fs::permissions(libs / "yt-dlp", fs::perms::owner_all);
  }
  void TearDown() override { headless_.reset(); }
  void watch(std::function<void(const shell::RecordedEvent&)> watcher) {
    std::lock_guard lock(watcher_mutex_);
    watcher_ = std::move(watcher);
  }

  static bool make_sense_voice_model(const fs::path& folder) {
    std::vector<std::string> argv{"/usr/bin/python3", VELMORA_TEST_STT_FIXTURES "/make_sense_voice_model.py",
                                  folder.string()};
    argv.insert(argv.end(), kHeard.begin(), kHeard.end());
    return test_support::run_program(argv).exit_code == 0;
  }

  runtime::OneShot<shell::InvokeReply> start(const std::string& command, Json args = Json::object()) {
    return headless_->app().invoke(shell::InvokeMessage::from_wire(command, std::move(args)));
  }
  static Json reply_of(const runtime::OneShot<shell::InvokeReply>& pending) {
    return test_support::reply_json(pending);
  }
  Json call(const std::string& command, Json args = Json::object()) { return reply_of(start(command, args)); }
  // The reply's value; a failed step ends the test there.
  Json ok(const std::string& command, Json args = Json::object()) {
    Json reply = call(command, std::move(args));
    EXPECT_TRUE(reply.contains("ok")) << command << " -> " << reply.dump();
    return reply.value("ok", Json());
  }
  // The README's request for `command`, its arguments at the JSON pointers
  // of `put` replaced by this machine's values: each must be there already.
  Json readme(const std::string& command, const std::vector<std::pair<std::string, Json>>& put = {}) {
    const auto it = readme_->find(command);
    if (it == readme_->end()) {
      ADD_FAILURE() << "the README's road has no request " << command;
      return Json::object();
    }
    Json args = it->second.value("args", Json::object());
    for (const auto& [pointer, value] : put) {
      const Json::json_pointer at(pointer);
      EXPECT_TRUE(args.contains(at)) << "the README's " << command << " has no " << pointer;
      args[at] = value;
    }
    return args;
  }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : headless_->events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }

  // Runs `command` and, when `when` first holds for an event, sends
  // `cancel_command` from this thread while the emitting step waits for it.
  // The cancel's reply and whether it came while the step was still held
  // there (a cancel that waited for the work to end could not); then the
  // command's reply.
  struct Cancelled {
    Json cancel_reply;
    bool answered_while_held = false;
    Json reply;
  };
  Cancelled cancel_during(const std::string& command, Json args,
                          std::function<bool(const shell::RecordedEvent&)> when, const std::string& cancel_command,
                          Json cancel_args) {
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, cancelled = false, holding = false;
    watch([&](const shell::RecordedEvent& e) {
      std::unique_lock lock(m);
      if (reached || !when(e)) return;
      reached = holding = true;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return cancelled; });
      holding = false;
    });
    auto pending = start(command, std::move(args));
    Cancelled out;
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, 60s, [&] { return reached; })) {
        out.reply = reply_of(pending);
        watch(nullptr);
        ADD_FAILURE() << command << " ended before the point of cancelling: " << out.reply.dump();
        return out;
      }
    }
    out.cancel_reply = call(cancel_command, std::move(cancel_args));
    {
      std::lock_guard lock(m);
      out.answered_while_held = holding;
      cancelled = true;
    }
    cv.notify_all();
    out.reply = reply_of(pending);
    watch(nullptr);
    return out;
  }

  std::string page() const { return site_->url("/watch/talk.html"); }
  std::string gguf_spec() const { return "gguf:" + gguf_.string(); }

  TempDir home_;
  std::optional<shell::HeadlessApp> headless_;
  std::mutex watcher_mutex_;
  std::function<void(const shell::RecordedEvent&)> watcher_;
  static TempDir* dir_;
  static std::optional<test_support::SpokenTalk> talk_;
  static test_support::StaticHttpServer* site_;
  static test_support::LoopbackServer* dead_;
  static fs::path models_;
  static fs::path gguf_;
  static std::map<std::string, Json>* readme_;
};
TempDir* Road::dir_ = nullptr;
std::optional<test_support::SpokenTalk> Road::talk_;
test_support::StaticHttpServer* Road::site_ = nullptr;
test_support::LoopbackServer* Road::dead_ = nullptr;
fs::path Road::models_;
fs::path Road::gguf_;
std::map<std::string, Json>* Road::readme_ = nullptr;

}  // namespace

TEST_F(Road, ALinkBecomesATranscriptASummaryAndANote) {
  // What the video is.
  Json info = ok("ytdlp_get_video_info", readme("ytdlp_get_video_info", {{"/url", page()}}));
  ASSERT_TRUE(info.is_object());
  EXPECT_FALSE(info["title"].get<std::string>().empty()) << info.dump();

  // Its sound, with progress.
  Json audio = ok("ytdlp_download_audio", readme("ytdlp_download_audio", {{"/url", page()}}));
  ASSERT_EQ(audio["success"], true) << audio.dump();
  const std::string sound = audio["file_path"];
  EXPECT_EQ(fs::path(sound).extension(), ".mp3");
  EXPECT_NEAR(audio["duration"].get<double>(), talk_->seconds, 1.0) << audio.dump();
  const auto fetched = events("ytdlp-audio-progress");
  ASSERT_GE(fetched.size(), 3u);
  EXPECT_EQ(fetched.front()["status"], "starting");
  EXPECT_TRUE(std::any_of(fetched.begin(), fetched.end(), [](const Json& e) { return e["status"] == "downloading"; }));
  EXPECT_EQ(fetched.back()["status"], "completed");
  EXPECT_EQ(fetched.back()["filePath"], sound);
  for (const auto& e : fetched) EXPECT_EQ(e["url"], page());

  // The transcript, by the recogniser found in the user's model folder.
  EXPECT_EQ(call("stt_set_model_search_paths",
                 readme("stt_set_model_search_paths", {{"/paths", Json::array({models_.string()})}}))
                .dump(),
            R"({"ok":null})");
  headless_->clear_events();
  Json transcript = ok("stt_transcribe", readme("stt_transcribe", {{"/filePath", sound}}));
  ASSERT_TRUE(transcript.contains("segments")) << transcript.dump();
  const Json& segments = transcript["segments"];
  ASSERT_EQ(segments.size(), kSentences.size()) << transcript.dump();
  std::string text;
  std::string srt;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i]["text"], "link to note.");
    EXPECT_EQ(segments[i]["index"], i);
    if (i > 0) {
      EXPECT_GT(segments[i]["startTime"].get<double>(), segments[i - 1]["end"].get<double>());
    }
    text += (i ? " " : "") + segments[i]["text"].get<std::string>();
    srt += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, srt_time(segments[i]["startTime"]), srt_time(segments[i]["end"]),
                       segments[i]["text"].get<std::string>());
  }
  const auto heard = events("stt:progress");
  std::vector<std::string> stages;
  for (const auto& e : heard)
    if (stages.empty() || stages.back() != e["stage"]) stages.push_back(e["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"decoding", "loading", "transcribing"}));
  EXPECT_EQ(heard.back()["detail"], "Transcription complete");
  EXPECT_EQ(heard[heard.size() - 2]["segmentDone"], kSentences.size());
  ASSERT_EQ(events("stt:result").size(), 1u);
  EXPECT_EQ(events("stt:result")[0], transcript);

  // The site's own subtitles for the same link.
  Json subtitles = ok("ytdlp_download_subtitles", readme("ytdlp_download_subtitles", {{"/url", page()}}));
  ASSERT_EQ(subtitles["success"], true) << subtitles.dump();
  EXPECT_EQ(subtitles["language"], "en");
  ASSERT_EQ(subtitles["subtitles"].size(), kSentences.size());
  for (std::size_t i = 0; i < kSentences.size(); ++i) EXPECT_EQ(subtitles["subtitles"][i]["text"], kSentences[i]);
  EXPECT_EQ(subtitles["subtitles"][0]["start"], 0.0);
  EXPECT_EQ(events("ytdlp-subtitle-progress").back()["status"], "completed");

  // A summary of the transcript, streamed.
  headless_->clear_events();
  const Json ask = readme("plugin:llm|llm_chat_text_stream",
                          {{"/args/user", "Title: " + info["title"].get<std::string>() + "\nTranscript:\n" + text},
                           {"/args/modelId", gguf_spec()}});
  Json summary = ok("plugin:llm|llm_chat_text_stream", ask);
  // The tiny model says one word for every token it is allowed.
  std::string said;
  for (int i = 0; i < ask["args"].value("maxTokens", 0); ++i) said += " hello";
  EXPECT_EQ(summary.dump(), Json({{"text", said}, {"modelId", gguf_spec()}, {"backendName", "llama.cpp"},
                                  {"requestId", ask["args"]["requestId"]}})
                                .dump());
  const auto chunks = events("llm:chunk");
  ASSERT_GE(chunks.size(), 2u);
  std::string streamed;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["requestId"], ask["args"]["requestId"]);
    EXPECT_EQ(chunks[i]["done"], false);
    streamed += chunks[i]["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, summary["text"]);
  EXPECT_EQ(chunks.back().dump(),
            Json({{"requestId", ask["args"]["requestId"]}, {"delta", ""}, {"done", true}}).dump());

  // The note and the SRT beside it, in a notes folder that must exist
  // already (the command makes only the sub-folder): the README's shell
  // steps make it.
  const Json readme_note = readme("write_local_note");
  const std::string readme_folder = readme_note.value("folderPath", "");
  std::string shell_steps;
  for (const auto& line : fenced_lines(readme_road_section(), "sh")) shell_steps += line + "\n";
  EXPECT_NE(shell_steps.find("mkdir -p"), std::string::npos) << shell_steps;
  EXPECT_NE(shell_steps.find(readme_folder), std::string::npos)
      << "the README's shell steps do not make " << readme_folder << ":\n" << shell_steps;
  const fs::path notes = home_ / "notes";
  EXPECT_EQ(call("write_local_note", readme("write_local_note", {{"/folderPath", notes.string()}}))["error"],
            "folder_path not accessible: No such file or directory (os error 2)");
  fs::create_directories(notes);
  const std::string content = "# " + info["title"].get<std::string>() + "\n\n" + summary["text"].get<std::string>() +
                              "\n\n## Transcript\n\n" + text + "\n";
  Json note = ok("write_local_note", readme("write_local_note", {{"/folderPath", notes.string()},
                                                                 {"/content", content},
                                                                 {"/srtContent", srt}}));
  const fs::path folder = notes / readme_note.value("subfolder", "");
  const std::string name = readme_note.value("filename", "");
  EXPECT_EQ(note.dump(), Json({{"md_path", (folder / (name + ".md")).string()},
                               {"srt_path", (folder / (name + ".srt")).string()},
                               {"status", "written"}})
                             .dump());
  EXPECT_EQ(read_file(folder / (name + ".md")), content);
  EXPECT_EQ(read_file(folder / (name + ".srt")), srt);

  // The same note into a vault, as the README writes it: a new name beside
  // the note already there, then replaced only when changed.
  const Json readme_vault = readme("write_obsidian_note");
  const fs::path vault_folder = notes / readme_vault.value("folder", "");
  const std::string vault_name = readme_vault.value("filename", "");
  fs::create_directories(vault_folder);
  write_file(vault_folder / (vault_name + ".md"), "older");
  Json fresh = ok("write_obsidian_note", readme("write_obsidian_note", {{"/vaultPath", notes.string()}}));
  EXPECT_EQ(readme_vault.value("writeMode", ""), "new");
  EXPECT_EQ(fresh.dump(),
            Json({{"path", (vault_folder / (vault_name + "-2.md")).string()}, {"status", "written"}}).dump());
  EXPECT_EQ(read_file(vault_folder / (vault_name + ".md")), "older");
  Json same = ok("write_obsidian_note", readme("write_obsidian_note", {{"/vaultPath", notes.string()},
                                                                       {"/writeMode", nullptr},
                                                                       {"/content", "older"}}));
  EXPECT_EQ(same.dump(),
            Json({{"path", (vault_folder / (vault_name + ".md")).string()}, {"status", "skipped"}}).dump());

  // Nothing of the road runs on but the model's server and the speech worker.
  EXPECT_TRUE(eventually([] { return leftovers().empty(); })) << fmt::format("{}", fmt::join(leftovers(), ", "));
}

TEST_F(Road, CancelledInTheTranscriptionAndInTheChat) {
  Json audio = ok("ytdlp_download_audio", {{"url", page()}, {"forceRedownload", true}});
  ASSERT_EQ(audio["success"], true) << audio.dump();
  EXPECT_EQ(call("stt_set_model_search_paths", {{"paths", {models_.string()}}}).dump(), R"({"ok":null})");

  // Cancelled once the first sentence is transcribed.
  headless_->clear_events();
  auto stt = cancel_during(
      "stt_transcribe", {{"filePath", audio["file_path"]}, {"language", "en"}, {"model", "sensevoice-small"}},
      [](const shell::RecordedEvent& e) { return e.event == "stt:progress" && e.payload.value("segmentDone", 0) == 1; },
      "stt_cancel", Json::object());
  EXPECT_EQ(stt.cancel_reply.dump(), R"({"ok":null})");
  EXPECT_TRUE(stt.answered_while_held);
  EXPECT_EQ(stt.reply.dump(), R"({"error":"Transcription cancelled"})");
  EXPECT_TRUE(events("stt:result").empty());
  EXPECT_TRUE(eventually([] { return leftovers().empty(); })) << fmt::format("{}", fmt::join(leftovers(), ", "));

  // The subtitles stand in for the transcript; the summary is cancelled
  // after its first words.
  Json subtitles = ok("ytdlp_download_subtitles", {{"url", page()}, {"language", nullptr}});
  ASSERT_EQ(subtitles["success"], true) << subtitles.dump();
  std::string text;
  for (const auto& s : subtitles["subtitles"]) text += s["text"].get<std::string>() + "\n";
  headless_->clear_events();
  auto chat = cancel_during(
      "plugin:llm|llm_chat_text_stream",
      {{"args", {{"requestId", "summary-2"}, {"user", "Summarise:\n" + text}, {"maxTokens", 4000}, {"modelId", gguf_spec()}}}},
      [](const shell::RecordedEvent& e) { return e.event == "llm:chunk"; }, "plugin:llm|llm_cancel",
      {{"args", {{"requestId", "summary-2"}}}});
  EXPECT_EQ(chat.cancel_reply.dump(), R"({"ok":true})");
  EXPECT_TRUE(chat.answered_while_held);
  EXPECT_EQ(chat.reply.dump(), R"({"error":"LLM cancelled"})");
  for (const auto& c : events("llm:chunk")) EXPECT_EQ(c["done"], false) << c.dump();
  EXPECT_EQ(call("plugin:llm|llm_cancel", {{"args", {{"requestId", "summary-2"}}}}).dump(), R"({"ok":false})");
  EXPECT_TRUE(eventually([] { return leftovers().empty(); })) << fmt::format("{}", fmt::join(leftovers(), ", "));

  // The model's server is still there for the next chat.
  Json again = ok("plugin:llm|llm_chat_text",
                  {{"args", {{"user", "Summarise:\n" + text}, {"maxTokens", 2}, {"modelId", gguf_spec()}}}});
  EXPECT_EQ(again.value("text", ""), " hello hello");
}

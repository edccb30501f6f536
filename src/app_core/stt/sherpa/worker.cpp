// velm-sherpa-worker: runs the speech library for the application in a
// process of its own.
//
// The library ends its process on some malformed models and options instead
// of reporting an error. Keeping it out of the application means such a model
// costs one failed job, never the whole program: the parent sees this
// process exit and reports the job as failed.
//
// Protocol (the parent is app_core::stt's engine or the diarisation task):
//   stdin line 1     a JSON object: the job's configuration (see below)
//   stdout           "@velm " + one JSON object per answer; anything else the
//                    library prints is ignored by the parent
//   then requests    "<verb> <count>\n" followed by <count> little-endian
//                    float32 samples; "quit\n" or the end of stdin ends it.
//                    Answers come in the order of the requests; the parent
//                    may send the next request before the answer.
//
// Recognition  {"mode":"recognize","family":"sensevoice"|"whisper"|"qwen3-asr",
//               "tokens","threads","provider","language","files":{...},
//               "stream_options":{"key":"value",...}}
//   answers {"ready":true} or {"error":...}; "decode N" answers {"text":...}
//   (null when the library gives no result).
// Diarisation  {"mode":"diarize","segmentation","embedding","threads",
//               "provider","num_speakers","threshold"}
//   answers {"ready":true,"sample_rate":N}; "diarize N" answers
//   {"turns":[[start,end,speaker],...]}, "embed N" answers {"embedding":[...]}.
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core/stt/sherpa/library.h"

namespace {

using nlohmann::json;

void answer(const json& j) {
  std::string line = "@velm " + j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // Our stdout is the application's pipe: when it fails, nobody reads our
  // answers any more.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) std::_Exit(0);
}

bool read_line(std::string& out) {
  out.clear();
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    if (c == '\n') return true;
    out.push_back(static_cast<char>(c));
  }
  return !out.empty();
}

bool read_samples(std::size_t count, std::vector<float>& out) {
  out.resize(count);
  return count == 0 || std::fread(out.data(), sizeof(float), count, stdin) == count;
}

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int int_of(const json& j, const char* key, int fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

// Splits "<verb> <count>"; false for anything else.
bool parse_request(const std::string& line, std::string& verb, std::size_t& count) {
  auto space = line.find(' ');
  if (space == std::string::npos) return false;
  verb = line.substr(0, space);
  try {
    std::size_t used = 0;
    unsigned long long n = std::stoull(line.substr(space + 1), &used);
    if (used != line.size() - space - 1 || n > (1ull << 31) - 1) return false;
    count = static_cast<std::size_t>(n);
  } catch (...) {
    return false;
  }
  return true;
}

// One request from stdin: a verb and its samples, the end of the input
// ("quit" or none left), or a malformed request.
struct Request {
  enum class Kind { Samples, End, Bad } kind = Kind::End;
  std::string verb;
  std::vector<float> samples;
};

Request read_request() {
  Request r;
  std::string line;
  if (!read_line(line) || line == "quit") return r;
  std::size_t count = 0;
  r.kind = parse_request(line, r.verb, count) && read_samples(count, r.samples) ? Request::Kind::Samples
                                                                                : Request::Kind::Bad;
  return r;
}

// Reads requests on a thread of its own, at most one ahead of the caller.
// It stops after the end or a malformed request, which it hands on last.
class RequestReader {
 public:
  RequestReader() : thread_([this] { run(); }) {}
  // The caller may stop early (a verb it does not take) while the thread
  // waits for more input: the process ends with the caller, not with it.
  ~RequestReader() { thread_.detach(); }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  Request next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_.has_value(); });
    Request r = std::move(*ready_);
    ready_.reset();
    changed_.notify_all();
    return r;
  }

 private:
  void run() {
    for (;;) {
      Request r = read_request();
      const bool last = r.kind != Request::Kind::Samples;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !ready_.has_value(); });
      ready_ = std::move(r);
      changed_.notify_all();
      if (last) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Request> ready_;
  std::thread thread_;
};

int run_recognizer(const json& cfg) {
  // Every text the library reads must outlive the recogniser's creation.
  const json files = cfg.value("files", json::object());
  const std::string family = text_of(cfg, "family");
  const std::string tokens = text_of(cfg, "tokens");
  const std::string provider = text_of(cfg, "provider");
  const std::string language = text_of(cfg, "language");
  const std::string model = text_of(files, "model");
  const std::string encoder = text_of(files, "encoder");
  const std::string decoder = text_of(files, "decoder");
  const std::string frontend = text_of(files, "conv_frontend");
  const std::string tokenizer = text_of(files, "tokenizer");

  sherpa_api::OfflineRecognizerConfig c;
  std::memset(&c, 0, sizeof c);
  c.features = {16000, 80};
  c.decoding_method = "greedy_search";
  c.lm.scale = 1.0f;
  c.hotwords_score = 1.5f;
  c.model.num_threads = int_of(cfg, "threads", 2);
  c.model.debug = 0;
  c.model.provider = provider.c_str();
  c.model.tokens = tokens.c_str();
  c.model.whisper.tail_paddings = -1;
  c.model.canary.use_punctuation = 1;
  c.model.funasr_nano.max_new_tokens = 512;
  c.model.funasr_nano.temperature = 1e-6f;
  c.model.funasr_nano.top_p = 0.8f;
  c.model.funasr_nano.seed = 42;
  c.model.cohere_transcribe.use_punctuation = 1;
  c.model.cohere_transcribe.use_itn = 1;
  if (family == "sensevoice") {
    c.model.sense_voice.model = model.c_str();
    c.model.sense_voice.language = language.c_str();
    c.model.sense_voice.use_itn = 1;
  } else if (family == "whisper") {
    c.model.whisper.encoder = encoder.c_str();
    c.model.whisper.decoder = decoder.c_str();
    c.model.whisper.language = language.c_str();
    c.model.whisper.task = "transcribe";
  } else if (family == "qwen3-asr") {
    c.model.qwen3_asr.conv_frontend = frontend.c_str();
    c.model.qwen3_asr.encoder = encoder.c_str();
    c.model.qwen3_asr.decoder = decoder.c_str();
    c.model.qwen3_asr.tokenizer = tokenizer.c_str();
    c.model.qwen3_asr.max_total_len = 1024;
    c.model.qwen3_asr.max_new_tokens = 512;
    c.model.qwen3_asr.temperature = 0.000001f;
    c.model.qwen3_asr.top_p = 0.8f;
    c.model.qwen3_asr.seed = 42;
  } else {
    answer({{"error", "Unknown engine: " + family}});
    return 2;
  }
  sherpa_api::fill_unset_texts(c);

  sherpa_api::Recognizer recognizer(SherpaOnnxCreateOfflineRecognizer(&c));
  if (!recognizer) {
    answer({{"error", "Failed to create recognizer \u2014 check model files"}});
    return 3;
  }
  answer({{"ready", true}});

  const int sample_rate = int_of(cfg, "sample_rate", 16000);
  std::vector<std::pair<std::string, std::string>> options;
  const json stream_options = cfg.value("stream_options", json::object());
  for (const auto& [k, v] : stream_options.items())
    if (v.is_string()) options.emplace_back(k, v.get<std::string>());

  // The next request is read while this one is decoded: the parent sends
  // it ahead, and copying a region out of the pipe takes about as long as a
  // small model's decode of it.
  RequestReader requests;
  for (;;) {
    Request request = requests.next();
    if (request.kind == Request::Kind::End) return 0;
    if (request.kind == Request::Kind::Bad || request.verb != "decode") {
      answer({{"error", "bad request"}});
      return 4;
    }
    const auto& samples = request.samples;
    sherpa_api::RecognizerStream stream(SherpaOnnxCreateOfflineStream(recognizer.get()));
    if (!stream) {
      answer({{"text", nullptr}});
      continue;
    }
    for (const auto& [k, v] : options) SherpaOnnxOfflineStreamSetOption(stream.get(), k.c_str(), v.c_str());
    SherpaOnnxAcceptWaveformOffline(stream.get(), sample_rate, samples.data(),
                                    static_cast<std::int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer.get(), stream.get());
    auto text = sherpa_api::recognized_text(stream.get());
    answer({{"text", text ? json(*text) : json(nullptr)}});
  }
}

int run_diarizer(const json& cfg) {
  const std::string segmentation = text_of(cfg, "segmentation");
  const std::string embedding = text_of(cfg, "embedding");
  const std::string provider = text_of(cfg, "provider");
  const int threads = int_of(cfg, "threads", 2);

  sherpa_api::SpeakerEmbeddingConfig ec{embedding.c_str(), threads, 0, provider.c_str()};
  sherpa_api::OfflineDiarizationConfig dc;
  std::memset(&dc, 0, sizeof dc);
  dc.segmentation.pyannote.model = segmentation.c_str();
  dc.segmentation.pyannote.window_shift_ratio = 0.1f;
  dc.segmentation.num_threads = threads;
  dc.segmentation.provider = provider.c_str();
  dc.embedding = ec;
  dc.clustering.num_clusters = int_of(cfg, "num_speakers", -1);
  dc.clustering.threshold = cfg.value("threshold", 0.5f);
  dc.min_duration_on = cfg.value("min_duration_on", 0.3f);
  dc.min_duration_off = cfg.value("min_duration_off", 0.5f);
  sherpa_api::Diarizer diarizer(SherpaOnnxCreateOfflineSpeakerDiarization(&dc));
  if (!diarizer) {
    answer({{"error", "说话人分离模型加载失败"}});
    return 3;
  }
  const int rate = SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(diarizer.get());
  answer({{"ready", true}, {"sample_rate", rate}});

  sherpa_api::EmbeddingExtractor extractor;
  std::string line, verb;
  std::vector<float> samples;
  while (read_line(line)) {
    if (line == "quit") return 0;
    std::size_t count = 0;
    if (!parse_request(line, verb, count) || !read_samples(count, samples)) {
      answer({{"error", "bad request"}});
      return 4;
    }
    const auto n = static_cast<int>(count);
    if (verb == "diarize") {
      auto turns = sherpa_api::diarize(diarizer.get(), samples.data(), n);
      if (!turns) {
        answer({{"error", "说话人分离失败"}});
        continue;
      }
      json list = json::array();
      for (const auto& t : *turns) list.push_back({t.start, t.end, t.speaker});
      answer({{"turns", list}});
    } else if (verb == "extractor") {
      // The extractor comes after the diarisation, from the same settings.
      extractor.reset(SherpaOnnxCreateSpeakerEmbeddingExtractor(&ec));
      if (!extractor) {
        answer({{"error", "声纹模型加载失败"}});
        return 3;
      }
      answer({{"ready", true}});
    } else if (verb == "embed" && extractor) {
      answer({{"embedding", sherpa_api::compute_embedding(extractor.get(), rate, samples.data(), n)}});
    } else {
      answer({{"error", "bad request"}});
      return 4;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An application that went away gives EPIPE on stdout (answer ends us then),
  // never SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", SherpaOnnxGetVersionStr());
    return 0;
  }
  if (auto mismatch = sherpa_api::check_library_version(); !mismatch.empty()) {
    answer({{"error", mismatch}});
    return 5;
  }
  std::string line;
  if (!read_line(line)) return 0;
  auto cfg = json::parse(line, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) {
    answer({{"error", "bad configuration"}});
    return 4;
  }
  const std::string mode = cfg.value("mode", "");
  if (mode == "recognize") return run_recognizer(cfg);
  if (mode == "diarize") return run_diarizer(cfg);
  answer({{"error", "unknown mode: " + mode}});
  return 4;
}

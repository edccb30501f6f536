// The typed record layer against plain nlohmann-json on one document: a
// transcript result with 10,000 segments and 5,000 chat messages.
//
// Peers, each doing the same work by hand with the plain library:
//   write: build a nlohmann::json from the structs, then dump() it;
//   read text: parse() into a DOM, then copy every member into the structs;
//   read value: copy every member of a parsed DOM into the structs.
// The ratio of interest is typed / plain for each pair (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "support/ratio.h"

#include "sample_records.h"

namespace {

using sample::ChatMessage;
using sample::Segment;
using sample::TranscriptResult;

const TranscriptResult& document() {
  static const TranscriptResult doc = [] {
    TranscriptResult r;
    r.language = "en";
    r.duration = 12345.678;
    for (int i = 0; i < 10000; ++i) {
      Segment s;
      s.start = i * 1.25;
      s.end = i * 1.25 + 1.1;
      s.text = "segment number " + std::to_string(i) + " says something \"quoted\" and ünïcode";
      if (i % 3 != 0) s.speaker = "SPEAKER_" + std::to_string(i % 4);
      r.segments.push_back(std::move(s));
    }
    for (int i = 0; i < 5000; ++i) {
      ChatMessage m;
      m.role = i % 2 ? "assistant" : "user";
      m.content = "message " + std::to_string(i) + " with a line\nbreak and some more text to carry";
      if (i % 2) m.model = "qwen3.5-4b";
      m.created_at = 1700000000000ull + static_cast<uint64_t>(i);
      r.messages.push_back(std::move(m));
    }
    return r;
  }();
  return doc;
}

const std::string& document_text() {
  static const std::string text = records::to_json(document());
  return text;
}

// ---- the plain-library peer ------------------------------------------------

nlohmann::json plain_build(const TranscriptResult& r) {
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& s : r.segments) {
    nlohmann::json j;
    j["start"] = s.start;
    j["end"] = s.end;
    j["text"] = s.text;
    j["speaker"] = s.speaker ? nlohmann::json(*s.speaker) : nlohmann::json(nullptr);
    segments.push_back(std::move(j));
  }
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : r.messages) {
    nlohmann::json j;
    j["role"] = m.role;
    j["content"] = m.content;
    if (m.model) j["model"] = *m.model;
    j["createdAt"] = m.created_at;
    messages.push_back(std::move(j));
  }
  nlohmann::json out;
  out["language"] = r.language;
  out["duration"] = r.duration;
  out["segments"] = std::move(segments);
  out["messages"] = std::move(messages);
  return out;
}

TranscriptResult plain_extract(const nlohmann::json& j) {
  TranscriptResult r;
  r.language = j.at("language").get<std::string>();
  r.duration = j.at("duration").get<double>();
  for (const auto& e : j.at("segments")) {
    Segment s;
    s.start = e.at("start").get<double>();
    s.end = e.at("end").get<double>();
    s.text = e.at("text").get<std::string>();
    if (auto it = e.find("speaker"); it != e.end() && !it->is_null()) s.speaker = it->get<std::string>();
    r.segments.push_back(std::move(s));
  }
  for (const auto& e : j.at("messages")) {
    ChatMessage m;
    m.role = e.at("role").get<std::string>();
    m.content = e.at("content").get<std::string>();
    if (auto it = e.find("model"); it != e.end() && !it->is_null()) m.model = it->get<std::string>();
    m.created_at = e.at("createdAt").get<uint64_t>();
    r.messages.push_back(std::move(m));
  }
  return r;
}

// ---- write -----------------------------------------------------------------

void BM_Write_Typed(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(records::to_json(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_Write_Typed)->Unit(benchmark::kMillisecond);

void BM_Write_PlainBuildAndDump(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(plain_build(doc).dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_Write_PlainBuildAndDump)->Unit(benchmark::kMillisecond);

void BM_Write_PlainDumpOnly(benchmark::State& state) {
  const auto dom = plain_build(document());
  for (auto _ : state) benchmark::DoNotOptimize(dom.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_Write_PlainDumpOnly)->Unit(benchmark::kMillisecond);

// ---- read from text --------------------------------------------------------

void BM_ReadText_Typed(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) {
    auto r = records::from_json_text<TranscriptResult>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_Typed)->Unit(benchmark::kMillisecond);

void BM_ReadText_PlainParseAndExtract(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(plain_extract(nlohmann::json::parse(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_PlainParseAndExtract)->Unit(benchmark::kMillisecond);

void BM_ReadText_PlainParseOnly(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_PlainParseOnly)->Unit(benchmark::kMillisecond);

// ---- read from a parsed value (how command arguments are read) ------------------

void BM_ReadValue_Typed(benchmark::State& state) {
  const auto dom = nlohmann::json::parse(document_text());
  for (auto _ : state) {
    auto r = records::from_json<TranscriptResult>(dom);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadValue_Typed)->Unit(benchmark::kMillisecond);

void BM_ReadValue_PlainExtract(benchmark::State& state) {
  const auto dom = nlohmann::json::parse(document_text());
  for (auto _ : state) benchmark::DoNotOptimize(plain_extract(dom));
}
BENCHMARK(BM_ReadValue_PlainExtract)->Unit(benchmark::kMillisecond);

}  // namespace

// After the table, each typed reader or writer runs in turns with its plain
// peer; the last line is the ratio of reading text (the whole document, its
// most common use: files, bridge lines and response bodies).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& doc = document();
  const auto& text = document_text();
  const auto dom = nlohmann::json::parse(text);
  std::size_t sink = 0;
  const auto write = bench_support::interleave(
      20, [&] { sink += records::to_json(doc).size(); }, [&] { sink += plain_build(doc).dump().size(); });
  const auto value = bench_support::interleave(
      20, [&] { sink += records::from_json<TranscriptResult>(dom)->segments.size(); },
      [&] { sink += plain_extract(dom).segments.size(); });
  const auto read = bench_support::interleave(
      20, [&] { sink += records::from_json_text<TranscriptResult>(text)->segments.size(); },
      [&] { sink += plain_extract(nlohmann::json::parse(text)).segments.size(); });
  std::printf("\ninterleaved, time typed / plain (lower is better; goal: at most 1.5): write %.3f, read value %.3f (%zu)\n",
              write.ratio(), value.ratio(), sink % 10);
  bench_support::print_ratio("records from_json_text", "nlohmann parse + extract", read.ratio());
  return 0;
}

// The typed record layer against plain JSON libraries on one document: a
// transcript result with 10,000 segments and 5,000 chat messages.
//
// Peers, each doing the same work by hand with a plain library:
//   write: build a nlohmann::json from the structs, then dump() it; and
//          RapidJSON's streaming writer fed from the structs;
//   read text: parse the text, then copy every member into the structs, with
//              nlohmann's DOM, RapidJSON's DOM (full-precision numbers) and
//              simdjson's on-demand reader (the fastest readers a C++ user
//              picks; both in Debian);
//   read value: copy every member of a parsed DOM into the structs.
// The ratio of interest is typed / plain for each pair (goal: at most 1.5).
// The closing line is reading text, against the strongest of the three
// readers. Every side's result is checked once against the document.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <string_view>

#include "support/ratio.h"

#include "sample_records.h"

namespace {

using sample::ChatMessage;
using sample::Segment;
using sample::TranscriptResult;

// The lambda runs once, on the first call, and later calls return the same object by reference.
// The content depends only on the loop counters, so each run of the program measures and checks
// the same data.
const TranscriptResult& document() {
  static const TranscriptResult doc = [] {
    TranscriptResult r;
    r.language = "en";
    r.duration = 12345.678;
    for (int i = 0; i < 10000; ++i) {
      Segment s;
      s.start = i * 1.25;
      // Multiples of 1.25 are exact in binary, but adding 1.1 generally is not: segment 3 runs
      // from 3.75 to about 4.85. Such ends need a full set of digits in the text and an exact
      // number parser to come back equal in same_document.
      s.end = i * 1.25 + 1.1;
      // The quotes make the writers escape and the readers unescape, and the non-ASCII letters
      // bring multi-byte UTF-8 into the strings.
      s.text = "segment number " + std::to_string(i) + " says something \"quoted\" and ünïcode";
      // Segments 0, 3, 6 and so on keep an empty speaker, so both branches of the optional member
      // are exercised. The others cycle through four names: segment 5 gets SPEAKER_1.
      if (i % 3 != 0) s.speaker = "SPEAKER_" + std::to_string(i % 4);
      r.segments.push_back(std::move(s));
    }
    for (int i = 0; i < 5000; ++i) {
      ChatMessage m;
      m.role = i % 2 ? "assistant" : "user";
      m.content = "message " + std::to_string(i) + " with a line\nbreak and some more text to carry";
      // Only the odd messages, those of the assistant, carry a model; for the even ones the
      // optional stays empty.
      if (i % 2) m.model = "qwen3.5-4b";
      // These values do not fit in 32 bits, so each reader has to take the member as a 64-bit
      // integer.
      m.created_at = 1700000000000ull + static_cast<uint64_t>(i);
      r.messages.push_back(std::move(m));
    }
    return r;
  }();
  return doc;
}

// With simdjson's padding behind it, so its reader need not copy the text.
const std::string& document_text() {
  static const std::string text = [] {
    std::string t = records::to_json(document());
    // This raises the capacity and leaves the size alone, so the other readers see the same text.
    // simdjson_parse_extract passes the capacity on as proof of the padding. A plain copy of this
    // string need not keep that spare room, which is why callers should hold the returned
    // reference.
    t.reserve(t.size() + simdjson::SIMDJSON_PADDING);
    return t;
  }();
  return text;
}

// ---- the plain-library peer ------------------------------------------------

nlohmann::json plain_build(const TranscriptResult& r) {
  // A default-constructed nlohmann::json is null, so starting from array() makes an empty list
  // come out as [] and not as null.
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& s : r.segments) {
    nlohmann::json j;
    j["start"] = s.start;
    j["end"] = s.end;
    j["text"] = s.text;
    // A missing speaker is written as an explicit null, whereas a missing model further down is
    // left out altogether. The difference matters: main compares this document with the typed
    // layer's output, and a null member does not equal an absent one.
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
  // Moving hands the finished arrays over; a copy here would duplicate thousands of nodes inside
  // the timed work.
  out["segments"] = std::move(segments);
  out["messages"] = std::move(messages);
  return out;
}

// Here at() throws on a missing key and get() on a wrong type, so a misshapen document leaves as
// an exception, not as an empty result like that of the two readers below. Only speaker and model
// may be absent or null.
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

// ---- the RapidJSON and simdjson peers --------------------------------------

std::string rapid_string(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Callers ask this before using operator[], because RapidJSON's operator[] expects the member to
// exist. The two cases are folded into one since both leave the struct's optional empty.
bool rapid_absent_or_null(const rapidjson::Value& object, const char* key) {
  auto it = object.FindMember(key);
  return it == object.MemberEnd() || it->value.IsNull();
}

// Gives nothing on a parse error or when the root is not an object. Beyond that check the code
// relies on the document having the expected members and types, as the text from document_text()
// does.
std::optional<TranscriptResult> rapidjson_parse_extract(const std::string& text) {
  rapidjson::Document d;
  // RapidJSON's default number parsing trades the last bits of a double for speed. Without the
  // full-precision flag a value such as 4.85 could come back slightly off and fail the exact
  // comparison in same_document.
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) return std::nullopt;
  TranscriptResult r;
  // The strings must be copied out, because the DOM that owns them is freed when this function
  // returns.
  r.language = rapid_string(d["language"]);
  r.duration = d["duration"].GetDouble();
  for (const auto& e : d["segments"].GetArray()) {
    Segment s;
    s.start = e["start"].GetDouble();
    s.end = e["end"].GetDouble();
    s.text = rapid_string(e["text"]);
    if (!rapid_absent_or_null(e, "speaker")) s.speaker = rapid_string(e["speaker"]);
    r.segments.push_back(std::move(s));
  }
  for (const auto& e : d["messages"].GetArray()) {
    ChatMessage m;
    m.role = rapid_string(e["role"]);
    m.content = rapid_string(e["content"]);
    if (!rapid_absent_or_null(e, "model")) m.model = rapid_string(e["model"]);
    m.created_at = e["createdAt"].GetUint64();
    r.messages.push_back(std::move(m));
  }
  return r;
}

// Writes straight into the buffer without building a DOM. The writer needs a value after each key
// and a matching end for each start, and the optional members have to follow plain_build: null for
// a missing speaker, no key at all for a missing model.
std::string rapidjson_write(const TranscriptResult& r) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // Passing the length spares the writer a search for the terminator and keeps any NUL inside a
  // string.
  auto text = [&w](const std::string& t) { w.String(t.data(), static_cast<rapidjson::SizeType>(t.size())); };
  w.StartObject();
  w.Key("language");
  text(r.language);
  w.Key("duration");
  w.Double(r.duration);
  w.Key("segments");
  w.StartArray();
  for (const auto& s : r.segments) {
    w.StartObject();
    w.Key("start");
    w.Double(s.start);
    w.Key("end");
    w.Double(s.end);
    w.Key("text");
    text(s.text);
    w.Key("speaker");
    if (s.speaker) text(*s.speaker);
    else w.Null();
    w.EndObject();
  }
  w.EndArray();
  w.Key("messages");
  w.StartArray();
  for (const auto& m : r.messages) {
    w.StartObject();
    w.Key("role");
    text(m.role);
    w.Key("content");
    text(m.content);
    if (m.model) {
      w.Key("model");
      text(*m.model);
    }
    w.Key("createdAt");
    w.Uint64(m.created_at);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

// simdjson's own optional field: absent or null gives nothing.
template <typename Object>
std::optional<std::string> simd_optional_string(Object& object, const char* key) {
  // The unordered lookup does not depend on where the key stands in the object. A miss is ordinary
  // here: every even message has no model, and createdAt is still looked up afterwards.
  auto field = object.find_field_unordered(key);
  if (field.error()) return std::nullopt;
  bool null = false;
  // get() returns an error code and stores the answer in null; the || guarantees that the store is
  // done before null is read.
  if (field.is_null().get(null) || null) return std::nullopt;
  std::string_view v;
  // A value of another type also ends as nothing here, without an error of its own; it would show
  // up as a difference in same_document.
  if (field.get_string().get(v)) return std::nullopt;
  // The view points into memory of the parser, which the next document reuses, so the text is
  // copied into a string of its own.
  return std::string(v);
}

std::optional<TranscriptResult> simdjson_parse_extract(const std::string& text) {
  // Being static, the parser keeps its buffers from one call to the next, so repeated reads do not
  // pay for allocating them again. It also means that one document at a time can be read through
  // this function.
  static simdjson::ondemand::parser parser;
  try {
    // The third argument tells simdjson how much memory lies behind the text. It must be at least
    // the size plus SIMDJSON_PADDING, otherwise iterate reports an error, which the catch below
    // turns into an empty result. Callers therefore pass the string from document_text().
    auto doc = parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity()));
    simdjson::ondemand::object root = doc.get_object();
    TranscriptResult r;
    r.language = std::string(std::string_view(root["language"]));
    // The conversions in this block throw simdjson_error on a missing member or a wrong type, so
    // no step needs its own check.
    r.duration = double(root["duration"]);
    for (simdjson::ondemand::object e : root["segments"]) {
      Segment s;
      s.start = double(e["start"]);
      s.end = double(e["end"]);
      s.text = std::string(std::string_view(e["text"]));
      s.speaker = simd_optional_string(e, "speaker");
      r.segments.push_back(std::move(s));
    }
    for (simdjson::ondemand::object e : root["messages"]) {
      ChatMessage m;
      m.role = std::string(std::string_view(e["role"]));
      m.content = std::string(std::string_view(e["content"]));
      m.model = simd_optional_string(e, "model");
      m.created_at = uint64_t(e["createdAt"]);
      r.messages.push_back(std::move(m));
    }
    return r;
  } catch (const simdjson::simdjson_error&) {
    return std::nullopt;
  }
}

// Whether a reader gave back the document, member for member.
bool same_document(const TranscriptResult& a, const TranscriptResult& b) {
  auto same_segment = [](const Segment& x, const Segment& y) {
    // The doubles are compared with ==, with no tolerance: a reader that is off by the last bit
    // counts as wrong.
    return x.start == y.start && x.end == y.end && x.text == y.text && x.speaker == y.speaker;
  };
  auto same_message = [](const ChatMessage& x, const ChatMessage& y) {
    return x.role == y.role && x.content == y.content && x.model == y.model && x.created_at == y.created_at;
  };
  // The four-iterator form of std::equal compares the lengths too, so a list cut short is a
  // difference and not a matching prefix.
  return a.language == b.language && a.duration == b.duration &&
         std::equal(a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(), same_segment) &&
         std::equal(a.messages.begin(), a.messages.end(), b.messages.begin(), b.messages.end(), same_message);
}

// ---- write -----------------------------------------------------------------

void BM_Write_Typed(benchmark::State& state) {
  const auto& doc = document();
  // The document is built before the loop and its text is first needed after it, so neither is
  // part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(records::to_json(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_Write_Typed)->Unit(benchmark::kMillisecond);

void BM_Write_PlainBuildAndDump(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(plain_build(doc).dump());
  // The byte count comes from the typed layer's text for every writer, so the rates share one
  // scale even if a writer's own output has another length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_Write_PlainBuildAndDump)->Unit(benchmark::kMillisecond);

void BM_Write_PlainDumpOnly(benchmark::State& state) {
  // The DOM is built once, outside the loop. The gap between this figure and the one for build and
  // dump is roughly the cost of building the DOM.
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
    // A failed read marks the benchmark as failed and ends its loop, so no time is reported for a
    // reader that did not read.
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_Typed)->Unit(benchmark::kMillisecond);

void BM_ReadText_PlainParseAndExtract(benchmark::State& state) {
  const auto& text = document_text();
  // The temporary DOM is destroyed within the iteration, so freeing it is measured along with
  // parsing and copying.
  for (auto _ : state) benchmark::DoNotOptimize(plain_extract(nlohmann::json::parse(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_PlainParseAndExtract)->Unit(benchmark::kMillisecond);

void BM_ReadText_PlainParseOnly(benchmark::State& state) {
  const auto& text = document_text();
  // Without the copy into structs this is less work than the typed read does; it shows how much of
  // the full peer's time is parsing.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_PlainParseOnly)->Unit(benchmark::kMillisecond);

void BM_ReadText_RapidJsonParseAndExtract(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(rapidjson_parse_extract(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_RapidJsonParseAndExtract)->Unit(benchmark::kMillisecond);

void BM_ReadText_SimdjsonOnDemandExtract(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(simdjson_parse_extract(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadText_SimdjsonOnDemandExtract)->Unit(benchmark::kMillisecond);

// ---- read from a parsed value (how command arguments are read) ------------------

void BM_ReadValue_Typed(benchmark::State& state) {
  // Parsing happens before the loop, so only the copy from DOM to structs is measured. No byte
  // rate is set because no text is read.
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
  // Initialize has removed the flags it knows from argv; anything left over stops the program
  // before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& doc = document();
  const auto& text = document_text();
  const auto dom = nlohmann::json::parse(text);
  // Every reader and writer once, its result checked against the document.
  {
    auto typed = records::from_json_text<TranscriptResult>(text);
    // The && tests for a result before same_document dereferences it. The timed lambdas further
    // down dereference theirs without a test, on the same text and DOM that are checked here.
    bench_support::check_result(typed && same_document(*typed, doc), "records from_json_text misread the document");
    auto value = records::from_json<TranscriptResult>(dom);
    bench_support::check_result(value && same_document(*value, doc), "records from_json misread the document");
    bench_support::check_result(same_document(plain_extract(nlohmann::json::parse(text)), doc),
                                "the nlohmann peer misread the document");
    auto rapid = rapidjson_parse_extract(text);
    bench_support::check_result(rapid && same_document(*rapid, doc), "the RapidJSON peer misread the document");
    auto simd = simdjson_parse_extract(text);
    bench_support::check_result(simd && same_document(*simd, doc), "the simdjson peer misread the document");
    // The outputs are parsed again and compared as values, so key order and the spelling of a
    // number do not matter: 0 and 0.0 compare equal. A null member against an absent one still
    // counts as a difference.
    const auto written = nlohmann::json::parse(records::to_json(doc));
    bench_support::check_result(written == nlohmann::json::parse(plain_build(doc).dump()),
                                "records and nlohmann wrote different documents");
    bench_support::check_result(written == nlohmann::json::parse(rapidjson_write(doc)),
                                "records and RapidJSON wrote different documents");
  }
  // Each timed lambda adds a size from its result, and the sum is printed at the end, so the
  // compiler cannot drop the work as unused.
  std::size_t sink = 0;
  // The typed layer goes first as the subject and the plain library second as the peer, so a ratio
  // below 1 means the typed layer took less time.
  const auto write = bench_support::interleave(
      20, [&] { sink += records::to_json(doc).size(); }, [&] { sink += plain_build(doc).dump().size(); });
  const auto write_rapid = bench_support::interleave(
      20, [&] { sink += records::to_json(doc).size(); }, [&] { sink += rapidjson_write(doc).size(); });
  const auto value = bench_support::interleave(
      20, [&] { sink += records::from_json<TranscriptResult>(dom)->segments.size(); },
      [&] { sink += plain_extract(dom).segments.size(); });
  // The same typed read is timed anew against each of the three peers, so every ratio rests on
  // typed runs made close in time to that peer's own.
  const auto typed_read = [&] { sink += records::from_json_text<TranscriptResult>(text)->segments.size(); };
  const auto read_nlohmann = bench_support::interleave(
      20, typed_read, [&] { sink += plain_extract(nlohmann::json::parse(text)).segments.size(); });
  const auto read_rapid =
      bench_support::interleave(20, typed_read, [&] { sink += rapidjson_parse_extract(text)->segments.size(); });
  const auto read_simd =
      bench_support::interleave(20, typed_read, [&] { sink += simdjson_parse_extract(text)->segments.size(); });
  std::printf("\ninterleaved, time typed / plain (lower is better; goal: at most 1.5): write %.3f, read value %.3f (%zu)\n",
              write.ratio(), value.ratio(), sink % 10);
  bench_support::print_ratio("records to_json", "RapidJSON writer", write_rapid.ratio());
  const std::string subject = "records from_json_text";
  bench_support::print_ratio(subject, "nlohmann parse + extract", read_nlohmann.ratio());
  bench_support::print_ratio(subject, "RapidJSON parse + extract", read_rapid.ratio());
  bench_support::print_ratio(subject, "simdjson on-demand extract", read_simd.ratio());
  // Each ratio is typed time over peer time, so the largest belongs to the peer that is hardest to
  // beat: of 0.4, 1.1 and 1.3 it picks 1.3. Pairs compare by their first member, the ratio, and
  // keep the name attached to it.
  const std::pair<double, const char*> strongest =
      std::max({std::pair{read_nlohmann.ratio(), "nlohmann parse + extract"},
                std::pair{read_rapid.ratio(), "RapidJSON parse + extract"},
                std::pair{read_simd.ratio(), "simdjson on-demand extract"}});
  bench_support::print_closing_ratio(subject, std::string(strongest.second) + " (the strongest reader)",
                                     strongest.first, bench_support::time_at_most(1.5));
  return 0;
}

// Speech recognition and local batch records: JSON forms, the KnownSpeaker
// and segment readers, and the sample range of a diarisation segment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_core/local_batch/records.h"
#include "app_core/stt/records.h"
#include "roundtrip.h"

namespace {

using namespace app_core;
using records_test::read_arg;
using records_test::round_trip;
using records_test::RoundTripCase;

// Pins the JSON forms of the speech and batch records from three sides: text that is read and
// written back, values built in code and then written, and bad input whose error text is compared.
// The JSON tables go through the helpers of roundtrip.h, which build a new value or reader for
// each row, so no row depends on an earlier one. Two tests leave JSON aside and call plain
// functions, one for the download detail text and one for the sample range of a segment. Key
// order, the form of numbers and the wording of errors are all part of what is compared.
TEST(SpeechRecords, RoundTripFromFixtureJson) {
  // Input and output differ where the reader is more lenient than the writer. The first row gives
  // its keys out of order and gets them back in the record's own order, and a progress of 1
  // returns as 1.0. Absent values have two forms: a missing `detail` is written as null, while
  // missing segment counts and a null model `path` lose their key altogether. The size
  // 18446744073709551615 is the largest unsigned 64-bit number, which a signed or floating-point
  // step on the way would not preserve.
  const RoundTripCase cases[] = {
      {"progress with segment counts", round_trip<stt::SttProgressPayload>(),
       R"({"segmentTotal": 4, "stage": "transcribing", "progress": 0.5, "segmentDone": 2, "detail": null})",
       R"({"stage":"transcribing","progress":0.5,"detail":null,"segmentDone":2,"segmentTotal":4})"},
      {"progress without counts leaves both keys out", round_trip<stt::SttProgressPayload>(),
       R"({"stage":"decoding","progress":1,"detail":"Audio decoded"})",
       R"({"stage":"decoding","progress":1.0,"detail":"Audio decoded"})"},
      {"transcript", round_trip<stt::SttResult>(),
       R"({"segments":[{"startTime":0,"end":1.25,"text":"你好 \"x\"","index":0}],"timing":{"processMs":1834}})",
       R"({"segments":[{"startTime":0.0,"end":1.25,"text":"你好 \"x\"","index":0}],"timing":{"processMs":1834}})"},
      {"empty transcript", round_trip<stt::SttResult>(), R"({"segments":[],"timing":{"processMs":0}})",
       R"({"segments":[],"timing":{"processMs":0}})"},
      {"model found", round_trip<stt::SttModelInfo>(),
       R"({"id":"sense-voice","label":"SenseVoice","size":"~228 MB","downloaded":true,"engine":"sensevoice","downloadBytes":239000000,"path":"/m/sv"})",
       R"({"id":"sense-voice","label":"SenseVoice","size":"~228 MB","downloaded":true,"engine":"sensevoice","downloadBytes":239000000,"path":"/m/sv"})"},
      {"model not found has no path key", round_trip<stt::SttModelInfo>(),
       R"({"id":"w","label":"Whisper","size":"~1 GB","downloaded":false,"engine":"whisper","downloadBytes":1,"path":null})",
       R"({"id":"w","label":"Whisper","size":"~1 GB","downloaded":false,"engine":"whisper","downloadBytes":1})"},
      {"media file without times", round_trip<local_batch::LocalMediaFile>(),
       R"({"path":"/v/a.mp4","name":"a.mp4","relativeDir":"","sizeBytes":10})",
       R"({"path":"/v/a.mp4","name":"a.mp4","relativeDir":"","sizeBytes":10,"mtimeMs":null,"birthtimeMs":null})"},
      {"media file in a sub-folder", round_trip<local_batch::LocalMediaFile>(),
       R"({"path":"/v/x/y/b.mp3","name":"b.mp3","relativeDir":"x/y","sizeBytes":18446744073709551615,"mtimeMs":1700000000123,"birthtimeMs":0})",
       R"({"path":"/v/x/y/b.mp3","name":"b.mp3","relativeDir":"x/y","sizeBytes":18446744073709551615,"mtimeMs":1700000000123,"birthtimeMs":0})"},
      {"source recorded before 1970", round_trip<local_batch::SourceMeta>(),
       R"({"sha256":"e3b0","mtimeMs":null,"recordedAtMs":-86400000})",
       R"({"sha256":"e3b0","mtimeMs":null,"recordedAtMs":-86400000})"},
      {"diarisation download", round_trip<local_batch::DiarizationDownloadProgress>(),
       R"({"modelId":"pyannote","downloaded":5,"total":10})",
       R"({"modelId":"pyannote","downloaded":5,"total":10})"},
      {"diarisation model row", round_trip<local_batch::DiarizationModelInfo>(),
       R"({"id":"e","label":"E","kind":"embedding","bytes":7,"languages":["*"],"downloaded":false,"isDefault":true})",
       R"({"id":"e","label":"E","kind":"embedding","bytes":7,"languages":["*"],"downloaded":false,"isDefault":true})"},
      {"diarisation result with 32-bit floats", round_trip<local_batch::DiarizationResult>(),
       R"({"turns":[{"start":1.5,"end":2.25,"speaker":0},{"start":0.1,"end":3,"speaker":-1}],
           "speakers":[{"speaker":0,"seconds":0.1,"embedding":[0.1,1,-2.5]}],
           "segmentationModel":"s","embeddingModel":"e","assignments":[0,null,1]})",
       R"({"turns":[{"start":1.5,"end":2.25,"speaker":0},{"start":0.1,"end":3.0,"speaker":-1}],"speakers":[{"speaker":0,"seconds":0.1,"embedding":[0.1,1.0,-2.5]}],"segmentationModel":"s","embeddingModel":"e","assignments":[0,null,1]})"},
      {"known speaker, object with extra key", round_trip<local_batch::KnownSpeaker>(),
       R"({"id":{"ignored":true},"name":"Ann","embedding":[1,0.5,-3]})",
       R"({"name":"Ann","embedding":[1.0,0.5,-3.0]})"},
      {"known speaker, array form", round_trip<local_batch::KnownSpeaker>(),
       R"(["Ann",[1,0.5,-3]])", R"({"name":"Ann","embedding":[1.0,0.5,-3.0]})"},
      {"known speaker, empty embedding", round_trip<local_batch::KnownSpeaker>(),
       R"({"name":"","embedding":[]})", R"({"name":"","embedding":[]})"},
  };
  // A row that fails to read ends the helper at its ASSERT, so the rows after it do not run. A row
  // that reads but writes other text only records a failure, and the loop goes on.
  records_test::expect_round_trips(cases);
}

// The values are built in code because JSON has no spelling for NaN or infinity, so a round trip
// could not reach these cases.
TEST(SpeechRecords, WrittenValuesKeepTheirExactForm) {
  // Non-finite floats become null; a 32-bit 0.1 is written 0.1.
  stt::SttProgressPayload p{"transcribing", std::nan(""), std::nullopt, 0, 0};
  // A count of 0 is a present value and is written, unlike the missing counts in the round trip
  // table.
  EXPECT_EQ(records::to_json(p),
            R"({"stage":"transcribing","progress":null,"detail":null,"segmentDone":0,"segmentTotal":0})");

  local_batch::DiarizationResult r;
  // The float 0.1f widened to a double would print as 0.10000000149011612. Expecting 0.1 requires
  // the writer to use the shortest text for a 32-bit value.
  r.turns.push_back({0.1f, std::numeric_limits<float>::infinity(), 3});
  r.speakers.push_back({3, 0.1f, {}});
  r.segmentation_model = "seg";
  r.embedding_model = "emb";
  // `assignments` was not set and the speaker's embedding is empty, yet both keys appear with []
  // rather than null or nothing.
  EXPECT_EQ(records::to_json(r),
            R"({"turns":[{"start":0.1,"end":null,"speaker":3}],"speakers":[{"speaker":3,"seconds":0.1,"embedding":[]}],"segmentationModel":"seg","embeddingModel":"emb","assignments":[]})");

  // The match result: one optional position per query embedding.
  local_batch::SpeakerMatches matches{1, std::nullopt, 0};
  // A query without a match keeps its place as null, so the 0 stays third and still belongs to the
  // third query. Dropping the empty entry would shift every later one.
  EXPECT_EQ(records::to_json(matches), "[1,null,0]");
}

TEST(SpeechRecords, DownloadDetailText) {
  // An MB in the text is 1048576 bytes: 239075328 / 1048576 is exactly 228, where division by
  // 1000000 would show 239.
  constexpr std::uint64_t kMiB = 1048576;
  struct Case {
    // Here `expected` is the full download size in bytes, an input to the function; the text to
    // compare with is in `text`.
    std::uint64_t received, expected;
    const char* text;
  } cases[] = {
      {0, 228 * kMiB, "Downloading SenseVoice ... 0 MB / 228 MB"},
      {kMiB * 3 / 2 + 1, 228 * kMiB, "Downloading SenseVoice ... 2 MB / 228 MB"},
      {kMiB * 2 / 5, 1000, "Downloading SenseVoice ... 0 MB / 0 MB"},
      {239075328, 239075328, "Downloading SenseVoice ... 228 MB / 228 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stt::stt_download_detail("SenseVoice", c.received, c.expected), c.text);
}

// Each row is a whole arguments object. One bad element rejects the entire list, as in the row
// whose first speaker is complete and whose second lacks a name, and the message does not say
// which element failed. Arrays report their length differently by direction: one that is too short
// names the struct and its 2 elements, one that is too long gives its full length, 3, and asks for
// fewer.
TEST(SpeechRecords, KnownSpeakerArgumentErrors) {
  struct Case {
    const char* args;
    const char* expected;
  } cases[] = {
      {R"({"known":[["Ann"]]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: invalid length 1, "
       "expected struct KnownSpeaker with 2 elements"},
      {R"({"known":[["Ann",[1],3]]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: invalid length 3, "
       "expected fewer elements in array"},
      {R"({"known":[{"name":"Ann","embedding":[1]},{"embedding":[2]}]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: missing field `name`"},
      {R"({"known":[{"name":"Ann"}]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: missing field `embedding`"},
      {R"({"known":[{"name":"Ann","embedding":null}]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: invalid type: null, "
       "expected a sequence"},
      {R"({"known":[{"name":7,"embedding":[]}]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: invalid type: integer "
       "`7`, expected a string"},
      {R"({"known":[{"name":"Ann","embedding":[1,"2"]}]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: invalid type: string "
       "\"2\", expected f32"},
      {R"({"known":{"name":"Ann","embedding":[]}})",
       "error: invalid args `known` for command `local_batch_match_speakers`: invalid type: map, "
       "expected a sequence"},
      {R"({"known":["Ann"]})",
       "error: invalid args `known` for command `local_batch_match_speakers`: invalid type: string "
       "\"Ann\", expected struct KnownSpeaker"},
      {R"({})",
       "error: invalid args `known` for command `local_batch_match_speakers`: command "
       "local_batch_match_speakers missing required key known"},
  };
  for (const auto& c : cases) {
    // The long common prefix makes the messages look alike, so the trace names the input that
    // failed.
    SCOPED_TRACE(c.args);
    // No command runs here: the command name only goes into the reader, which repeats it in its
    // messages. If a bad row were accepted, the failure would show the speakers' compact JSON in
    // place of a text starting with "error: ".
    EXPECT_EQ(read_arg<std::vector<local_batch::KnownSpeaker>>("local_batch_match_speakers",
                                                               "known", c.args),
              c.expected);
  }
}

// Reads the record directly from text, so the messages carry a position instead of the command
// prefix. The same three-element array that gives "invalid length 3" as an argument gives
// "trailing characters" here, because the reader meets the extra element while still going through
// the text.
TEST(SpeechRecords, KnownSpeakerTextErrors) {
  // Parsed call arguments hold each key once; JSON text can repeat one.
  struct Case {
    const char* text;
    const char* expected_start;
  } cases[] = {
      {R"({"name":"A","name":"A","embedding":[]})", "duplicate field `name`"},
      {R"(["A",[1],2])", "trailing characters"},
      {R"(["A"])", "invalid length 1, expected struct KnownSpeaker with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Text that reads by mistake yields "<read>", which matches no expected start and so fails the
    // row.
    const std::string error = records_test::text_error<local_batch::KnownSpeaker>(c.text);
    EXPECT_THAT(error, testing::StartsWith(c.expected_start));
    EXPECT_THAT(error, testing::HasSubstr(" at line 1 column "));
  }
}

// Unlike `known`, this argument may be left out: a missing key and an explicit null both read as
// an empty optional, written back as null. A segment is a plain pair of numbers, so an object is
// refused even when it has `start` and `end` keys.
TEST(SpeechRecords, DiarizeSegmentsArgument) {
  using Segments = std::optional<std::vector<local_batch::DiarizeSegment>>;
  struct Case {
    const char* args;
    const char* expected;
  } cases[] = {
      {R"({})", "null"},
      {R"({"segments":null})", "null"},
      {R"({"segments":[[0,1.5],[2,0.1]]})", "[[0.0,1.5],[2.0,0.1]]"},
      {R"({"segments":[[0]]})",
       "error: invalid args `segments` for command `local_batch_diarize`: invalid length 1, "
       "expected a tuple of size 2"},
      {R"({"segments":[{"start":0,"end":1}]})",
       "error: invalid args `segments` for command `local_batch_diarize`: invalid type: map, "
       "expected a tuple of size 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(read_arg<Segments>("local_batch_diarize", "segments", c.args), c.expected);
  }
}

// Times in seconds become sample positions by multiplying with the rate, and both ends are held
// within 0 and the number of samples. In the first row 1.0 * 16000 = 16000 and 2.5 * 16000 =
// 40000, which leaves 24000 samples. In the row from 10 to 12 seconds both ends pass 48000 and are
// capped there, giving an empty range at the end of the audio.
TEST(SpeechRecords, SegmentSampleRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float start, end;
    std::int32_t rate;
    std::size_t samples;
    // `count` is not simply last - first. With the end before the start, first is 32000 and last
    // 16000, and an unsigned subtraction would wrap to a huge number where 0 is required.
    std::size_t first, last, count;
  } cases[] = {
      {1.0f, 2.5f, 16000, 48000, 16000, 40000, 24000},
      {-3.0f, 0.5f, 16000, 48000, 0, 8000, 8000},      // negative start clamps to 0
      {2.0f, 1.0f, 16000, 48000, 32000, 16000, 0},     // end before start: nothing fed
      {10.0f, 12.0f, 16000, 48000, 48000, 48000, 0},   // starts beyond the audio
      {0.0f, inf, 16000, 48000, 0, 48000, 48000},      // saturates, then capped
      {nan, 1.0f, 16000, 48000, 0, 16000, 16000},      // NaN counts as 0
      {0.5f, 1.0f, 0, 48000, 0, 0, 0},                 // no sample rate
      {0.25f, 0.75f, 8000, 0, 0, 0, 0},                // no samples
  };
  for (const auto& c : cases) {
    // The rows have no name, so the trace identifies one by its times and rate.
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " @" << c.rate);
    const auto r = local_batch::segment_sample_range(c.start, c.end, c.rate, c.samples);
    // Both ends are checked besides the count, since a range of the right length could still lie
    // at the wrong place.
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
    EXPECT_EQ(r.count(), c.count);
  }
}

}  // namespace

// Diarisation models (catalogue, defaults, store, verification, install,
// download) and the rules of a run that need no model.
#include <gtest/gtest.h>

#include <cmath>

#include "../stt/archive_util.h"
#include "app_core/local_batch/diarize.h"
#include "app_core/local_batch/scan.h"
#include "support/temp_dir.h"

using namespace app_core::local_batch;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {
// find_diarization_model returns null for an unknown id and the result is dereferenced unchecked,
// so pass only ids that are in the catalogue.
const DiarizationModelSpec& row(const char* id) { return *find_diarization_model(id); }
}  // namespace

// The default depends on the language part alone: case is ignored and a region after "-" or "_" is
// dropped, so "ZH_tw" behaves as "zh". Of the languages tried only English gets titanet-small-en;
// "ja", "yue", "*" and the empty string get the campplus model. Segmentation does not vary with
// language.
TEST(Diarization, DefaultsByLanguage) {
  struct Case {
    std::string language;
    const char* embedding;
  };
  const Case cases[] = {{"zh", "campplus-zh-en-advanced"}, {"zh-CN", "campplus-zh-en-advanced"},
                        {"ZH_tw", "campplus-zh-en-advanced"}, {"en", "titanet-small-en"},
                        {"en-US", "titanet-small-en"},        {"EN", "titanet-small-en"},
                        {"ja", "campplus-zh-en-advanced"},    {"yue", "campplus-zh-en-advanced"},
                        {"*", "campplus-zh-en-advanced"},     {"", "campplus-zh-en-advanced"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(default_diarization_model(DiarizationModelKind::Embedding, c.language)->id, c.embedding);
    EXPECT_EQ(default_diarization_model(DiarizationModelKind::Segmentation, c.language)->id, "pyannote-segmentation-3.0");
  }
  EXPECT_EQ(find_diarization_model("TITANET-SMALL-EN"), nullptr);
  // A named but unknown model is an error and never falls back to the default. An empty name, as
  // below, counts as no choice and does.
  EXPECT_EQ(resolve_diarization_model(std::string("nope"), "en", DiarizationModelKind::Embedding).error(),
            "Unknown model: nope");
  EXPECT_EQ((*resolve_diarization_model(std::string(""), "en", DiarizationModelKind::Embedding))->id, "titanet-small-en");
  // A requested id of the other kind is taken as it is.
  EXPECT_EQ((*resolve_diarization_model(std::string("titanet-small-en"), "", DiarizationModelKind::Segmentation))->id,
            "titanet-small-en");
}

// Sets up one complete model and two near misses. Being downloaded takes both the model file and a
// marker that is a regular file.
TEST(Diarization, ListingAndInstalledTest) {
  TempDir t;
  const fs::path models = t / "diarization-models";
  // This marker is the plain text "ok" with no sizes in it, and the model still counts as
  // downloaded.
  write_file(models / "titanet-small-en" / "nemo_en_titanet_small.onnx", "m");
  write_file(models / "titanet-small-en" / ".complete", "ok");
  write_file(models / "eres2netv2-zh" / "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx", "m");  // no marker
  fs::create_directories(models / "campplus-zh-en-advanced" / ".complete");  // a folder, not a marker
  write_file(models / "campplus-zh-en-advanced" / "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx", "m");
  auto rows = diarization_model_entries(models, "en-GB");
  ASSERT_EQ(rows.size(), 4u);
  // Each row is flattened to id:kind:state, with "d" for downloaded and "*" for default, so one
  // comparison covers order and flags. A default need not be downloaded: pyannote shows "-*".
  std::vector<std::string> seen;
  for (const auto& r : rows)
    seen.push_back(r.id + ":" + r.kind + ":" + (r.downloaded ? "d" : "-") + (r.is_default ? "*" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"pyannote-segmentation-3.0:segmentation:-*",
                                            "campplus-zh-en-advanced:embedding:-", "eres2netv2-zh:embedding:-",
                                            "titanet-small-en:embedding:d*"}));
  EXPECT_EQ(rows[1].languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_EQ(rows[0].languages, (std::vector<std::string>{"*"}));
}

// Follows one file through verification and installation, then spoils the installed copy. The
// steps build on each other: installing consumes dl.part, so the verify checks must come first.
TEST(Diarization, VerificationAndInstallation) {
  TempDir t;
  const fs::path models = t / "models";
  const auto& titanet = row("titanet-small-en");
  write_file(t / "dl.part", "model bytes");
  const std::string digest = *media_file_sha256((t / "dl.part").string());
  // "model bytes" is 11 bytes long. The digest passed is right and only the size is wrong, so the
  // error comes from the size check.
  EXPECT_EQ(verify_model_file(titanet, 10, digest, t / "dl.part").error(),
            "ChecksumMismatch: nemo_en_titanet_small.onnx is 11 bytes, expected 10");
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digests compare without regard to case, so a configured upper-case one is accepted.
  EXPECT_TRUE(verify_model_file(titanet, 11, upper, t / "dl.part"));
  EXPECT_EQ(verify_model_file(titanet, 11, std::string(64, '0'), t / "dl.part").error(),
            "ChecksumMismatch: nemo_en_titanet_small.onnx sha256 " + digest + " does not match " + std::string(64, '0'));

  auto installed = install_diarization_model(models, titanet, t / "dl.part");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, models / "titanet-small-en" / "nemo_en_titanet_small.onnx");
  // The 11 recorded here is what later checks compare with the file on disk.
  EXPECT_EQ(test_support::read_file(models / "titanet-small-en" / ".complete"),
            R"({"files":{"nemo_en_titanet_small.onnx":11}})");
  // The partial file does not outlive a successful install.
  EXPECT_FALSE(fs::exists(t / "dl.part"));
  EXPECT_TRUE(is_diarization_model_installed(models, titanet));
  // A model file cut or changed since it was installed is not installed.
  fs::resize_file(models / "titanet-small-en" / "nemo_en_titanet_small.onnx", 5);
  // The marker is untouched and still says 11 while the file now has 5 bytes, so the marker alone
  // is not enough.
  EXPECT_FALSE(is_diarization_model_installed(models, titanet));

  // An archive whose model file is not where it belongs: no marker.
  const auto& pyannote = row("pyannote-segmentation-3.0");
  // The archive's top folder is dropped on unpacking: "top/sub/model.onnx" ends up one level too
  // deep, while "top/model.onnx" lands directly in the model's folder, where it is expected.
  ASSERT_TRUE(stt_test::write_archive(t / "seg.part", {{"top/", "", 'd'}, {"top/sub/model.onnx", "m"}}));
  auto misplaced = install_diarization_model(models, pyannote, t / "seg.part");
  EXPECT_EQ(misplaced.error(), "模型文件不在预期位置: " + (models / "pyannote-segmentation-3.0" / "model.onnx").string());
  EXPECT_FALSE(fs::exists(models / "pyannote-segmentation-3.0" / ".complete"));
  // The same model is installed again after the failed attempt, so whatever that attempt left
  // behind must not block a good archive.
  ASSERT_TRUE(stt_test::write_archive(t / "seg.part", {{"top/", "", 'd'}, {"top/model.onnx", "m"}}));
  EXPECT_TRUE(install_diarization_model(models, pyannote, t / "seg.part"));
  EXPECT_TRUE(is_diarization_model_installed(models, pyannote));
}

// Spans are taken longest first up to 30 s in total, the last one cut to fit, and returned in time
// order.
TEST(Diarization, EmbeddingSpans) {
  using Spans = std::vector<Span>;
  struct Case {
    const char* name;
    Spans turns;
    Spans chosen;
  };
  // In the second case 20-40 s uses 20 s, leaving 10 s of the 15 s turn, so 0-10 s is taken, and
  // the half-second turn is left out. In the fourth case three turns of 20 s compete: the earliest
  // is whole, the next is cut to 40-50 s and the third gets nothing.
  const Case cases[] = {
      {"40 s and 20 s: the first 30 s of the longest", {{100, 120}, {0, 40}}, {{0, 30}}},
      {"20 s, 15 s and 0.5 s", {{50, 50.5f}, {0, 15}, {20, 40}}, {{0, 10}, {20, 40}}},
      {"all short: the single longest", {{0, 0.5f}, {1, 1.8f}, {3, 3.2f}}, {{1, 1.8f}}},
      {"equal lengths: the earlier first", {{40, 60}, {0, 20}, {70, 90}}, {{0, 20}, {40, 50}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_embedding_spans(c.turns), c.chosen);
  }
  // The vector {9} has a different length from the first and is left out: (1+3)/2 = 2 and (2+4)/2
  // = 3.
  EXPECT_EQ(mean_embedding({{1, 2}, {3, 4}, {9}}), (std::vector<float>{2, 3}));
  EXPECT_TRUE(mean_embedding({}).empty());
}

TEST(Diarization, SegmentsGoToTheSpeakerWithTheMostOverlap) {
  // A turn is start, end, speaker. Speaker 0 holds two adjoining turns, 4-5 and 5-6 s.
  const std::vector<DiarizationTurn> turns{{0, 2, 2}, {2, 4, 1}, {4, 5, 0}, {5, 6, 0}, {6, 8, 3}};
  // Segment 1-3 s overlaps speakers 2 and 1 by 1 s each, and the tie goes to 1, the lower number.
  // Segment 4-6.5 s has 2 s of speaker 0 against 0.5 s of speaker 3. Segment 8-9 s only touches
  // the last turn, 3-2 s is reversed and 10-12 s is past the end, so none of these gets a speaker.
  // With its start taken as 0, the last one falls within speaker 2's turn.
  const std::vector<DiarizeSegment> segments{{1, 3}, {4, 6.5f}, {8, 9}, {3, 2}, {10, 12}, {NAN, 1}};
  EXPECT_EQ(assign_segments_to_speakers(segments, turns),
            (std::vector<std::optional<std::int32_t>>{1, 0, std::nullopt, std::nullopt, std::nullopt, 2}));  // NaN start: max(NaN, 0) is 0
}

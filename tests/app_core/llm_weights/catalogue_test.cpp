// Model ids, model specs, the default weights' search and the manifest rules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_core/llm_weights/catalogue.h"
#include "support/temp_dir.h"

using namespace app_core::llm_weights;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {
// A sparse file of `size` bytes: takes no room, reads as zeros.
void make_sparse(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  test_support::write_file(p, "");
  fs::resize_file(p, size);
}
}  // namespace

TEST(LlmModelLookup, SortsIdsIntoDefaultCatalogueAndUnlisted) {
  using K = ModelLookup::Kind;
  struct Case {
    std::optional<std::string> id;
    K kind;
    std::string_view row;
  } cases[] = {
      {std::nullopt, K::Default, ""},
      {"", K::Default, ""},
      {"   ", K::Default, ""},
      {" bundled\t", K::Default, ""},
      {"Qwen/Qwen3.5-4B", K::Default, ""},
      {" Qwen/Qwen3.5-2B ", K::Catalogue, "Qwen3.5-2B-Q4_K_M.gguf"},
      {"huihui-ai/Huihui-Qwen3.5-4B-abliterated", K::Catalogue, "Huihui-Qwen3.5-4B-abliterated.Q4_K_M.gguf"},
      {"Qwen/Qwen3-1.7B", K::Catalogue, "Qwen3-1.7B-Q4_K_M.gguf"},
      {"qwen/qwen3.5-2b", K::Unlisted, ""},
      {"Bundled", K::Unlisted, ""},
      {"gguf:/models/x.gguf", K::Unlisted, ""},
  };
  // The row is looked at only for the Catalogue kind, as the other kinds have none to compare. Ids
  // are trimmed but matched with their case: " Qwen/Qwen3.5-2B " finds its row, "qwen/qwen3.5-2b"
  // is unlisted. The default model's own id counts as Default and not as a catalogue entry.
  for (const auto& c : cases) {
    auto got = lookup_llm_model(c.id);
    EXPECT_EQ(got.kind, c.kind) << c.id.value_or("<none>");
    if (c.kind == K::Catalogue) {
      EXPECT_EQ(got.row->file, c.row);
    }
  }
  ASSERT_EQ(llm_model_catalogue().size(), 5u);
  // This size is above 4,294,967,295, the largest 32-bit value, so a narrower field or sum
  // anywhere on its way would cut it.
  EXPECT_EQ(llm_model_catalogue()[1].bytes, 5'680'522'464ULL);
}

TEST(LlmModelSpec, GrammarOfLocalFilesHubFoldersAndDefault) {
  TempDir dir;
  const fs::path weights = dir / "Qwen3.5-4B-Q4_K_M.gguf";
  test_support::write_file(weights, "x");
  struct Case {
    std::string spec;
    // The path of the default weights, if there are some. It matters for an empty spec or
    // "bundled"; when it is missing, or is a folder as in the dir.path() case, the spec falls back
    // to the hub id.
    std::optional<fs::path> found;
    std::string want;  // "gguf <dir>|<file>" or "hub <id>"
  } cases[] = {
      {"gguf:/m/a.gguf", {}, "gguf /m|a.gguf"},
      {"  gguf:  /m/A.GGUF ", {}, "gguf /m|A.GGUF"},
      {"gguf:a.gguf", {}, "gguf .|a.gguf"},
      {"/m/a.gguf", {}, "gguf /m|a.gguf"},
      {"m\\a.gguf", {}, "gguf .|m\\a.gguf"},
      {"a.gguf", {}, "hub a.gguf"},
      {"gguf:/m/a.bin", {}, "hub gguf:/m/a.bin"},
      {"hfdir: /models/qwen ", {}, "hub /models/qwen"},
      {"hfdir:", {}, "hub hfdir:"},
      {"", weights, "gguf " + dir.path().string() + "|Qwen3.5-4B-Q4_K_M.gguf"},
      {"bundled", weights, "gguf " + dir.path().string() + "|Qwen3.5-4B-Q4_K_M.gguf"},
      {"bundled", dir.path(), "hub Qwen/Qwen3.5-4B"},
      {"", {}, "hub Qwen/Qwen3.5-4B"},
      {" Qwen/Qwen3.5-9B ", {}, "hub Qwen/Qwen3.5-9B"},
  };
  for (const auto& c : cases) {
    // For "  gguf:  /m/A.GGUF " the blanks go on both sides of the prefix, the ending matches in
    // any case, and the rest splits into "/m" and "A.GGUF". A bare "a.gguf" is a hub id; it takes
    // the prefix or a separator to make it a file. A backslash counts as such a separator but does
    // not split the path, so "m\a.gguf" stays whole as a file name in ".".
    auto spec = parse_model_spec(c.spec, c.found);
    std::string got;
    if (auto* g = std::get_if<LocalGguf>(&spec)) got = "gguf " + g->dir.string() + "|" + g->file;
    else got = "hub " + std::get<HubModel>(spec).id;
    EXPECT_EQ(got, c.want) << c.spec;
  }
}

TEST(LlmDefaultWeights, ApplicationDataCopyWinsAndSmallFilesDoNotCount) {
  TempDir dir;
  const fs::path data = dir / "data", res = dir / "res";
  const fs::path shipped = res / "bundled-models" / "llm" / "Qwen3.5-4B-Q4_K_M.gguf";
  EXPECT_FALSE(find_bundled_weights(res, data));
  // Exactly the minimum size is enough. The same limit is tried from below further on, where one
  // byte less makes the copy in the data folder lose to the shipped one.
  make_sparse(shipped, kMinDefaultWeightsBytes);
  EXPECT_EQ(find_bundled_weights(res, data), shipped);
  EXPECT_FALSE(find_bundled_weights(std::nullopt, data));
  make_sparse(default_weights_path(data), kMinDefaultWeightsBytes - 1);
  EXPECT_EQ(find_bundled_weights(res, data), shipped);
  fs::resize_file(default_weights_path(data), kMinDefaultWeightsBytes);
  // Both copies are now large enough, so this is the check that shows which folder takes
  // precedence.
  EXPECT_EQ(find_bundled_weights(res, data), default_weights_path(data));
  // A folder in the file's place is not weights.
  fs::remove(default_weights_path(data));
  fs::create_directories(default_weights_path(data));
  EXPECT_EQ(find_bundled_weights(res, data), shipped);
}

TEST(WeightsManifests, UrlOrderAndParsingRules) {
  ::setenv("VELMORA_MODELSCOPE_URL", "https://scope.test", 1);
  ::setenv("VELMORA_HF_MIRROR_URL", "https://mirror.test/", 1);
  ::setenv("VELMORA_HF_HUB_URL", "https://hub.test", 1);
  ::setenv("VELMORA_LLM_CDN_URL", "https://cdn.test", 1);
  ::setenv("VELMORA_LLM_MIRROR_URL", "https://backup.test", 1);

  std::vector<std::string> urls{"https://mirror.test/a", "https://scope.test/b", "https://hub.test/c",
                                "https://scope.test/d"};
  // The order is by host: scope, mirror, hub. URLs of the same host keep their given order, so b
  // stays before d. The mirror's address is set with a slash at its end and still matches.
  sort_urls(urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://scope.test/b", "https://scope.test/d",
                                            "https://mirror.test/a", "https://hub.test/c"}));

  const auto def = default_weights_manifest();
  EXPECT_EQ(def.file, "Qwen3.5-4B-Q4_K_M.gguf");
  // No digest is published for the default weights, so weights_match_manifest can compare nothing
  // but their size.
  EXPECT_EQ(def.sha256, "");
  EXPECT_EQ(def.urls,
            (std::vector<std::string>{
                "https://scope.test/models/unsloth/Qwen3.5-4B-GGUF/resolve/master/Qwen3.5-4B-Q4_K_M.gguf",
                "https://mirror.test/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf",
                "https://hub.test/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf"}));

  const auto& rows = llm_model_catalogue();
  const auto first = catalogue_manifest(rows[0]);
  // The two download hosts that name files by their digest come between the scope and the mirror,
  // which gives five URLs. The row without a scope URL has four and starts with the first of those
  // two.
  ASSERT_EQ(first.urls.size(), 5u);
  EXPECT_TRUE(first.urls[0].starts_with("https://scope.test/"));
  EXPECT_EQ(first.urls[1], "https://cdn.test/local-models/gguf/" + std::string(rows[0].sha256) + ".gguf");
  EXPECT_EQ(first.urls[2], "https://backup.test/local-models/gguf/" + std::string(rows[0].sha256) + ".gguf");
  EXPECT_TRUE(first.urls[3].starts_with("https://mirror.test/"));
  EXPECT_TRUE(first.urls[4].starts_with("https://hub.test/"));
  const auto third = catalogue_manifest(rows[2]);  // no scope URL
  ASSERT_EQ(third.urls.size(), 4u);
  EXPECT_TRUE(third.urls[0].starts_with("https://cdn.test/"));

  struct Case {
    std::string text, error;
  } bad[] = {
      {R"({"file":"a.bin","urls":["https://x/a"]})", "manifest file must be a gguf name"},
      {R"({"file":"  ","urls":["https://x/a"]})", "manifest file must be a gguf name"},
      {R"({"file":"a.gguf","urls":["http://x/a"," ftp://y "]})", "manifest has no https urls"},
      {R"({"file":"a.gguf"})", "manifest has no https urls"},
  };
  // These texts are readable JSON with contents that break a rule. In the third case neither http
  // nor ftp is accepted, so no URL is left even though two were given.
  for (const auto& c : bad) {
    auto got = parse_weights_manifest(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error);
  }
  auto not_json = parse_weights_manifest("{");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("manifest json: ")) << not_json.error();
  // A missing file name is already an error of the JSON step and carries its prefix, whereas a
  // blank one passes that step and is refused by the name rule above.
  auto no_file = parse_weights_manifest(R"({"urls":[]})");
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().starts_with("manifest json: ")) << no_file.error();

  // The values are trimmed and the digest is put in lower case, but the file name keeps its
  // upper-case ending. The unknown field is ignored and the http URL is dropped without failing
  // the manifest.
  auto ok = parse_weights_manifest(
      R"({"file":" Qwen3.5-4B-Q4_K_M.GGUF ","bytes":3000000000,"sha256":" ABCDEF ","extra":1,)"
      R"("urls":[" https://scope.test/models/unsloth/Qwen3.5-4B-GGUF/resolve/master/Qwen3.5-4B-Q4_K_M.gguf ",)"
      R"("http://plain/x"]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->file, "Qwen3.5-4B-Q4_K_M.GGUF");
  EXPECT_EQ(ok->sha256, "abcdef");
  EXPECT_EQ(ok->bytes, 3000000000ULL);
  EXPECT_EQ(ok->urls, def.urls);  // the scope URL once, then the two appended defaults

  // Environment variables belong to the whole process, so they are removed again for the tests
  // that run after this one.
  for (const char* name : {"VELMORA_MODELSCOPE_URL", "VELMORA_HF_MIRROR_URL", "VELMORA_HF_HUB_URL",
                           "VELMORA_LLM_CDN_URL", "VELMORA_LLM_MIRROR_URL"})
    ::unsetenv(name);
}

TEST(WeightsManifests, FilesMatchTheSizeAndAnyPublishedDigest) {
  const std::string digest(64, 'a');
  ManifestJson m;
  m.file = "x.gguf";
  // Upper case here against lower case in the file's digest: the two have to match regardless of
  // case.
  m.sha256 = std::string(64, 'A');
  struct Case {
    uint64_t size;
    uint64_t bytes;
    std::optional<std::string> digest;
    bool want;
  } cases[] = {
      {kMinDefaultWeightsBytes, 0, digest, true},
      {kMinDefaultWeightsBytes - 1, kMinDefaultWeightsBytes - 1, digest, false},
      {kMinDefaultWeightsBytes, kMinDefaultWeightsBytes + 1, digest, false},
      {kMinDefaultWeightsBytes + 1, kMinDefaultWeightsBytes + 1, digest, true},
      {kMinDefaultWeightsBytes, 0, std::nullopt, false},
      {kMinDefaultWeightsBytes, 0, std::string(63, 'a'), false},
      {kMinDefaultWeightsBytes, 0, std::string(64, 'b'), false},
  };
  // A stated size of 0 means that the manifest gives none. The minimum holds even when the
  // manifest itself states less: in the second case both sizes agree, at one byte under the limit,
  // and the file is still refused. When a digest is published, a file without one does not match.
  for (const auto& c : cases) {
    m.bytes = c.bytes;
    EXPECT_EQ(weights_match_manifest(c.size, c.digest, m), c.want) << c.size << " " << c.bytes;
  }
  // A manifest without a digest compares the sizes alone, with or without a
  // digest of the file.
  m.sha256 = "  ";
  for (const auto& c : cases) {
    m.bytes = c.bytes;
    // The expectation is worked out anew because the digest column no longer counts. The row with
    // 64 times "b", refused above, now matches: its size is the minimum and none is stated.
    const bool sizes_fit = c.size >= kMinDefaultWeightsBytes && (c.bytes == 0 || c.bytes == c.size);
    EXPECT_EQ(weights_match_manifest(c.size, c.digest, m), sizes_fit) << c.size << " " << c.bytes;
  }
}

TEST(WeightsManifests, ManifestRecordReading) {
  struct Case {
    std::string text, outcome;  // "ok <file> <bytes> <sha256> <url count>" or the error's start
  } cases[] = {
      {R"({"file":"a.gguf"})", "ok a.gguf 0  0"},
      {R"(["a.gguf"])", "ok a.gguf 0  0"},
      {R"(["a.gguf",5,"ab",["https://x/a"]])", "ok a.gguf 5 ab 1"},
      {R"({"file":"a.gguf","bytes":18446744073709551615})", "ok a.gguf 18446744073709551615  0"},
      {R"({"file":"a.gguf","bytes":-1})", "invalid value: integer `-1`"},
      {R"({"file":"a.gguf","bytes":1.5})", "invalid type: floating point `1.5`"},
      {R"({"file":"a.gguf","bytes":18446744073709551616})", "invalid type: "},
      {R"({"file":"a.gguf","sha256":null})", "invalid type: null"},
      {R"({"file":"a.gguf","urls":null})", "invalid type: null"},
      {R"({"file":"a.gguf","file":"b.gguf"})", "duplicate field `file`"},
      {R"([])", "invalid length 0, expected struct ManifestJson with 4 elements"},
      {R"(["a.gguf",0,"",[],1])", "trailing characters"},
      {R"(["a.gguf",])", "trailing comma"},
      {R"({"file":"a.gguf"} x)", "trailing characters"},
  };
  // A record may be an object or an array in the order file, bytes, sha256, urls. The array may
  // stop early, but not before the file name. The largest byte count is 18446744073709551615,
  // which is 2^64 - 1; one more is refused. A null does not stand for a missing field, and a
  // repeated field is an error.
  for (const auto& c : cases) {
    auto got = parse_manifest_json(c.text);
    // With an empty digest two blanks stand side by side, as in "ok a.gguf 0  0". The check
    // compares the beginning alone, so an error may go on after the expected words.
    const std::string outcome =
        got ? "ok " + got->file + " " + std::to_string(got->bytes) + " " + got->sha256 + " " +
                  std::to_string(got->urls.size())
            : got.error();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.text << " -> " << outcome;
  }
}

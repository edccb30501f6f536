// Where speech models are found, and what the listing and deletion do.
#include <gtest/gtest.h>

#include "app_core/stt/store.h"
#include "support/temp_dir.h"

using namespace app_core::stt;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Member order matters here: places is built from dir, so dir must be declared first. Reverse
// destruction then removes the folder last, after the destructor body has cleared the custom
// paths. Declare one of these at the top of each test, even where only the clearing is wanted.
struct Places {
  TempDir dir;
  ModelPlaces places{dir / "data", dir / "resources", dir / "home"};
  // The custom search paths are process-wide state, not part of ModelPlaces, so they are emptied
  // on both sides of a test. Otherwise a path set in one test could change what the next one
  // resolves.
  Places() { set_custom_model_paths({}); }
  ~Places() { set_custom_model_paths({}); }
  // Only composes the path and creates nothing, so a test can also use it to ask whether a store
  // folder is gone.
  fs::path store(const std::string& id) { return places.app_data / "stt-models" / id; }
};

// The lookup result is dereferenced unchecked, so pass only ids that the catalogue holds.
const SttModelSpec& spec(const char* id) { return *find_stt_model(id); }

}  // namespace

// Builds the places up from the lowest priority to the highest and removes nothing in between.
// Each new expectation therefore shows that the latest place beats all those already filled, and
// reordering the writes would lose that proof.
TEST(SttStore, ThePlacesInOrder) {
  Places p;
  const auto& small = spec("whisper-small");
  const fs::path custom = p.dir / "custom";
  const fs::path downloads = p.places.home / "Downloads" / "sherpa-onnx-models";
  set_custom_model_paths({custom});
  // The custom folder is registered but not yet on disk. A missing search folder gives an empty
  // result, not an error.
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), std::nullopt);

  // Files directly in a search folder do not count; its model sub-folders do.
  write_file(downloads / "small-encoder.onnx", "x");
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), std::nullopt);
  // The folder carries the archive's name instead of the id, and the encoder is the int8 variant;
  // both are accepted.
  write_file(downloads / "sherpa-onnx-whisper-small" / "small-encoder.int8.onnx", "x");
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), downloads / "sherpa-onnx-whisper-small");
  // The id beats the archive stem within one folder.
  write_file(downloads / "whisper-small" / "inner" / "small-encoder.onnx", "x");
  // The encoder lies one level down in "inner", yet the result is the model folder itself, not the
  // sub-folder that holds the file.
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), downloads / "whisper-small");
  // A custom folder comes before the home places.
  write_file(custom / "whisper-small" / "small-encoder.onnx", "x");
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), custom / "whisper-small");
  // Shipped models before searched ones.
  write_file(p.places.resources / "bundled-models" / "stt" / "whisper-small" / "small-encoder.onnx", "x");
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), p.places.resources / "bundled-models/stt/whisper-small");
  // A store folder counts by its marker alone, and comes first.
  write_file(p.store("whisper-small") / "small-encoder.onnx", "x");
  // The encoder alone does not make a store folder count. Without the marker the shipped copy
  // still wins, so a partly filled store folder is passed over.
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), p.places.resources / "bundled-models/stt/whisper-small");
  write_file(p.store("whisper-small") / ".complete", "ok");
  EXPECT_EQ(resolve_stt_model_dir(p.places, small), p.store("whisper-small"));
}

// Each row fills a folder with dummy files and asks whether the model's family could use it.
// Contents are a single "x", so only names, depth and file kind decide. One level of sub-folder is
// searched, as with sub/decoder.onnx, while a/b/tiny-encoder.onnx is too deep.
TEST(SttStore, FilesTheFamiliesNeed) {
  Places p;
  const fs::path f = p.dir / "m";
  struct Case {
    const char* name;
    const char* model;
    std::vector<const char*> files;
    bool usable;
  };
  const Case cases[] = {
      {"fp32 SenseVoice with only the int8 file", "sensevoice-small-fp32", {"model.int8.onnx"}, true},
      {"SenseVoice without a model file", "sensevoice-small", {"tokens.txt"}, false},
      {"Whisper turbo named by its archive", "whisper-large-v3-turbo", {"turbo-encoder.onnx"}, true},
      {"Whisper named by its id does not count", "whisper-large-v3-turbo", {"large-v3-turbo-encoder.onnx"}, false},
      {"files two levels down are not found", "whisper-tiny", {"a/b/tiny-encoder.onnx"}, false},
      {"Qwen3 complete", "qwen3-asr-0.6b",
       {"conv_frontend.onnx", "encoder.int8.onnx", "sub/decoder.onnx", "tokenizer/vocab.json",
        "tokenizer/merges.txt", "tokenizer/tokenizer_config.json"},
       true},
      {"Qwen3 tokenizer without merges.txt", "qwen3-asr-0.6b",
       {"conv_frontend.onnx", "encoder.onnx", "decoder.onnx", "tokenizer/vocab.json",
        "tokenizer/tokenizer_config.json"},
       false},
      {"Qwen3 tokenizer that is a file", "qwen3-asr-0.6b",
       {"conv_frontend.onnx", "encoder.onnx", "decoder.onnx", "tokenizer"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from an empty folder, or rows would leak into each other. The turbo-encoder.onnx of
    // the third row would make the fourth row, for the same model, usable.
    fs::remove_all(f);
    fs::create_directories(f);
    for (const char* file : c.files) write_file(f / file, "x");
    EXPECT_EQ(model_files_present(f, spec(c.model)), c.usable);
  }
}

TEST(SttStore, TokensFilesAndPreferredModelFiles) {
  Places p;
  const fs::path f = p.dir / "m";
  // The folder does not exist yet, and the answer is still an error value naming it, not an
  // exception.
  EXPECT_EQ(find_tokens_file(f, spec("whisper-tiny")).error(), "tokens.txt not found in " + f.string());
  write_file(f / "x" / "tokens.txt", "a 0\n");
  EXPECT_EQ(*find_tokens_file(f, spec("whisper-tiny")), (f / "x" / "tokens.txt").string());
  write_file(f / "tiny-tokens.txt", "a 0\n");
  // The prefixed file directly in the folder is chosen although x/tokens.txt is still there.
  EXPECT_EQ(*find_tokens_file(f, spec("whisper-tiny")), (f / "tiny-tokens.txt").string());
  write_file(f / "encoder.onnx", "x");
  // With no int8 file present, the plain one is the fallback.
  EXPECT_EQ(*prefer_int8_file(f, "encoder"), (f / "encoder.onnx").string());
  write_file(f / "y" / "encoder.int8.onnx", "x");
  // Precision outranks depth: the int8 file in a sub-folder beats the plain file at the top.
  EXPECT_EQ(*prefer_int8_file(f, "encoder"), (f / "y" / "encoder.int8.onnx").string());
}

TEST(SttStore, ListingHasEveryRowWithPathOnlyWhenFound) {
  Places p;
  write_file(p.store("whisper-tiny") / ".complete", "ok");  // marker without files still counts
  write_file(p.store("whisper-base") / "base-encoder.onnx", "x");  // files without marker do not
  auto rows = stt_model_entries(p.places);
  // The row count and the index 2 used below pin the catalogue's size and order. Adding, removing
  // or moving a model means updating both.
  ASSERT_EQ(rows.size(), 11u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.downloaded, row.id == "whisper-tiny");
    EXPECT_EQ(row.path.has_value(), row.downloaded);
  }
  EXPECT_EQ(*rows[2].path, p.store("whisper-tiny").string());
}

TEST(SttStore, DeleteRemovesOnlyTheStoreCopyAndRefusesOtherNames) {
  Places p;
  const fs::path downloads = p.places.home / "Downloads" / "sherpa-onnx-models" / "whisper-tiny";
  write_file(downloads / "tiny-encoder.onnx", "x");
  write_file(p.store("whisper-tiny") / ".complete", "ok");
  write_file(p.store("whisper-tiny") / "tiny-encoder.onnx", "x");
  ASSERT_TRUE(delete_store_model(p.places, "whisper-tiny"));
  EXPECT_FALSE(fs::exists(p.store("whisper-tiny")));
  // Deleting frees only the store copy, so the same id now resolves to the copy in Downloads. A
  // successful delete does not mean the model stops being found.
  EXPECT_EQ(resolve_stt_model_dir(p.places, spec("whisper-tiny")), downloads);
  EXPECT_TRUE(delete_store_model(p.places, "whisper-tiny"));  // again: nothing to do

  // A link in the store: one that leads nowhere is no model and stays; one
  // to a folder is removed as a link, and the folder it names stays.
  fs::create_directory_symlink(p.places.app_data / "gone", p.store("whisper-base"));
  EXPECT_TRUE(delete_store_model(p.places, "whisper-base"));
  // Looks at the link itself; an ordinary exists call follows it and would report false for a link
  // that leads nowhere.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p.store("whisper-base"))));
  // The name must be free again, since creating the next link would fail on an existing one.
  fs::remove(p.store("whisper-base"));
  write_file(p.places.app_data / "elsewhere" / "keep.onnx", "x");
  fs::create_directory_symlink(p.places.app_data / "elsewhere", p.store("whisper-base"));
  EXPECT_TRUE(delete_store_model(p.places, "whisper-base"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.store("whisper-base"))));
  EXPECT_TRUE(fs::exists(p.places.app_data / "elsewhere" / "keep.onnx"));

  write_file(p.places.app_data / "victim.txt", "keep");
  // Joined to the store folder, "" and "." mean the store itself, ".." its parent, and
  // "../victim.txt" the file written above. The backslash and "c:x" forms have a path meaning on
  // Windows and are refused on every platform.
  for (const char* bad : {"", ".", "..", "../victim.txt", "a/b", "a\\b", "c:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(delete_store_model(p.places, bad));
  }
  // A well-formed name is not enough: it must also be a known model id.
  EXPECT_EQ(delete_store_model(p.places, "stt-models").error(), "Unknown model: stt-models");
  EXPECT_TRUE(fs::exists(p.places.app_data / "victim.txt"));
  EXPECT_EQ(stt_model_dir(p.places, "../x").error(), "Unknown model: ../x");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(stt_models_dir(ModelPlaces{}).error().rfind("Failed to get app data dir: ", 0), 0u);
}

TEST(SttStore, SearchPathsAreReplacedWholeAndKeptVerbatim) {
  Places p;
  ASSERT_TRUE(stt_set_model_search_paths({"", "relative/dir", "/x", "/x"}));
  // Empty, relative and repeated entries all come back in the given order, so code that reads this
  // list must cope with them.
  EXPECT_EQ(custom_model_paths(), (std::vector<fs::path>{"", "relative/dir", "/x", "/x"}));
  ASSERT_TRUE(stt_set_model_search_paths({}));
  EXPECT_TRUE(custom_model_paths().empty());
}

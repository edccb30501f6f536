// The model status and the road that reads the models, asked one after the
// other in one run of the real program (the invoke harness as a child, with
// the environment each case gives it): the status says the models are there
// exactly when `ocr_image` reads with them. Before, without
// VELMORA_OCR_MODEL_SIZES the status said every file was missing while the
// picture was read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "ocr_fixture.h"
#include "support/invoke_session.h"
#include "support/other_user.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace ocr_test;

TEST(OcrStatusRoad, TheStatusAgreesWithTheRoadThatReadsTheModels) {
  test_support::TempDir dir("velmora-ocr-status");
  const fs::path picture = dir / "words.png";
  ASSERT_TRUE(test_support::render_text_image(picture, {{"Velmora reads text", 20, 50, 44}}));
  std::string sizes;  // the test models' own sizes
  const fs::path models = link_test_models(dir / "measure");
  for (const char* name : {"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"})
    sizes += std::string(sizes.empty() ? "" : ",") + name + "=" + std::to_string(fs::file_size(models / name));
  // What stands at the dictionary's name instead of the test models' file.
  enum class Dictionary { Linked, Fifo, Folder, LinkToNothing, Unreadable };
  const struct {
    const char* name;
    bool models;                // the test models in the model folder
    std::optional<std::string> sizes_env;
    bool present;
    Dictionary dictionary = Dictionary::Linked;
  } cases[] = {
      {"no VELMORA_OCR_MODEL_SIZES", true, std::nullopt, false},
      {"the models' sizes named", true, sizes, true},
      {"another size named for one file", true, "ppocrv5_dict.txt=74012," + sizes, false},
      {"no model folder, the sizes named", false, sizes, false},
      {"a FIFO for the dictionary", true, sizes, false, Dictionary::Fifo},
      {"a folder for the dictionary", true, sizes, false, Dictionary::Folder},
      {"a link to nothing for the dictionary", true, sizes, false, Dictionary::LinkToNothing},
      {"a dictionary the program may not read", true, sizes, false, Dictionary::Unreadable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool other = c.dictionary == Dictionary::Unreadable;
    if (other && !test_support::other_user_unavailable().empty()) {
      ADD_FAILURE() << "this case needs another user: " << test_support::other_user_unavailable();
      continue;
    }
    // Another user's run needs a home it may pass through.
    test_support::PassableDir passable;
    const fs::path home = (other ? passable.path() : dir.path()) / ("home-" + std::to_string(++n));
    const fs::path models = home / ".local/share/co.velmora.desktop/ocr_models";
    if (c.models) link_test_models(models);
    const fs::path dictionary = models / "ppocrv5_dict.txt";
    if (c.dictionary != Dictionary::Linked) fs::remove(dictionary);
    switch (c.dictionary) {
      case Dictionary::Linked: break;
      case Dictionary::Fifo: ASSERT_EQ(::mkfifo(dictionary.c_str(), 0600), 0); break;
      case Dictionary::Folder: fs::create_directory(dictionary); break;
      case Dictionary::LinkToNothing: fs::create_symlink(home / "nowhere.txt", dictionary); break;
      case Dictionary::Unreadable:
        fs::copy_file(picture, home / "words.png");
        fs::copy_file(test_models() / "ppocr_keys_v1.txt", dictionary);
        fs::permissions(dictionary, fs::perms::none);
        for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
          ::lchown(it->path().c_str(), test_support::kOtherUid, test_support::kOtherUid);
        ::lchown(home.c_str(), test_support::kOtherUid, test_support::kOtherUid);
        break;
    }
    test_support::InvokeOptions options;
    options.as_other_user = other;
    if (c.sizes_env) options.env.emplace_back("VELMORA_OCR_MODEL_SIZES", *c.sizes_env);
    test_support::InvokeSession invoke(VELMORA_INVOKE_PROGRAM, home, options);
    const Json status = invoke.call("ocr_model_status", {{"languages", {"en-US"}}});
    const fs::path page = other ? home / "words.png" : picture;  // where the run's user reaches it
    const Json read = invoke.call("ocr_image", {{"imagePath", page.string()}, {"languages", {"en-US"}}});
    EXPECT_EQ(invoke.finish(), 0) << invoke.stderr_text();
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["models_present"], c.present) << status.dump();
    EXPECT_EQ(status["ok"]["primary_engine"], c.present ? "paddleocr" : "none");
    EXPECT_EQ(status["ok"]["missing_files"].empty(), c.present);
    EXPECT_EQ(read.contains("ok"), c.present) << read.dump();
    if (c.present) {
      EXPECT_EQ(read["ok"]["full_text"], "Velmora reads text");
    } else {
      // The road's refusal names the first file the status calls missing.
      ASSERT_TRUE(read.contains("error"));
      const std::string first = status["ok"]["missing_files"][0];
      EXPECT_EQ(read["error"].get<std::string>().rfind("OcrModelsRequired: PaddleOCR model file ", 0), 0u) << read.dump();
      EXPECT_NE(read["error"].get<std::string>().find(first), std::string::npos) << read.dump();
    }
  }
}

}  // namespace

// The model status and the road that reads the models, asked one after the
// other in one run of the real program (the invoke harness as a child, with
// the environment each case gives it): the status says the models are there
// exactly when `ocr_image` reads with them. Before, without
// VELMORA_OCR_MODEL_SIZES the status said every file was missing while the
// picture was read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ocr_fixture.h"
#include "support/invoke_session.h"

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
  const struct {
    const char* name;
    bool models;                // the test models in the model folder
    std::optional<std::string> sizes_env;
    bool present;
  } cases[] = {
      {"no VELMORA_OCR_MODEL_SIZES", true, std::nullopt, false},
      {"the models' sizes named", true, sizes, true},
      {"another size named for one file", true, "ppocrv5_dict.txt=74012," + sizes, false},
      {"no model folder, the sizes named", false, sizes, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = dir / ("home-" + std::to_string(++n));
    if (c.models) link_test_models(home / ".local/share/co.velmora.desktop/ocr_models");
    test_support::InvokeOptions options;
    if (c.sizes_env) options.env.emplace_back("VELMORA_OCR_MODEL_SIZES", *c.sizes_env);
    test_support::InvokeSession invoke(VELMORA_INVOKE_PROGRAM, home, options);
    const Json status = invoke.call("ocr_model_status", {{"languages", {"en-US"}}});
    const Json read = invoke.call("ocr_image", {{"imagePath", picture.string()}, {"languages", {"en-US"}}});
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

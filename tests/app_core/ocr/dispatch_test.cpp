// The OCR commands end to end: JSON in through the application's invoke
// handler and command table on the headless shell, JSON and events out,
// with the real ONNX Runtime reading pictures drawn by the real FFmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "app_core/lib/dispatch.h"
#include "ocr_fixture.h"
#include "runtime/log.h"
#include "shell/headless.h"
#include "support/declared_picture.h"
#include "support/dispatch_call.h"

using namespace ocr_test;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

namespace {

class OcrCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    headless_.emplace(shell::AppConfig{}, shell::Paths::under(dir_ / "root"));
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    models_ = dir_ / "root" / "data" / "ocr_models";
  }
  // The sizes a model folder of the test models named (make_model_folder).
  void TearDown() override { ::unsetenv("VELMORA_OCR_MODEL_SIZES"); }
  Json call(const std::string& command, Json args = Json::object()) {
    return test_support::call_command(headless_->app(), command, std::move(args), std::chrono::seconds(120));
  }
  std::string picture(const std::string& name, const std::vector<test_support::TextLine>& lines) {
    auto p = dir_ / name;
    EXPECT_TRUE(test_support::render_text_image(p, lines));
    return p.string();
  }

  TempDir dir_{"velmora-ocr-cmd"};
  fs::path models_;
  std::optional<shell::HeadlessApp> headless_;
};

}  // namespace

// The fallback engine lives as long as the process once built, so this test
// comes first (ctest runs every test in a process of its own anyway).
TEST_F(OcrCommands, ArgumentErrorsAndEngineErrors) {
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `imagePath` for command `ocr_image`: command ocr_image missing required key imagePath"},
      {{{"imagePath", "x.png"}},
       "invalid args `languages` for command `ocr_image`: command ocr_image missing required key languages"},
      {{{"imagePath", 3}, {"languages", Json::array()}},
       "invalid args `imagePath` for command `ocr_image`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("ocr_image", c.args), (Json{{"error", c.error}})) << c.args.dump();

  // A FIFO, a device or a folder is refused at once with its path, before the
  // engine is looked for (there are no model files yet).
  const auto fifo = dir_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.png");
  for (const std::string& odd : {fifo.string(), (dir_ / "folder.png").string(), std::string("/dev/zero")})
    EXPECT_EQ(call("ocr_image", {{"imagePath", odd}, {"languages", Json::array()}}),
              (Json{{"error", "Not a regular file: " + odd}}));

  // No model files: the fallback's error names the first missing file.
  const auto path = picture("blank.png", {});
  auto missing = call("ocr_image", {{"imagePath", path}, {"languages", Json::array()}});
  EXPECT_EQ(missing, (Json{{"error", "OcrModelsRequired: PaddleOCR model file not found: " +
                                         (models_ / "pp-ocrv5_mobile_det.onnx").string()}}));
  // Once the models are in place the next call works: no failure is kept.
  make_model_folder(models_);
  auto after = call("ocr_image", {{"imagePath", path}, {"languages", Json::array()}});
  EXPECT_EQ(after, (Json{{"ok", {{"text_blocks", Json::array()}, {"full_text", ""}, {"engine", "ppocr_onnx"}}}}));
  // A path that does not exist fails to open, an asset URL is no path.
  auto gone = call("ocr_image", {{"imagePath", (dir_ / "gone.png").string()}, {"languages", Json::array()}});
  EXPECT_EQ(gone["error"].get<std::string>().rfind("Failed to open image: ", 0), 0u) << gone.dump();
  // A small file that declares 20,000 x 20,000 pixels is refused before it is decoded.
  test_support::write_file(dir_ / "huge.png", test_support::png_declaring(20000, 20000));
  EXPECT_EQ(call("ocr_image", {{"imagePath", (dir_ / "huge.png").string()}, {"languages", Json::array()}}),
            (Json{{"error", "Failed to open image: picture too large: 20000x20000 pixels declared, at most "
                            "100000000 pixels are read"}}));
}

TEST_F(OcrCommands, OcrImageReadsRenderedTextThroughTheFallback) {
  make_model_folder(models_);
  const auto path = picture("hello.png", {{"Velmora reads text", 20, 50, 44}});
  auto reply = call("ocr_image", {{"imagePath", path}, {"languages", {"en-US"}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["full_text"], "Velmora reads text");
  EXPECT_EQ(reply["ok"]["engine"], "ppocr_onnx");
  ASSERT_EQ(reply["ok"]["text_blocks"].size(), 1u);
  const auto& block = reply["ok"]["text_blocks"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : block.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "x", "y", "width", "height"}));

  // A region, and a null region (the whole picture).
  auto region = call("ocr_image", {{"imagePath", path},
                                   {"languages", Json::array()},
                                   {"region", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}});
  EXPECT_EQ(region["ok"]["full_text"], "Velmora reads text") << region.dump();
  auto null_region = call("ocr_image", {{"imagePath", path}, {"languages", Json::array()}, {"region", nullptr}});
  EXPECT_EQ(null_region["ok"]["full_text"], "Velmora reads text") << null_region.dump();

  // A picture is read by what it holds, whatever its name ends in.
  for (const char* name : {"no-extension", "really-a-png.jpg", "odd.txt"}) {
    fs::copy_file(path, dir_ / name);
    auto renamed = call("ocr_image", {{"imagePath", (dir_ / name).string()}, {"languages", Json::array()}});
    EXPECT_EQ(renamed["ok"]["full_text"], "Velmora reads text") << name << ": " << renamed.dump();
  }
}

TEST_F(OcrCommands, RequestFallbackAndCompletionAreLogged) {
  make_model_folder(models_);
  const auto log = dir_ / "ocr.log";
  logging::reset_logger_for_tests();
  ASSERT_TRUE(logging::install_file_logger(log.string(), logging::Filter::parse("info")));
  // Two lines of 30 characters: the completion line shows the first 50
  // characters, the line feed among them (escaped, as every control
  // character in a log line is).
  const auto path = picture("long.png", {{"Recognition runs on ONNX", 20, 20, 40}, {"Second line of the page", 20, 96, 40}});
  auto reply = call("ocr_image", {{"imagePath", path}, {"languages", {"en-US", "zh-\"Hans"}},
                                  {"region", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}});
  ASSERT_EQ(reply["ok"]["full_text"], "Recognition runs on ONNX\nSecond line of the page") << reply.dump();
  logging::reset_logger_for_tests();
  const auto text = test_support::read_file(log);
  for (const std::string& expected : {
           "INFO app_core::ocr] OCR request: path=" + path +
               R"(, languages=["en-US", "zh-\"Hans"], region=Some(OcrRegion { x: 0.0, y: 0.0, width: 1.0, height: 1.0 }))",
           std::string("INFO app_core::ocr] Windows OCR empty/failed, trying PaddleOCR fallback"),
           std::string("INFO app_core::ocr] OCR completed (ppocr_onnx): 2 blocks, "
                       "text='Recognition runs on ONNX\\nSecond line of the page'"),
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
}

TEST_F(OcrCommands, BatchAnnouncesEachPictureAndKeepsFailedEntries) {
  make_model_folder(models_);
  const auto a = picture("a.png", {{"First page", 20, 50, 44}});
  const auto c = picture("c.png", {{"Third page", 20, 50, 44}});
  auto reply = call("ocr_images_batch", {{"imagePaths", {a, (dir_ / "missing.png").string(), c}},
                                         {"languages", {"en-US"}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  ASSERT_EQ(reply["ok"].size(), 3u);
  EXPECT_EQ(reply["ok"][0]["full_text"], "First page");
  EXPECT_EQ(reply["ok"][1], (Json{{"text_blocks", Json::array()}, {"full_text", ""}, {"engine", "error"}}));
  EXPECT_EQ(reply["ok"][2]["full_text"], "Third page");
  const auto progress = event_payloads(*headless_, "ocr-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].dump(), R"({"current":1,"total":3,"progress":0.3333333333333333})");
  EXPECT_EQ(progress[2].dump(), R"({"current":3,"total":3,"progress":1.0})");

  headless_->clear_events();
  EXPECT_EQ(call("ocr_images_batch", {{"imagePaths", Json::array()}, {"languages", Json::array()}}),
            (Json{{"ok", Json::array()}}));
  EXPECT_TRUE(event_payloads(*headless_, "ocr-progress").empty());
  EXPECT_EQ(call("ocr_images_batch", Json::object()),
            (Json{{"error", "invalid args `imagePaths` for command `ocr_images_batch`: command ocr_images_batch "
                            "missing required key imagePaths"}}));
  auto bad_region = call("ocr_images_batch", {{"imagePaths", {a}}, {"languages", Json::array()}, {"region", {{"x", 0}}}});
  EXPECT_TRUE(bad_region.contains("error")) << bad_region.dump();
  EXPECT_TRUE(event_payloads(*headless_, "ocr-progress").empty());
}

TEST_F(OcrCommands, ModelStatusEngineInfoAndLanguageCommands) {
  auto status = call("ocr_model_status");
  EXPECT_EQ(status, (Json{{"ok",
                           {{"needs_download", true},
                            {"models_present", false},
                            {"missing_files", {"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"}},
                            {"model_dir", models_.string()},
                            {"primary_engine", "none"},
                            {"download_size_bytes", 21462903},
                            {"system_ocr_installable", false}}}}));
  // Files of exactly the listed sizes count as present, whatever they hold.
  fs::create_directories(models_);
  fs::resize_file((test_support::write_file(models_ / "pp-ocrv5_mobile_det.onnx", ""), models_ / "pp-ocrv5_mobile_det.onnx"), 4826518);
  fs::resize_file((test_support::write_file(models_ / "pp-ocrv5_mobile_rec.onnx", ""), models_ / "pp-ocrv5_mobile_rec.onnx"), 16562373);
  fs::resize_file((test_support::write_file(models_ / "ppocrv5_dict.txt", ""), models_ / "ppocrv5_dict.txt"), 74012);
  auto present = call("ocr_model_status", {{"languages", Json::array()}});
  EXPECT_EQ(present["ok"]["primary_engine"], "paddleocr");
  EXPECT_EQ(present["ok"]["needs_download"], false);
  EXPECT_EQ(present["ok"]["missing_files"], Json::array());

  auto info = call("get_ocr_engine_info");
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"][0], (Json{{"engine", "windows_media_ocr"}, {"available", false}, {"languages", Json::array()},
                                 {"models_installed", true}}));
  EXPECT_EQ(info["ok"][1]["engine"], "paddleocr");
  EXPECT_EQ(info["ok"][1]["languages"], (Json{"zh-Hans", "en-US", "ja"}));

  EXPECT_EQ(call("install_windows_ocr_languages", {{"languages", Json::array()}}),
            (Json{{"ok", {{"installed", false}, {"available_languages", Json::array()}, {"message", "nothing to install"}}}}));
  auto install = call("install_windows_ocr_languages");
  EXPECT_EQ(install["error"].get<std::string>().rfind("Failed to launch elevated install: ", 0), 0u) << install.dump();
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "velmora_install_ocr_lang.ps1"));
  auto settings = call("open_windows_ocr_settings");
  EXPECT_EQ(settings["error"].get<std::string>().rfind("Failed to open Windows settings: ", 0), 0u) << settings.dump();
}

// A model set removed during the run is gone for the engine as it is for
// the status, though the engine was built before: the next recognition
// names the file the status calls missing. Before, the engine built once
// read on with files the status called missing.
TEST_F(OcrCommands, AModelSetRemovedDuringTheRunIsGoneForTheEngineToo) {
  make_model_folder(models_);
  const auto path = picture("words.png", {{"Velmora reads text", 20, 50, 44}});
  ASSERT_EQ(call("ocr_image", {{"imagePath", path}, {"languages", Json::array()}})["ok"]["full_text"],
            "Velmora reads text");
  fs::remove(models_ / "ppocrv5_dict.txt");
  EXPECT_EQ(call("ocr_model_status")["ok"]["missing_files"], (Json{"ppocrv5_dict.txt"}));
  EXPECT_EQ(call("ocr_image", {{"imagePath", path}, {"languages", Json::array()}}),
            (Json{{"error", "OcrModelsRequired: PaddleOCR model file not found: " +
                                (models_ / "ppocrv5_dict.txt").string()}}));
}

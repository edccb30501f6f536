// The README's road to text recognition, as a new user walks it: its shell
// blocks put the test models in place and draw the page and the video with
// the real FFmpeg, its requests go through the application's invoke handler
// on the headless shell, and the answers are the ones the README shows.
// Only the scratch folder of this machine is put in place of the README's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app_core/lib/dispatch.h"
#include "ocr_fixture.h"
#include "shell/headless.h"
#include "support/dispatch_call.h"
#include "support/generated_media.h"

using namespace ocr_test;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

namespace {

constexpr const char* kReadmeFolder = "/tmp/ocr-road";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The README's section from its heading to the next heading of that level.
std::string section() {
  const std::string text = test_support::read_file(VELMORA_README);
  const std::string heading = "\n## Reading text from pictures and videos\n";
  const auto begin = text.find(heading);
  if (begin == std::string::npos) return {};
  const auto end = text.find("\n## ", begin + heading.size());
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The fenced blocks of one language, each as its text.
std::vector<std::string> blocks(const std::string& language) {
  std::vector<std::string> out;
  std::istringstream in(section());
  std::string line;
  std::optional<std::string> current;
  bool wanted = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (!current) {
        wanted = line.substr(3) == language;
        current.emplace();
      } else {
        if (wanted) out.push_back(*current);
        current.reset();
      }
      continue;
    }
    if (current) *current += line + "\n";
  }
  return out;
}

class OcrReadmeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = (dir_ / "ocr-road").string();
    fs::create_directories(scratch_);
    for (auto [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "/.local/share"},
                             {"XDG_CACHE_HOME", "/.cache"}, {"XDG_CONFIG_HOME", "/.config"}})
      ::setenv(name, (scratch_ + sub).c_str(), 1);
    headless_.emplace(shell::AppConfig{});
    headless_->app().set_invoke_handler(app_core::dispatch::make_invoke_handler(nullptr));
    ASSERT_TRUE(headless_->app().create_window("main", shell::WindowConfig{}));
  }
  void TearDown() override { ::unsetenv("VELMORA_OCR_MODEL_SIZES"); }

  // A shell block of the README run by bash in the scratch home; the last
  // line of its output is `echo_at_end`'s value.
  std::string run_shell(std::string block, const std::string& echo_at_end = "") {
    block = replace_all(block, kReadmeFolder, scratch_);
    block = replace_all(block, "build/tools/invoke/invoke\n", "");
    const auto script = dir_ / "step.sh";
    test_support::write_file(script, "set -e\n" + block + (echo_at_end.empty() ? "" : "printf %s \"" + echo_at_end + "\"\n"));
    // The dependency cache holding the test models.
    const auto deps = test_models().parent_path().parent_path();
    return test_support::command_output("VELMORA_DEPS_DIR='" + deps.string() + "' bash '" + script.string() + "' 2>&1");
  }
  // The README's request for `command`, with this machine's folder in it.
  Json request(const std::string& command) {
    for (const auto& block : blocks("json")) {
      std::istringstream in(block);
      for (std::string line; std::getline(in, line);) {
        Json r = Json::parse(replace_all(line, kReadmeFolder, scratch_), nullptr, false);
        if (r.is_object() && r.value("command", "") == command) return r;
      }
    }
    ADD_FAILURE() << "the README's road has no request " << command;
    return Json::object();
  }
  Json send(const Json& r) {
    return test_support::call_command(headless_->app(), r["command"], r.value("args", Json::object()),
                                      std::chrono::seconds(120));
  }

  TempDir dir_{"velmora-ocr-readme"};
  std::string scratch_;
  std::optional<shell::HeadlessApp> headless_;
};

}  // namespace

TEST_F(OcrReadmeRoad, EveryStepAnswersAsTheReadmeSays) {
  const auto sh = blocks("sh");
  ASSERT_EQ(sh.size(), 2u) << section();
  const std::string models = scratch_ + "/.local/share/co.velmora.desktop/ocr_models";

  // Before the models: the status and the answers of the commands.
  const Json missing = {"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"};
  EXPECT_EQ(send(request("ocr_model_status")),
            (Json{{"ok",
                   {{"needs_download", true}, {"models_present", false}, {"missing_files", missing},
                    {"model_dir", models}, {"primary_engine", "none"}, {"download_size_bytes", 21462903},
                    {"system_ocr_installable", false}}}}));
  std::string drawn = run_shell(sh[1]);
  ASSERT_TRUE(fs::exists(scratch_ + "/page.png") && fs::exists(scratch_ + "/talk.mp4")) << drawn;
  EXPECT_EQ(send(request("ocr_image")),
            (Json{{"error", "OcrModelsRequired: PaddleOCR model file not found: " + models + "/pp-ocrv5_mobile_det.onnx"}}));
  EXPECT_EQ(send(request("extract_video_subtitles")), (Json{{"error", "OcrModelsRequired"}}));

  // The models in place, and no restart.
  const std::string sizes = run_shell(sh[0], "$VELMORA_OCR_MODEL_SIZES");
  ASSERT_NE(sizes.find("ppocrv5_dict.txt="), std::string::npos) << sizes;
  ::setenv("VELMORA_OCR_MODEL_SIZES", sizes.c_str(), 1);
  auto status = send(request("ocr_model_status"));
  EXPECT_EQ(status["ok"]["models_present"], true) << status.dump();
  EXPECT_EQ(status["ok"]["primary_engine"], "paddleocr") << status.dump();
  // With every file there, the download has nothing to fetch.
  EXPECT_EQ(send(request("download_ocr_models")), (Json{{"ok", nullptr}}));
  ASSERT_FALSE(event_payloads(*headless_, "ocr-model:progress").empty());
  EXPECT_EQ(event_payloads(*headless_, "ocr-model:progress").back(), (Json{{"stage", "done"}, {"progress", 1.0}, {"detail", nullptr}}));

  auto page = send(request("ocr_image"));
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  EXPECT_EQ(page["ok"]["full_text"], "Read me, please");
  EXPECT_EQ(page["ok"]["engine"], "ppocr_onnx");
  ASSERT_EQ(page["ok"]["text_blocks"].size(), 1u);
  EXPECT_EQ(page["ok"]["text_blocks"][0]["text"], "Read me, please");
  EXPECT_NEAR(page["ok"]["text_blocks"][0]["x"].get<double>(), 0.03, 0.02);
  // The left half only.
  Json left = request("ocr_image");
  left["args"]["region"] = {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 1}};
  const std::string half = send(left)["ok"]["full_text"];
  EXPECT_EQ(std::string("Read me, please").rfind(half.substr(0, 5), 0), 0u) << half;
  EXPECT_LT(half.size(), std::string("Read me, please").size()) << half;

  headless_->clear_events();
  auto batch = send(request("ocr_images_batch"));
  ASSERT_TRUE(batch.contains("ok")) << batch.dump();
  ASSERT_EQ(batch["ok"].size(), 3u);
  EXPECT_EQ(batch["ok"][0]["full_text"], "Read me, please");
  EXPECT_EQ(batch["ok"][1], (Json{{"text_blocks", Json::array()}, {"full_text", ""}, {"engine", "error"}}));
  EXPECT_EQ(batch["ok"][2]["full_text"], "Second page");
  const auto progress = event_payloads(*headless_, "ocr-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2], (Json{{"current", 3}, {"total", 3}, {"progress", 1.0}}));

  headless_->clear_events();
  auto video = send(request("extract_video_subtitles"));
  ASSERT_TRUE(video.contains("ok")) << video.dump();
  EXPECT_EQ(video["ok"]["subtitles"],
            (Json{{{"index", 1}, {"start_time", 0.0}, {"end_time", 2.5}, {"text", "Hello there"}},
                  {{"index", 2}, {"start_time", 3.0}, {"end_time", 6.0}, {"text", "See you soon"}}}));
  EXPECT_EQ(video["ok"]["total_frames_sampled"], 12);
  EXPECT_EQ(video["ok"]["frames_skipped"], 9);
  EXPECT_EQ(video["ok"]["frames_ocred"], 3);
  const auto texts = event_payloads(*headless_, "subtitle-ocr-text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["text"], "Hello there");
  EXPECT_EQ(texts[1]["timestamp"], 3.0);

  // The refusals the README names.
  Json odd = request("ocr_image");
  const std::string fifo = scratch_ + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, scratch_}) {
    odd["args"]["imagePath"] = path;
    EXPECT_EQ(send(odd), (Json{{"error", "Not a regular file: " + path}}));
  }
  odd["args"]["imagePath"] = scratch_ + "/missing.png";
  EXPECT_EQ(send(odd), (Json{{"error", "Failed to open image: No such file or directory"}}));
  odd["args"]["imagePath"] = scratch_ + "/talk.mp4";
  EXPECT_EQ(send(odd), (Json{{"error", "Failed to open image: the file is not a picture in a format the decoder knows"}}));
}

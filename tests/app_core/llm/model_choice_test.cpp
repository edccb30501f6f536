// Which model a chat gets: the model id turned into the model reference the back end
// reads, with and without the default weights and a verified catalogue file.
#include <gtest/gtest.h>

#include "app_core/llm/commands.h"
#include "app_core/llm_weights/catalogue.h"
#include "app_core/llm_weights/files.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

using namespace app_core::llm;
namespace lw = app_core::llm_weights;
namespace fs = std::filesystem;

namespace {
std::string chosen(const shell::App& app, std::optional<std::string> id) {
  LlmChatRequest r;
  select_chat_model(app, r, id);
  return r.model;
}
}  // namespace

TEST(LlmModelChoice, DefaultCatalogueAndOtherIds) {
  test_support::TempDir dir;
  shell::HeadlessApp headless(shell::AppConfig{}, shell::Paths::under(dir.path()));
  const shell::App& app = headless.app();
  const fs::path data = *app.path().app_data_dir();
  const auto& row = lw::llm_model_catalogue()[0];  // Qwen/Qwen3.5-2B
  const fs::path row_file = lw::llm_models_path(data, row);

  struct Case {
    std::optional<std::string> id;
    std::string bare, with_files;
  } cases[] = {
      {std::nullopt, "Qwen/Qwen3.5-4B", "bundled"},
      {"", "Qwen/Qwen3.5-4B", "bundled"},
      {" bundled ", "bundled", "bundled"},
      {"Qwen/Qwen3.5-4B", "Qwen/Qwen3.5-4B", "bundled"},
      {" Qwen/Qwen3.5-2B ", "Qwen/Qwen3.5-2B", "gguf:" + row_file.string()},
      {"qwen/qwen3.5-2b", "qwen/qwen3.5-2b", "qwen/qwen3.5-2b"},
      {" gguf:/x/y.gguf ", "gguf:/x/y.gguf", "gguf:/x/y.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(app, c.id), c.bare) << c.id.value_or("<none>");

  // Default weights of the plausible size and a catalogue file that its
  // sidecar vouches for (sparse files: no room taken, nothing hashed).
  const fs::path def = lw::default_weights_path(data);
  test_support::write_file(def, "");
  fs::resize_file(def, lw::kMinDefaultWeightsBytes);
  test_support::write_file(row_file, "");
  fs::resize_file(row_file, row.bytes);
  ASSERT_TRUE(lw::write_sha256_sidecar(row_file, row.sha256, row.bytes));
  for (const auto& c : cases) EXPECT_EQ(chosen(app, c.id), c.with_files) << c.id.value_or("<none>");

  // Nothing to fetch for any of these now.
  for (const auto& c : cases) EXPECT_TRUE(ensure_weights_for_chat(app, c.id)) << c.id.value_or("<none>");
}

// The pet's settings file: what loading makes of every kind of file, how a
// save writes it, and that the cache and the file never part ways.
#include "app_core/velm_pet/pet_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/headless.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace app_core::velm_pet;
using test_support::read_file;
using test_support::TempDir;

class PetSettings : public ::testing::Test {
 protected:
  TempDir tmp_{"velmora-pet"};
  std::unique_ptr<shell::HeadlessApp> headless_ = fresh_app();

  std::unique_ptr<shell::HeadlessApp> fresh_app() {
    return std::make_unique<shell::HeadlessApp>(shell::AppConfig{}, shell::Paths::under(tmp_.path()));
  }
  const shell::App& app() const { return headless_->app(); }
  fs::path file() const { return tmp_ / "config" / "velm-pet.json"; }
  std::vector<std::string> config_folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
    return names;
  }
};

// Each field is read on its own: one that does not read takes its default
// and the others, the switch above all, keep what the file says; a switch
// that did not read (or a file that did not read at all) is off, not the
// default's on. A file that did not wholly read is kept aside as
// velm-pet.json.bad and what did read is written back at once, so the next
// start finds the same record.
TEST_F(PetSettings, LoadingEveryKindOfFile) {
  const std::string padding(10u << 20, ' ');
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file; "<dir>"/"<fifo>": that in its place
    bool enabled;
    std::optional<PetPosition> position;
    bool kept_aside;
  } cases[] = {
      {"no file", std::nullopt, true, std::nullopt, false},
      {"empty", "", false, std::nullopt, true},
      {"not JSON", "enabled = false", false, std::nullopt, true},
      {"switched off", "{\n  \"enabled\": false,\n  \"x\": null,\n  \"y\": null\n}", false, std::nullopt, false},
      {"position without enabled", R"({"x":1,"y":2})", false, PetPosition{1, 2}, true},
      {"x only", R"({"enabled":false,"x":5})", false, std::nullopt, false},
      {"y null", R"({"enabled":false,"x":5,"y":null})", false, std::nullopt, false},
      {"whole and fractional numbers", R"({"enabled":true,"x":1792,"y":876.5})", true, PetPosition{1792, 876.5}, false},
      {"strings for numbers", R"({"enabled":false,"x":"5","y":"6"})", false, std::nullopt, true},
      {"a string for one number", R"({"enabled": false, "x": "100", "y": 200})", false, std::nullopt, true},
      {"a nested value", R"({"enabled":false,"x":{"at":[1]},"y":2})", false, std::nullopt, true},
      {"a number out of range", R"({"enabled":false,"x":1e400,"y":2})", false, std::nullopt, true},
      {"20,000 levels of nesting", R"({"enabled":false,"x":)" + deep + R"(,"y":2})", false, std::nullopt, true},
      {"cut text", R"({"enabled":false,"x":100,"y)", false, std::nullopt, true},
      {"cut inside the switch", R"({"enabled":fa)", false, std::nullopt, true},
      {"enabled as a string", R"({"enabled":"false"})", false, std::nullopt, true},
      {"key given twice alike", R"({"enabled":false,"enabled":false})", false, std::nullopt, false},
      {"key given twice with two values", R"({"enabled":false,"enabled":true})", false, std::nullopt, true},
      {"text after the object", R"({"enabled":false}})", false, std::nullopt, true},
      {"not an object", R"([{"enabled":false}])", false, std::nullopt, true},
      {"byte-order mark", "\xef\xbb\xbf{\"enabled\":false}", false, std::nullopt, false},
      {"not UTF-8 after the switch", "{\"enabled\":false,\"\xff\":1}", false, std::nullopt, true},
      {"other keys are passed over", R"({"size":[1],"enabled":false,"x":-40,"y":7})", false, PetPosition{-40, 7}, false},
      {"10 MB long", "{\"enabled\":false" + padding + "}", false, std::nullopt, true},
      {"a folder in its place", "<dir>", false, std::nullopt, true},
      {"a FIFO in its place", "<fifo>", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    headless_.reset();
    fs::remove_all(tmp_ / "config");
    if (c.content) {
      fs::create_directories(file().parent_path());
      if (*c.content == "<dir>") {
        fs::create_directories(file());
      } else if (*c.content == "<fifo>") {
        ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
      } else {
        test_support::write_file(file(), *c.content);
      }
    }
    headless_ = fresh_app();
    auto loaded = std::async(std::launch::async, [&] { return load_pet_config(app()); });
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the load blocked";
    const PetConfig got = loaded.get();
    EXPECT_EQ(got.enabled, c.enabled);
    const auto position = saved_position(got);
    ASSERT_EQ(position.has_value(), c.position.has_value());
    if (position) {
      EXPECT_EQ(position->x, c.position->x);
      EXPECT_EQ(position->y, c.position->y);
    }
    struct stat st {};
    const fs::path bad = fs::path(file()) += ".bad";
    EXPECT_EQ(::lstat(bad.c_str(), &st) == 0, c.kept_aside);
    if (c.kept_aside && c.content && *c.content != "<dir>" && *c.content != "<fifo>") {
      EXPECT_EQ(read_file(bad), *c.content);
    }
    if (c.kept_aside) {
      EXPECT_EQ(read_file(file()), pet_config_file_text(got));
      headless_ = fresh_app();
      EXPECT_EQ(load_pet_config(app()).enabled, c.enabled) << "at the second start";
      EXPECT_EQ(read_file(file()), pet_config_file_text(got));
    }
  }
}

// A file kept as a link (a dotfiles folder) stays a link: a save writes the
// linked file; a file that did not read is kept aside beside the linked
// file, the link staying. A link to nothing is the user's to mend: the pet
// stays off and nothing is written, at this start or the next.
TEST_F(PetSettings, ALinkedFileStaysALink) {
  const fs::path dotfiles = tmp_ / "dotfiles";
  const fs::path target = dotfiles / "pet.json";
  const struct {
    const char* name;
    std::optional<std::string> target_text;  // none: the link leads nowhere
    bool enabled;
  } cases[] = {
      {"a link to a file that reads", R"({"enabled":false,"x":10,"y":20})", false},
      {"a link to a file with a field that does not read", R"({"enabled":true,"x":"10","y":20})", true},
      {"a link to a cut file", R"({"enabled":tr)", false},
      {"a link to nothing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int start : {1, 2}) {
      SCOPED_TRACE(start == 1 ? "first start" : "second start");
      headless_.reset();
      if (start == 1) {
        fs::remove_all(tmp_ / "config");
        fs::remove_all(dotfiles);
        fs::create_directories(file().parent_path());
        fs::create_directories(dotfiles);
        if (c.target_text) test_support::write_file(target, *c.target_text);
        fs::create_symlink(target, file());
      }
      headless_ = fresh_app();
      test_support::LogCapture log;
      EXPECT_EQ(load_pet_config(app()).enabled, c.enabled);
      const auto saved = update_pet_config(app(), [](PetConfig& p) { p.x = 5, p.y = 6; });
      ASSERT_TRUE(fs::is_symlink(file()));
      EXPECT_EQ(fs::read_symlink(file()), target);
      if (!c.target_text) {
        // Nothing saved, and the answer says so.
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "could not save the pet's settings to " + file().string() +
                                     ": it is a link to nothing (No such file or directory (os error 2)), left as "
                                     "it is");
        EXPECT_FALSE(fs::exists(target));
        EXPECT_NE(log.text().find(file().string() + " is a link to nothing"), std::string::npos) << log.text();
        continue;
      }
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(read_file(target), pet_config_file_text(PetConfig{c.enabled, 5.0, 6.0}));
      if (start == 1 && *c.target_text != R"({"enabled":false,"x":10,"y":20})") {
        EXPECT_EQ(read_file(fs::path(target) += ".bad"), *c.target_text);
      }
    }
  }
}

TEST_F(PetSettings, SavesTheWholeFileThroughARename) {
  // The configuration folder does not exist yet: the save creates it.
  PetConfig moved{true, 1388.0, 752.0};
  save_pet_config(app(), moved);
  EXPECT_EQ(read_file(file()), "{\n  \"enabled\": true,\n  \"x\": 1388.0,\n  \"y\": 752.0\n}");
  EXPECT_EQ(config_folder_names(), std::vector<std::string>{"velm-pet.json"});  // no temporary file left

  // Another key is dropped at the next save; the file has no final line feed.
  test_support::write_file(file(), R"({"enabled":false,"x":1,"y":2,"skin":"cat"})");
  headless_ = fresh_app();
  update_pet_config(app(), [](PetConfig& c) { c.x = 3.5; });
  EXPECT_EQ(read_file(file()), "{\n  \"enabled\": false,\n  \"x\": 3.5,\n  \"y\": 2.0\n}");

  // The cache is the record for the rest of the run: edits by hand are not read.
  test_support::write_file(file(), R"({"enabled":true})");
  EXPECT_FALSE(load_pet_config(app()).enabled);

  // A temporary file a killed process left long ago is cleared at the next
  // first load; a fresh one (a write in progress) and other files are not.
  headless_ = fresh_app();
  const fs::path stale = file().parent_path() / ".velm-pet.json.999999-0.velmora-tmp";
  const fs::path fresh = file().parent_path() / ".velm-pet.json.999999-1.velmora-tmp";
  const fs::path other = file().parent_path() / ".settings.json.999999-0.velmora-tmp";
  for (const auto& p : {stale, fresh, other}) test_support::write_file(p, "{");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(2));
  load_pet_config(app());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(PetSettings, AFailedWriteIsLoggedAndTheCacheKeepsTheRecord) {
  test_support::LogCapture log;
  fs::create_directories(file());  // a folder where the file should be
  save_pet_config(app(), PetConfig{false, std::nullopt, std::nullopt});
  EXPECT_NE(log.text().find("ERROR app_core::velm_pet] [VelmPet] save config failed: Is a directory (os error 21)\n"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(load_pet_config(app()).enabled);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(config_folder_names(), std::vector<std::string>{"velm-pet.json"});

  // Without a configuration folder nothing is written and nothing logged;
  // the answer says so.
  shell::Paths paths = shell::Paths::under(tmp_.path());
  paths.app_config.clear();
  shell::HeadlessApp unresolved(shell::AppConfig{}, paths);
  const std::string before = log.text();
  const auto unsaved = save_pet_config(unresolved.app(), PetConfig{false, 1.0, 2.0});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().rfind("could not save the pet's settings: ", 0), 0u) << unsaved.error();
  EXPECT_FALSE(load_pet_config(unresolved.app()).enabled);
  EXPECT_EQ(log.text(), before);
}

TEST_F(PetSettings, ConcurrentChangesNeverLoseEachOther) {
  // A switch and a stream of position updates at once, many times over:
  // whichever runs last, neither undoes the other, and the file is always
  // the cached record.
  for (int round = 0; round < 200; ++round) {
    save_pet_config(app(), PetConfig{true, std::nullopt, std::nullopt});
    std::thread mover([&] {
      for (int i = 0; i < 5; ++i) update_pet_config(app(), [&](PetConfig& c) { c.x = i, c.y = round; });
    });
    std::thread switcher([&] { update_pet_config(app(), [](PetConfig& c) { c.enabled = false; }); });
    mover.join();
    switcher.join();
    const PetConfig cached = load_pet_config(app());
    ASSERT_FALSE(cached.enabled) << round;
    ASSERT_EQ(cached.x, 4.0) << round;
    ASSERT_EQ(read_file(file()), pet_config_file_text(cached)) << round;
  }
}

}  // namespace

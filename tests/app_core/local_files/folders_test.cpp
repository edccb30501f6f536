// Folder settings: reading never trusts or repairs the file, writing is
// byte-exact and whole, and a choice passes the picker and the probe first.
#include "app_core/file_ops/folders.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace local_files_test {
namespace {

namespace fo = app_core::file_ops;

// Puts the cache, download, export and screenshot folders through the same checks by giving each a
// row of names and function pointers that the tests loop over. A typical test prepares the
// settings file in the application-data folder, queues a dialog answer if it selects, calls show,
// select or reset, and compares the returned info and the bytes on disk. The answer has to be
// queued before select is called, as an empty queue counts as a cancel. Expected defaults are
// worked out from the fixture's paths, and a test that changes those must rebuild the application
// with make_app. Where messages differ between kinds, the functions are called directly.
struct Kind {
  const char* name;
  std::string_view file;
  std::string_view key;
  runtime::Result<fo::FolderInfo> (*show)(const shell::App&);
  runtime::Result<fo::FolderInfo> (*select)(const shell::App&);
  runtime::Result<fo::FolderInfo> (*reset)(const shell::App&);
  fs::path (*default_of)(const shell::Paths&);
};

// The cache row must stay first, because a test picks it as kKinds[0]. Its default is the cache
// root itself, while download and export use folders below that root and screenshots go under the
// pictures folder. The lambdas capture nothing, which lets them convert to plain function
// pointers.
const Kind kKinds[] = {
    {"cache", fo::kCacheConfigFile, fo::kCacheConfigKey, fo::get_cache_folder_path,
     fo::select_custom_cache_folder, fo::reset_cache_folder_to_default,
     [](const shell::Paths& p) { return p.app_cache; }},
    {"download", fo::kDownloadConfigFile, fo::kDownloadConfigKey, fo::get_download_folder_path,
     fo::select_custom_download_folder, fo::reset_download_folder_to_default,
     [](const shell::Paths& p) { return p.app_cache / "downloads"; }},
    {"export", fo::kExportConfigFile, fo::kExportConfigKey, fo::get_export_folder_path,
     fo::select_custom_export_folder, fo::reset_export_folder_to_default,
     [](const shell::Paths& p) { return p.app_cache / "exports"; }},
    {"screenshot", fo::kScreenshotConfigFile, fo::kScreenshotConfigKey,
     fo::get_screenshot_folder_path, fo::select_custom_screenshot_folder,
     fo::reset_screenshot_folder_to_default,
     [](const shell::Paths& p) { return p.pictures / "Velmora"; }},
};

class Folders : public LocalFiles {
 protected:
  fs::path settings(const Kind& k) { return paths.app_data / k.file; }
  // Expects the path and the default path to agree and is_custom to be false. The context text
  // tells which step of a loop failed. The first assertion keeps the later lines from reading a
  // failed result, but it ends only this helper.
  void expect_default(const Kind& k, const std::string& context) {
    auto info = k.show(app());
    ASSERT_TRUE(info) << k.name << " " << context << ": " << info.error();
    EXPECT_EQ(info->path, k.default_of(paths).string()) << k.name << " " << context;
    EXPECT_FALSE(info->is_custom) << k.name << " " << context;
    EXPECT_EQ(info->default_path, k.default_of(paths).string()) << k.name << " " << context;
  }
};

TEST_F(Folders, WithoutSettingsFileEveryKindShowsItsDefaultAndWritesNothing) {
  for (const auto& k : kKinds) {
    expect_default(k, "no file");
    // Showing a folder must not create the settings file as a side effect.
    EXPECT_FALSE(fs::exists(settings(k))) << k.name;
  }
  // The three user folders' defaults are created; the cache root is not.
  EXPECT_TRUE(fs::is_directory(paths.app_cache / "downloads"));
  EXPECT_TRUE(fs::is_directory(paths.app_cache / "exports"));
  EXPECT_TRUE(fs::is_directory(paths.pictures / "Velmora"));
  // The cache root is removed to show that asking for the cache folder reports its path without
  // making it again.
  fs::remove_all(paths.app_cache);
  expect_default(kKinds[0], "cache root missing");
  EXPECT_FALSE(fs::exists(paths.app_cache));
  EXPECT_EQ(fo::get_cache_dir(app()).value(), paths.app_cache);
}

TEST_F(Folders, GarbageSettingsMeanDefaultAndTheFileIsLeftAlone) {
  const fs::path gone = root / "gone";
  // KEY stands for the kind's real key and is filled in below. The cases cover broken JSON, a
  // wrong top-level type, wrong value types, an empty path, a missing path, invalid UTF-8 and an
  // empty file. The cases with another key or trailing text name the existing root, so the path
  // itself cannot be the reason for refusing them.
  const std::string contents[] = {
      "not json at all",
      "[\"/tmp\"]",
      "{\"KEY\": null}",
      "{\"KEY\": 5}",
      "{\"KEY\": \"\"}",
      "{\"other\": \"" + root.string() + "\"}",
      "{\"KEY\": \"" + gone.string() + "\"}",
      std::string("{\"KEY\": \"\xff\xfe\"}"),
      "{\"KEY\": \"" + root.string() + "\"} trailing",
      "",
  };
  for (const auto& k : kKinds) {
    // The text is copied for each kind, so the replacement always starts from the unfilled
    // pattern.
    for (std::string text : contents) {
      // The search starts over from the front after each replacement, so it ends only as long as
      // no real key contains KEY itself.
      for (auto pos = text.find("KEY"); pos != std::string::npos; pos = text.find("KEY"))
        text.replace(pos, 3, k.key);
      spit(settings(k), text);
      expect_default(k, text);
      // Falling back to the default must leave the bad file byte for byte as it was.
      EXPECT_EQ(slurp(settings(k)), text) << k.name;
    }
  }
}

TEST_F(Folders, StoredPathCountsWhileSomethingExistsThereEvenAFile) {
  for (const auto& k : kKinds) {
    const fs::path custom = root / (std::string("custom-") + k.name);
    const fs::path file = root / (std::string("file-") + k.name);
    spit(file, "x");
    fs::create_directories(custom);
    spit(settings(k), "{\"" + std::string(k.key) + "\": \"" + custom.string() + "\"}");
    auto info = k.show(app());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->path, custom.string());
    EXPECT_TRUE(info->is_custom);
    EXPECT_EQ(info->default_path, k.default_of(paths).string());

    // Only the folder goes away and the settings file stays. The stored path is checked again at
    // each call, so making the folder again brings the custom path back without a new choice.
    fs::remove(custom);
    expect_default(k, "custom deleted");
    fs::create_directories(custom);
    EXPECT_TRUE(k.show(app())->is_custom) << "counts again once it exists again";

    // A plain file at the stored path is enough, because the rule asks for existence and not for a
    // folder.
    spit(settings(k), "{\"" + std::string(k.key) + "\": \"" + file.string() + "\"}");
    EXPECT_EQ(k.show(app())->path, file.string());
  }
  // The folders in use follow the same rule.
  EXPECT_EQ(fo::get_cache_dir(app()).value(), root / "file-cache");
  EXPECT_EQ(fo::get_download_dir(app()).value(), root / "file-download");
  EXPECT_EQ(fo::get_export_dir(app()).value(), root / "file-export");
  EXPECT_EQ(fo::get_screenshot_dir(app()).value(), root / "file-screenshot");
}

TEST_F(Folders, SelectWritesTheFileByteExactAndLeavesNoProbeOrTemporaryFile) {
  // The name holds quotes, a backslash and non-ASCII letters, so the written JSON has to escape
  // the first two and keep the letters as UTF-8.
  const fs::path chosen = root / "my \"videos\" \\ 视频";
  fs::create_directories(chosen);
  for (const auto& k : kKinds) {
    // The file starts with a second key, which shows that select writes the file anew instead of
    // merging into it.
    spit(settings(k), "{\"older\": 1, \"" + std::string(k.key) + "\": \"x\"}");
    headless().push_dialog_answer(shell::DialogResult::ok({chosen.string()}));
    auto info = k.select(app());
    ASSERT_TRUE(info) << k.name << ": " << info.error();
    EXPECT_EQ(info->path, chosen.string());
    EXPECT_TRUE(info->is_custom);
    EXPECT_EQ(info->default_path, k.default_of(paths).string());
    // The root is put in unescaped, which holds as long as its path has no quotes or backslashes.
    const std::string escaped = root.string() + "/my \\\"videos\\\" \\\\ 视频";
    // The layout is exact: two spaces of indent, a space after the colon and no newline at the
    // end.
    EXPECT_EQ(slurp(settings(k)), "{\n  \"" + std::string(k.key) + "\": \"" + escaped + "\"\n}");
    EXPECT_FALSE(fs::exists(chosen / ".velmora_test"));
    EXPECT_TRUE(k.show(app())->is_custom);

    ASSERT_TRUE(k.reset(app()));
    // Reset keeps the file and the key and stores an empty path, which the readers take as the
    // default.
    EXPECT_EQ(slurp(settings(k)), "{\n  \"" + std::string(k.key) + "\": \"\"\n}");
    expect_default(k, "after reset");
  }
  // Only the four settings files are in the application-data folder.
  std::size_t files = 0;
  // A temporary file left behind would raise the count or fail the name check.
  for (const auto& e : fs::directory_iterator(paths.app_data)) {
    ++files;
    EXPECT_NE(e.path().string().find("_config.json"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 4u);
  const std::string log = log_text();
  // The cache has log texts of its own, while the download message carries the settings key in
  // brackets.
  EXPECT_NE(log.find("已设置自定义缓存目录: " + chosen.string()), std::string::npos) << log;
  EXPECT_NE(log.find("已设置自定义目录 [custom_download_dir]: " + chosen.string()), std::string::npos);
  EXPECT_NE(log.find("已重置为默认截图目录: " + (paths.pictures / "Velmora").string()),
            std::string::npos);
  EXPECT_NE(log.find("已重置为默认缓存目录: " + paths.app_cache.string()), std::string::npos);
}

TEST_F(Folders, SelectRefusalsLeaveTheSettingsFileAsItWas) {
  const fs::path locked = root / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  // A link planted under the probe's name in a shared folder is not written through.
  const fs::path shared = root / "shared";
  const fs::path victim = root / "victim.txt";
  spit(victim, "precious");
  fs::create_directories(shared);
  fs::create_symlink(victim, shared / ".velmora_test");

  for (const auto& k : kKinds) {
    // This one-line form differs from the layout the writer produces, so even a rewrite with the
    // same empty value would show at the end of the loop.
    const std::string before = "{\"" + std::string(k.key) + "\": \"\"}";
    spit(settings(k), before);
    auto cancelled = k.select(app());  // the queue is empty: the user cancels
    EXPECT_EQ(cancelled.error(), "未选择文件夹");
    // An answer with no folder in it is not a cancel and gets its own message.
    headless().push_dialog_answer(shell::DialogResult::ok({}));
    EXPECT_EQ(k.select(app()).error(), "接收选择结果失败: receiving on a closed channel");
    // Mode 0555 does not stop root from writing, so this case is left out there.
    if (!running_as_root()) {
      headless().push_dialog_answer(shell::DialogResult::ok({locked.string()}));
      EXPECT_EQ(k.select(app()).error(), "所选目录不可写，请选择其他目录");
    }
    headless().push_dialog_answer(shell::DialogResult::ok({shared.string()}));
    EXPECT_EQ(k.select(app()).error(), "所选目录不可写，请选择其他目录");
    EXPECT_EQ(slurp(victim), "precious");
    // A missing folder is refused like one that cannot be written, not created.
    headless().push_dialog_answer(shell::DialogResult::ok({(root / "missing").string()}));
    EXPECT_EQ(k.select(app()).error(), "所选目录不可写，请选择其他目录");
    EXPECT_EQ(slurp(settings(k)), before) << k.name;
  }
  // Each kind opens one dialog per select: cancel, empty answer, locked, shared and missing make
  // 5, so 4 kinds give 20, or 16 as root without the locked case.
  EXPECT_EQ(headless().dialogs().size(), running_as_root() ? 16u : 20u);
  EXPECT_EQ(headless().dialogs().front().kind, shell::DialogRequest::Kind::OpenFolder);
}

TEST_F(Folders, ReadersNeverSeeAHalfWrittenSettingsFile) {
  fs::path chosen = root;  // a long path makes a long file
  // Ten names of 200 letters give a path of over 2000 bytes while each single name stays below the
  // usual limit of 255.
  for (int i = 0; i < 10; ++i) chosen /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(chosen);
  const std::string full =
      "{\n  \"custom_export_dir\": \"" + chosen.string() + "\"\n}";
  const std::string empty = "{\n  \"custom_export_dir\": \"\"\n}";
  // Gives the reader a complete file from the start; a missing one reads as empty text and would
  // count as torn.
  ASSERT_TRUE(fo::write_custom_dir(app(), fo::kExportConfigFile, fo::kExportConfigKey, std::nullopt));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = slurp(paths.app_data / fo::kExportConfigFile);
      // Just two contents are ever written, so anything else is a partial write.
      if (seen != full && seen != empty) ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Even rounds store the long path and odd rounds the empty one, so the length changes at each
    // write and a file rewritten in place could be caught cut short.
    ASSERT_TRUE(fo::write_custom_dir(app(), fo::kExportConfigFile, fo::kExportConfigKey,
                                     i % 2 ? std::nullopt : std::optional<std::string>(chosen.string())));
  }
  // The reader loops until this flag is set, so it must come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(Folders, LeftoverProbeIsReplacedAndRemoved) {
  const fs::path chosen = root / "chosen";
  // Writing the old probe also creates the chosen folder. An ordinary file left under the probe's
  // name does not block the choice, unlike the link in the refusal test.
  spit(chosen / ".velmora_test", "old");
  headless().push_dialog_answer(shell::DialogResult::ok({chosen.string()}));
  ASSERT_TRUE(fo::select_custom_download_folder(app()));
  EXPECT_FALSE(fs::exists(chosen / ".velmora_test"));
}

TEST_F(Folders, UnresolvableFoldersGiveTheirMessages) {
  // Without a pictures folder the screenshots fall back to a folder in the application data, which
  // is created on the way.
  paths.pictures.clear();
  make_app();
  EXPECT_EQ(fo::default_screenshot_dir(app()).value(), paths.app_data / "screenshots");
  EXPECT_TRUE(fs::is_directory(paths.app_data / "screenshots"));

  // With both folders unknown, the message shows which one is needed first. Showing the export
  // folder fails on the cache folder, where its default lies, while resetting the download folder
  // fails on the application data, where its settings lie.
  paths.app_cache.clear();
  paths.app_data.clear();
  make_app();
  EXPECT_EQ(fo::get_cache_dir(app()).error(), "无法获取缓存目录: unknown path: app cache");
  EXPECT_EQ(fo::get_cache_folder_path(app()).error(), "无法获取默认缓存目录: unknown path: app cache");
  EXPECT_EQ(fo::get_export_folder_path(app()).error(), "无法获取应用缓存目录: unknown path: app cache");
  EXPECT_EQ(fo::get_screenshot_folder_path(app()).error(), "无法获取应用数据目录: unknown path: app data");
  EXPECT_EQ(fo::reset_download_folder_to_default(app()).error(),
            "无法获取应用数据目录: unknown path: app data");
}

TEST_F(Folders, SettingsFolderThatCannotBeCreatedOrWritten) {
  // The application-data folder's place is taken by a file.
  spit(paths.app_data, "not a folder");
  EXPECT_EQ(fo::reset_export_folder_to_default(app()).error().rfind("创建配置目录失败: ", 0), 0u);
  // The file has to go first, or the folders below could not be created in its place.
  fs::remove(paths.app_data);
  // The settings file's place is taken by a folder.
  fs::create_directories(paths.app_data / "cache_config.json");
  auto reset = fo::reset_cache_folder_to_default(app());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().rfind("保存缓存配置失败: ", 0), 0u) << reset.error();
  fs::create_directories(paths.app_data / "export_config.json");
  // The export folder reports a failed save in other words than the cache does, so each text is
  // checked by itself.
  EXPECT_EQ(fo::reset_export_folder_to_default(app()).error().rfind("保存目录配置失败: ", 0), 0u);
  // Default folder blocked by a file: show fails even with a custom folder set.
  spit(paths.app_cache / "downloads", "x");
  spit(paths.app_data / "download_config.json",
       "{\"custom_download_dir\": \"" + root.string() + "\"}");
  auto show = fo::get_download_folder_path(app());
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().rfind("创建默认下载目录失败: ", 0), 0u) << show.error();
}

TEST_F(Folders, ExportFolderInUseThatCannotBeMade) {
  // The default export folder's place is taken by a file, and no custom folder is set.
  spit(paths.app_cache / "exports", "x");
  // With no custom folder set, asking for the folder in use also creates the default, and so it
  // can fail on the disk.
  auto in_use = fo::get_export_dir(app());
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error(), "创建默认导出目录失败: Not a directory (os error 20)");
  // A cache folder below a file cannot be made either.
  fs::remove(paths.app_cache / "exports");
  fs::remove_all(paths.app_cache);
  spit(paths.app_cache, "x");
  in_use = fo::get_export_dir(app());
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().rfind("创建默认导出目录失败: ", 0), 0u) << in_use.error();
  // Here the lookup of the cache folder fails before anything is created, which gives a different
  // message from the two above.
  paths.app_cache.clear();
  make_app();
  EXPECT_EQ(fo::get_export_dir(app()).error(), "无法获取应用缓存目录: unknown path: app cache");
}

}  // namespace
}  // namespace local_files_test

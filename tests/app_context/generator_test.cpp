/*
 * Packs small export folders into table images and reads them back through EmbeddedAssets,
 * checking keys, contents, warnings and refusals. Some cases start the generator program as a
 * child process through run_generator and judge it by exit status and standard error; the others
 * call scan_export and build_image in this process. Where both steps run here, the scanned files
 * are moved into the builder and the finished bytes are opened as a table. The tests share no
 * state, and those that need files on disk create their own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>
#include <map>
#include <random>

#include "app_context/embedded_assets.h"
#include "image_builder.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using app_context::EmbeddedAssets;
using app_context_test::TempDir;

namespace {

std::string read_all(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so the export test asserts exit status
  // 0 before it compares image bytes.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the generator as the build does; returns its exit status.
int run_generator(const std::vector<std::string>& args, std::string* err = nullptr) {
  TempDir errdir;
  fs::path errfile = errdir.path() / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // Redirected in the child only, so the test's own error stream stays as it was.
    FILE* f = std::freopen(errfile.c_str(), "w", stderr);
    (void)f;
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(EMBED_ASSETS_EXE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer after the last argument. The other pointers lead into the child's
    // copy of args, which lasts until the program is replaced.
    argv.push_back(nullptr);
    execv(EMBED_ASSETS_EXE, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers inherited
    // from the parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  int status = 0;
  // Waiting comes before reading, so the error file holds all the child wrote.
  waitpid(pid, &status, 0);
  if (err) *err = read_all(errfile);
  // A child ended by a signal has no exit status and gives -1, which matches none of the codes the
  // tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A generated export the size of a real one in file count: every key is
// found through the image the generator program wrote, and keys that are
// absent (with the same lengths as present ones) are not.
TEST(Generator, EmbedsAGeneratedExportOfThousandsOfFiles) {
  TempDir dir;
  fs::path exp = dir.path() / "export";
  std::map<std::string, std::string> files;
  // The fixed seed gives the same names and sizes on each run.
  std::mt19937 rng(42);
  const char* locales[] = {"de", "en", "ja", "zh", "zh-TW"};
  for (int i = 0; i < 3180; ++i) {
    std::string rel;
    // Four name shapes take turns, 795 files each. For i = 5 the rest is 1 and 5 % 5 is 0, which
    // gives locales/de/ns5.json.
    switch (i % 4) {
      case 0: rel = fmt::format("_next/static/chunks/{:016x}.js", rng()); break;
      case 1: rel = fmt::format("locales/{}/ns{}.json", locales[i % 5], i); break;
      case 2: rel = fmt::format("route{}/page.html", i); break;
      default: rel = fmt::format("video/[id{}].html", i); break;
    }
    // The content starts with the file's own name, so a lookup that lands on the wrong entry shows
    // up as a mismatch. The padding runs from 0 to 299 characters.
    std::string content = fmt::format("file {} {}", rel, std::string(rng() % 300, 'z'));
    files[rel] = content;
    dir.write("export/" + rel, content);
  }
  dir.write("export/index.html", "<html>main</html>");
  files["index.html"] = "<html>main</html>";

  fs::path image = dir.path() / "out.bin", asm_file = dir.path() / "out.S";
  ASSERT_EQ(run_generator({"--quality", "1", "--image", image, "--asm", asm_file, exp}), 0);
  std::string bytes = read_all(image);
  auto assets = EmbeddedAssets::from_image(bytes.data(), bytes.size());
  ASSERT_TRUE(assets) << assets.error();
  EXPECT_EQ(assets->size(), files.size());
  // One displacement for every five keys, rounded up: 3181 files give 3185 / 5 = 637.
  EXPECT_EQ(assets->displacement_count(), (files.size() + 4) / 5);
  for (const auto& [rel, content] : files) {
    auto got = assets->get("/" + rel);
    ASSERT_TRUE(got) << rel;
    EXPECT_EQ(*got, content);
    std::string absent = "/" + rel;
    // Swaps the middle character for one that no generated name contains: /index.html becomes
    // /inde#.html. The length stays the same, so length alone cannot tell the key is absent.
    absent[absent.size() / 2] = absent[absent.size() / 2] == '#' ? '%' : '#';
    EXPECT_FALSE(assets->find_compressed(absent)) << absent;
  }
  // The assembler file pulls the image in by its absolute path.
  std::string asm_text = read_all(asm_file);
  EXPECT_NE(asm_text.find(".incbin \"" + fs::absolute(image).string() + "\""), std::string::npos);
  EXPECT_NE(asm_text.find("velmora_ui_assets_end:"), std::string::npos);

  // The same export gives the same image.
  fs::path again = dir.path() / "again.bin";
  ASSERT_EQ(run_generator({"--quality", "1", "--image", again, "--asm", asm_file, exp}), 0);
  EXPECT_EQ(read_all(again), bytes);
}

TEST(Generator, RefusesBadInvocationsAndExports) {
  TempDir dir;
  std::string err;
  fs::path img = dir.path() / "o.bin", s = dir.path() / "o.S";
  // Exit status 1 stands for a missing or empty export and for quality 12; status 2 for a command
  // line without --asm, an unknown option or a symbol with a space in it.
  EXPECT_EQ(run_generator({"--image", img, "--asm", s, (dir.path() / "missing").string()}, &err), 1);
  EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(run_generator({"--image", img, "--asm", s, (dir.path() / "empty").string()}, &err), 1);
  EXPECT_NE(err.find("holds no files"), std::string::npos) << err;
  EXPECT_EQ(run_generator({"--image", img, (dir.path() / "empty").string()}), 2);
  EXPECT_EQ(run_generator({"--bogus"}), 2);
  // This export is valid, so the refusals after it come from the options alone.
  dir.write("one/index.html", "x");
  EXPECT_EQ(run_generator({"--quality", "12", "--image", img, "--asm", s, (dir.path() / "one").string()}), 1);
  EXPECT_EQ(run_generator({"--symbol", "bad name", "--image", img, "--asm", s,
                           (dir.path() / "one").string()}), 2);
  EXPECT_FALSE(fs::exists(img));  // nothing half-written on failure
}

TEST(ExportScan, HandlesLinksEmptyFilesAndOddNames) {
  TempDir dir;
  fs::path exp = dir.path() / "export";
  dir.write("export/index.html", "main");
  dir.write("export/empty.txt", "");
  dir.write("export/sub/real.js", "real");
  dir.write("export/名前 with space.json", "{}");
  dir.write("outside/secret.txt", "secret");
  // Link targets are resolved from the folder that holds the link. The alias gets a key of its own
  // with the target's bytes, so "real" appears twice in the result.
  fs::create_symlink("sub/real.js", exp / "alias.js");            // inside: embedded
  fs::create_symlink("../outside/secret.txt", exp / "leak.txt");  // outside: skipped
  fs::create_symlink("nowhere.js", exp / "dangling.js");          // dangling: skipped
  fs::create_directory_symlink("sub", exp / "loop");             // folder link: skipped
  fs::create_directory_symlink("..", exp / "sub/up");            // would loop: skipped
  // Opening a pipe for reading would block until a writer came, so the scan has to tell it by its
  // type.
  ASSERT_EQ(mkfifo((exp / "pipe").c_str(), 0600), 0);              // special file: skipped

  auto scan = embed_assets::scan_export(exp);
  ASSERT_TRUE(scan) << scan.error();
  std::map<std::string, std::string> got;
  for (const auto& f : scan->files) got[f.key] = f.bytes;
  std::map<std::string, std::string> want = {{"/alias.js", "real"},
                                             {"/empty.txt", ""},
                                             {"/index.html", "main"},
                                             {"/sub/real.js", "real"},
                                             {"/名前 with space.json", "{}"}};
  EXPECT_EQ(got, want);
  // One warning each for leak.txt, dangling.js, loop, sub/up and pipe.
  EXPECT_EQ(scan->warnings.size(), 5u);
  // A warning may name the link, but neither the target's name nor its content.
  for (const auto& w : scan->warnings) EXPECT_EQ(w.find("secret"), std::string::npos);

  auto img = embed_assets::build_image(std::move(scan->files), {});
  ASSERT_TRUE(img);
  auto assets = EmbeddedAssets::from_image(img->data(), img->size());
  ASSERT_TRUE(assets);
  // An empty file is a hit with an empty string, which differs from the empty optional of a miss.
  EXPECT_EQ(assets->get("/empty.txt"), std::optional<std::string>(""));
  EXPECT_EQ(assets->get("/名前 with space.json"), std::optional<std::string>("{}"));
}

TEST(ExportScan, RefusesNamesThatAreNotUtf8) {
  TempDir dir;
  dir.write("export/index.html", "main");
  dir.write(std::string("export/bad\xff\xfe.js"), "x");
  auto scan = embed_assets::scan_export(dir.path() / "export");
  ASSERT_FALSE(scan);
  // The doubled backslashes mean that the message spells the bad bytes out as \xff\xfe instead of
  // repeating them raw.
  EXPECT_NE(scan.error().find("not UTF-8: bad\\xff\\xfe.js"), std::string::npos) << scan.error();
}

TEST(ExportScan, Utf8Validation) {
  EXPECT_TRUE(embed_assets::is_valid_utf8("plain/ascii.js"));
  EXPECT_TRUE(embed_assets::is_valid_utf8("影音/ü/😀"));
  // The payload bits of c0 af give 0x2f, which fits in one byte. In the same way ed a0 80 gives
  // U+D800 and f4 90 80 80 gives U+110000.
  EXPECT_FALSE(embed_assets::is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(embed_assets::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(embed_assets::is_valid_utf8("\xe4\xbd"));          // cut short
  EXPECT_FALSE(embed_assets::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(ImageBuilder, RefusesDuplicateKeys) {
  auto r = embed_assets::build_image({{"/a", "1"}, {"/a", "2"}}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("duplicate key /a"), std::string::npos);
}

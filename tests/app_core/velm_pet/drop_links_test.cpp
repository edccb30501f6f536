// Links from files dropped on the pet: one table of real files (names and
// contents as other programs write them, and hostile ones), then the parser
// rules that a file name cannot show.
#include "app_core/velm_pet/drop_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace app_core::velm_pet;
using test_support::TempDir;

// A text property list as macOS writes it for a dragged link.
std::string webloc_xml(const std::string& url) {
  // The link is pasted in without XML escaping, so callers pass "&amp;" themselves. The table
  // expects that text back unchanged, because entities are not decoded.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n\t<key>URL</key>\n\t<string>" +
         url + "</string>\n</dict>\n</plist>\n";
}

// The binary form: a dictionary of one key, the link as an ASCII string
// object, then the offset table and trailer.
std::string webloc_binary(const std::string& url) {
  std::string s = "bplist00\xd1\x01\x02SURL_\x10";
  // The length is stored in one byte, so the link must be shorter than 256 bytes; the one used
  // below has 23.
  s += static_cast<char>(url.size());
  s += url;
  // The explicit length of 11 is needed because the literal holds zero bytes, at the first of
  // which a plain C string would end. The byte straight after the link is 0x08, so the parser must
  // end a link at a control byte too.
  s += std::string("\x08\x0b\x0f\x00\x00\x00\x00\x00\x00\x01\x01", 11);
  s += std::string(21, '\0');
  return s;
}

// Takes ASCII only. Each character is followed by a zero byte, so "URL=" never appears as four
// adjacent bytes and the parser finds no link in such a file.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Makes each table row as a real entry on disk, reads them all through the filter, then compares
// by index. The rows cover the extension check, the file kind, the size limit and the text rules
// together.
TEST(DroppedLinks, FilesOnDisk) {
  TempDir tmp("velmora-drops");
  // Extensions match in any case, but ".url" is a bare hidden name with no extension. In ftp.url
  // the first URL= line decides, so the later https one is not used. A .desktop file needs
  // Type=Link and a URL within [Desktop Entry]. In at-limit.url the first line is 30 bytes, so the
  // padding brings the file to exactly kMaxShortcutFileBytes, which is still accepted.
  const struct {
    const char* name;
    std::string content;  // "<dir>" and "<fifo>" make that instead of a file
    // Empty means the path must give no link at all.
    std::optional<std::string> link;
  } cases[] = {
      {"windows.url", "[InternetShortcut]\r\nURL=https://example.com/a?b=1\r\nIconIndex=0\r\n",
       "https://example.com/a?b=1"},
      {"Upper.URL", "[InternetShortcut]\nURL=http://example.com/upper\n", "http://example.com/upper"},
      {"Mixed.WebLoc", webloc_xml("https://example.com/w?x=1&amp;y=2"), "https://example.com/w?x=1&amp;y=2"},
      {"binary.webloc", webloc_binary("https://example.com/bin"), "https://example.com/bin"},
      {"indented.url", "[InternetShortcut]\n \t URL=  https://example.com/sp  \t\n", "https://example.com/sp"},
      {"ftp.url", "[InternetShortcut]\nURL=ftp://example.com/f\nURL=https://example.com/later\n", std::nullopt},
      {"utf16.url", utf16le("[InternetShortcut]\r\nURL=https://example.com/u16\r\n"), std::nullopt},
      {"linux-link.desktop", "[Desktop Entry]\nEncoding=UTF-8\nName=Example\nType=Link\nURL=https://example.com/d\n"
                             "Icon=text-html\n",
       "https://example.com/d"},
      {"spaced.desktop", "# saved by a file manager\n[Desktop Entry]\nURL = https://example.com/e\nType = Link\n",
       "https://example.com/e"},
      {"app.desktop", "[Desktop Entry]\nType=Application\nExec=xdg-open https://example.com/x\n"
                      "URL=https://example.com/x\n",
       std::nullopt},
      {"other-group.desktop", "[Desktop Entry]\nType=Link\n[Desktop Action x]\nURL=https://example.com/g\n",
       std::nullopt},
      {"file-link.desktop", "[Desktop Entry]\nType=Link\nURL=file:///etc/passwd\n", std::nullopt},
      {"a.url", "<dir>", std::nullopt},
      {"b.url", "<fifo>", std::nullopt},
      {"notes.url.txt", "URL=https://example.com/txt\n", std::nullopt},
      {"shortcut.lnk", "URL=https://example.com/lnk\n", std::nullopt},
      {".url", "URL=https://example.com/hidden\n", std::nullopt},
      {"picture.png", "\x89PNG\r\n\x1a\nhttp://example.com/in-a-picture", std::nullopt},
      {"empty.url", "", std::nullopt},
      {"huge.url", "<100 MB>", std::nullopt},
      {"at-limit.url", "URL=https://example.com/limit\n" + std::string(kMaxShortcutFileBytes - 30, ' '),
       "https://example.com/limit"},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) {
    const fs::path p = tmp / c.name;
    if (c.content == "<dir>") {
      fs::create_directories(p);
    } else if (c.content == "<100 MB>") {
      // A valid link stands at the very start, so reading just the beginning would find it. The
      // expected empty result shows that an oversized file is refused whole.
      tmp.write(c.name, "URL=https://example.com/huge\n");
      fs::resize_file(p, 100u << 20);  // sparse: cheap to make, costly to read
    } else if (c.content == "<fifo>") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);  // no writer: a plain open would wait forever
    } else {
      tmp.write(c.name, c.content);
    }
    // Added for every row, whatever kind of entry was made, so that paths, results and cases share
    // one index.
    paths.push_back(p);
  }
  // Off the test's thread, so a read that blocks fails the test instead of hanging it.
  auto read_all = std::async(std::launch::async, [&] {
    std::vector<std::optional<std::string>> got;
    // The filter is called for directories, the FIFO and the huge file as well; it has to turn
    // them down itself.
    for (const auto& p : paths) got.push_back(pet_drop_url_filter(p));
    return got;
  });
  ASSERT_EQ(read_all.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a drop read blocked";
  // Calling get also rethrows anything the reader threw, so an exception in the filter fails the
  // test here.
  const auto got = read_all.get();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].link) << cases[i].name;

  // In drop order, only the paths that hold a link.
  const std::vector<fs::path> dropped = {tmp / "Upper.URL", tmp / "picture.png", tmp / "windows.url"};
  // Upper.URL comes before windows.url here, the reverse of the table, so the result must follow
  // the drop order. The picture leaves no gap or empty entry.
  EXPECT_EQ(dropped_links(dropped), (std::vector<std::string>{"http://example.com/upper", "https://example.com/a?b=1"}));
}

TEST(DroppedLinks, LinkRulesOfTheFileText) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> link;
  } cases[] = {
      {"lower-case key is found by the search", "url=https://example.com/a b\n", "https://example.com/a"},
      {"http before https wins over order", "x https://example.com/s y http://example.com/p z",
       "http://example.com/p"},
      {"search stops at a quote", "href=\"http://example.com/q\"", "http://example.com/q"},
      {"search stops at a replaced invalid byte", "see http://example.com/\xff/more", "http://example.com/"},
      {"search stops at a non-ASCII character", "http://example.com/caf\xc3\xa9", "http://example.com/caf"},
      {"https alone is too short", "open https:// now", std::nullopt},
      {"http and two characters is enough", "http://ab", "http://ab"},
      {"a URL= line without http ends the search", "URL=mailto:a@b.c\nhttp://example.com/", std::nullopt},
      {"a URL= line needs no minimum length", "URL=http", "http"},
      {"the key is case-sensitive, the value prefix too", "URL=HTTP://EXAMPLE.COM\n", std::nullopt},
      {"a document-type address is not the link", "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<string>https://example.com/t</string>",
       "https://example.com/t"},
      {"a CR before LF belongs to the break", "URL=https://example.com/r\r\n", "https://example.com/r"},
      {"no link at all", "[InternetShortcut]\nIconIndex=0\n", std::nullopt},
  };
  // Each row is independent, and a failure prints its name while the others still run.
  for (const auto& c : cases) EXPECT_EQ(extract_url_from_shortcut_file(c.bytes), c.link) << c.name;
}

}  // namespace

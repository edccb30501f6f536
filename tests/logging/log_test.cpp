#include "runtime/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include "support/temp_dir.h"

namespace {

struct FilterCase {
  const char* spec;
  const char* target;
  logging::Level level;
  bool expected;
};

TEST(LogFilter, LongestMatchingPrefixDecides) {
  const FilterCase cases[] = {
      // The windowed face's defaults.
      {logging::kDefaultFilter, "app_core", logging::Level::Debug, true},
      {logging::kDefaultFilter, "app_core::setup", logging::Level::Debug, true},
      {logging::kDefaultFilter, "app_core::setup", logging::Level::Trace, false},
      {logging::kDefaultFilter, "app", logging::Level::Debug, true},
      {logging::kDefaultFilter, "application", logging::Level::Debug, true},  // prefix, not path
      {logging::kDefaultFilter, "shell::wm", logging::Level::Info, false},
      {logging::kDefaultFilter, "shell::wm", logging::Level::Warn, true},
      {logging::kDefaultFilter, "shell::wm::events", logging::Level::Info, false},
      {logging::kDefaultFilter, "reqwest", logging::Level::Info, true},
      {logging::kDefaultFilter, "reqwest", logging::Level::Debug, false},
      // No default directive: unmatched targets are off.
      {"app=info", "other", logging::Level::Error, false},
      {"app=info", "app_core", logging::Level::Info, true},
      // A bare target enables every level of it.
      {"warn,app_core::ocr", "app_core::ocr", logging::Level::Trace, true},
      {"warn,app_core::ocr", "app_core::stt", logging::Level::Info, false},
      // Later directives for the same target replace earlier ones.
      {"app=trace,app=error", "app_core", logging::Level::Warn, false},
      // Level names are case-insensitive; "off" silences.
      {"INFO,app_core=OFF", "app_core", logging::Level::Error, false},
      {"INFO,app_core=OFF", "shell", logging::Level::Info, true},
      // Unreadable directives are skipped, the rest applies.
      {"app=loud,=info,debug", "app_core", logging::Level::Debug, true},
      {"a=b=c,error", "a", logging::Level::Warn, false},
      {"", "app_core", logging::Level::Error, false},
      {" info , app = debug ", "app_core", logging::Level::Debug, true},
      // A message regex after "/" is ignored, not taken as part of a level.
      {"debug/needle", "x", logging::Level::Debug, true},
  };
  for (const auto& c : cases) {
    auto filter = logging::Filter::parse(c.spec);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.expected)
        << "spec=" << c.spec << " target=" << c.target << " level=" << logging::level_name(c.level);
  }
}

TEST(LogLine, FormatHasTimeOffsetLevelTargetAndMessage) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2025-03-01 06:05:09.123456789 UTC is 14:05:09.123 at +0800.
  long long nanos = 1740809109LL * 1'000'000'000 + 123'456'789;
  EXPECT_EQ(logging::format_line(nanos, logging::Level::Warn, "app_core::setup", "hello"),
            "[2025-03-01 14:05:09.123 +0800 WARN app_core::setup] hello");
  setenv("TZ", "America/St_Johns", 1);  // a negative offset with minutes
  tzset();
  EXPECT_EQ(logging::format_line(nanos, logging::Level::Error, "app_core", "x"),
            "[2025-03-01 02:35:09.123 -0330 ERROR app_core] x");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(logging::format_line(0, logging::Level::Trace, "t", ""), "[1970-01-01 00:00:00.000 +0000 TRACE t] ");
  unsetenv("TZ");
  tzset();
}

TEST(LogQuoted, DebugFormOfPaths) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"/home/a/velmora.log", "\"/home/a/velmora.log\""},
      {"C:\\Users\\a", "\"C:\\\\Users\\\\a\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"\x01", "\"\\u{1}\""},
      {"a\xc2\x85" "b", "\"a\\u{85}b\""},  // C1 control (NEL)
      {"\x7f\r\\", "\"\\u{7f}\\r\\\\\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"日本 é", "\"日本 é\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // printable beyond the BMP
      // not printable: format, separators other than the space, private use,
      // surrogate-free unassigned, noncharacters
      {"\xe2\x80\x8b", "\"\\u{200b}\""},      // U+200B zero width space (Cf)
      {"\xc2\xa0", "\"\\u{a0}\""},             // U+00A0 no-break space (Zs)
      {"\xe3\x80\x80", "\"\\u{3000}\""},      // U+3000 ideographic space (Zs)
      {"\xef\xbb\xbf", "\"\\u{feff}\""},      // U+FEFF (Cf)
      {"\xe2\x80\xae", "\"\\u{202e}\""},      // U+202E right-to-left override (Cf)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},      // U+2028 line separator (Zl)
      {"\xe2\x80\xa9", "\"\\u{2029}\""},      // U+2029 paragraph separator (Zp)
      {"\xee\x80\x80", "\"\\u{e000}\""},      // U+E000 private use (Co)
      {"\xcd\xb8", "\"\\u{378}\""},            // U+0378 unassigned (Cn)
      {"\xef\xbf\xbf", "\"\\u{ffff}\""},      // U+FFFF noncharacter (Cn)
      {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},  // U+E0001 language tag (Cf)
      // combining marks, also after a base letter
      {"e\xcc\x81", "\"e\\u{301}\""},          // U+0301 combining acute accent
      {"\xe2\x83\x9d", "\"\\u{20dd}\""},      // U+20DD combining enclosing circle (Me)
      // bytes that are not UTF-8, one by one
      {"a\xff\xc3", "\"a\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate
  };
  for (auto [in, out] : cases) EXPECT_EQ(logging::quoted(in), out);
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::reset_logger_for_tests();
    path_ = (dir_ / "velmora.log").string();
  }
  void TearDown() override {
    logging::reset_logger_for_tests();
  }
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  test_support::TempDir tmp_{"velmora-log"};
  std::filesystem::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(LogFileTest, RecordsBeforeInstallAreDiscardedAndFileIsAppended) {
  logging::info("app_core", "before install");
  logging::debug("app_core", "before install too");
  { std::ofstream(path_) << "older line\n"; }
  ASSERT_TRUE(logging::install_file_logger(path_, logging::Filter::parse(logging::kDefaultFilter)));
  EXPECT_FALSE(logging::install_file_logger(path_, logging::Filter{}));  // only once
  logging::info("app_core::setup", "Log file initialized at: {}", logging::quoted(path_));
  logging::trace("app_core::setup", "filtered out");
  logging::debug("shell::wm", "filtered out too");
  logging::warn("shell::wm", "kept");
  auto text = contents();
  EXPECT_EQ(text.rfind("older line\n", 0), 0u);
  EXPECT_EQ(text.find("before install"), std::string::npos);
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} INFO app_core::setup\] Log file initialized at: ".*velmora\.log"\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find(" WARN shell::wm] kept\n"), std::string::npos);
}

// A warning from before the log was opened (a state file that did not read
// while the first window was made) reaches the file once it is, with the
// time it was made and through the filter; the first ones only.
TEST_F(LogFileTest, WarningsBeforeInstallAreWrittenOnceItIsInstalled) {
  logging::warn("shell::gtk", "cut text {}", "kept aside");
  logging::error("app_core", "an early error");
  logging::warn("quiet", "filtered out later");
  for (int i = 0; i < 100; ++i) logging::warn("app_core", "flood {}", i);
  ASSERT_TRUE(logging::install_file_logger(path_, logging::Filter::parse("info,quiet=error")));
  logging::warn("app_core", "after install");
  const auto text = contents();
  const auto early = text.find(" WARN shell::gtk] cut text kept aside\n");
  EXPECT_NE(early, std::string::npos) << text;
  EXPECT_NE(text.find(" ERROR app_core] an early error\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out later"), std::string::npos);
  EXPECT_NE(text.find("flood 60\n"), std::string::npos);
  EXPECT_EQ(text.find("flood 61\n"), std::string::npos);
  EXPECT_NE(text.find("39 more warnings from before the log was opened were not kept"), std::string::npos) << text;
  EXPECT_LT(early, text.find("after install"));
  // Written once: a logger installed again after a reset starts empty.
  logging::reset_logger_for_tests();
  const std::string second = (dir_ / "second.log").string();
  ASSERT_TRUE(logging::install_file_logger(second, logging::Filter::parse("info")));
  std::ifstream in(second);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
  ASSERT_TRUE(logging::install_file_logger(path_, logging::Filter::parse("info")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logging::info(fmt::format("app_core::t{}", t), "{}", std::string(100, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(contents());
  std::string l;
  int count = 0;
  std::regex whole(R"(\[[^\]]* INFO app_core::t(\d)\] ([a-h])\2{99})");
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++count;
  }
  EXPECT_EQ(count, 1600);
}

}  // namespace

TEST(LogSanitize, UserInformationOfAnyUrlIsRedactedAndControlsEscaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Proxying to: http://user:PASSWORD@host/v.mp4", "Proxying to: http://***@host/v.mp4"},
      {"link velmora-desktop://user:SECRET@auth/cb?x=1", "link velmora-desktop://***@auth/cb?x=1"},
      {"two https://a@b/ and ftp://c:d@e:21", "two https://***@b/ and ftp://***@e:21"},
      {"at in path http://host/a@b and mail x@y", "at in path http://host/a@b and mail x@y"},
      {"\"http://u:p@h\"", "\"http://***@h\""},
      {"no url here", "no url here"},
      {"://@", "://@"},
      {"body: ok\r\n[2025-01-01 00:00:00.000 +0000 ERROR app_core] forged",
       "body: ok\\r\\n[2025-01-01 00:00:00.000 +0000 ERROR app_core] forged"},
      {"bell\x07 esc\x1b[31m del\x7f tab\tkept", "bell\\u{7} esc\\u{1b}[31m del\\u{7f} tab\tkept"},
      {"c1 \xc2\x85 next line, é stays", "c1 \\u{85} next line, é stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::sanitize_message(c.in), c.out) << c.in;
}

TEST(LogSanitize, SecretQueryValuesOfEveryLinkAreRedacted) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Getting video info for: http://alice:Pw0rd@127.0.0.1:9/talk.html?access_key=S1&sub_token=S2&SESSDATA=S3",
       "Getting video info for: http://***@127.0.0.1:9/talk.html?access_key=[redacted]&sub_token=[redacted]"
       "&SESSDATA=[redacted]"},
      {"Command: \"/bin/yt-dlp\" \"--\" \"https://h/w?v=abc&x-api-key=K#access_token=T\" \"-o\" \"a?b\"",
       "Command: \"/bin/yt-dlp\" \"--\" \"https://h/w?v=abc&x-api-key=[redacted]#access_token=[redacted]\" \"-o\" "
       "\"a?b\""},
      {"[0] https://cdn/v.mp4?itag=18&sig=X: failed\nnext https://a/?q=1",
       "[0] https://cdn/v.mp4?itag=[redacted]&sig=[redacted] failed\\nnext https://a/?q=1"},
      {"{\"webpage_url\": \"http://h/p?bili_jct=J\"}", "{\"webpage_url\": \"http://h/p?bili_jct=[redacted]\"}"},
      {"ok http://h/p?page=2&keyword=cats", "ok http://h/p?page=2&keyword=cats"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::sanitize_message(c.in), c.out) << c.in;
}

TEST_F(LogFileTest, OutsideTextCannotForgeALine) {
  ASSERT_TRUE(logging::install_file_logger(path_, logging::Filter::parse("info")));
  logging::info("app_core", "[VideoProxy Protocol] Small response body: {}",
                "ok\n[2030-01-01 00:00:00.000 +0000 ERROR app_core] forged");
  logging::info("app_core", "Processing deep link: {}", "velmora-desktop://me:hunter2@open/x");
  const auto text = contents();
  std::size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("velmora-desktop://***@open/x"), std::string::npos) << text;
}

/*
 * Checks the capsule window and pet settings records together with the rules that use them:
 * labels, page addresses, placement, file text and directory entry names. A table drives the
 * strict JSON readers through function pointers, so one parameterised body serves both record
 * types and both ways of reading. The tests after it call the helper functions directly and
 * compare exact results. The pet settings are read in two ways, by a strict reader that returns an
 * error and by a loader that falls back field by field, and the expectations for the two differ on
 * purpose.
 */
#include "app_core/app_icon_shortcuts/records.h"
#include "app_core/recording/records.h"
#include "app_core/velm_pet/records.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

#include "record_cases.h"
#include "support/temp_dir.h"

namespace {

using namespace app_core::recording;
using app_core::velm_pet::PetConfig;
using records_a::RecordCase;
using records_a::reread_text;
using records_a::reread_value;

// Shared by the object row and the eight-element row, which must give identical output. Left-out
// optional keys come back as null, index as 0, and whole numbers in the position and size fields
// gain ".0".
constexpr const char* kCapsuleFull =
    R"({"capsule_id":"c1","app_name":"Notes","app_color":"#fff","app_icon":null,"x":10.0,"y":20.0,"width":200.0,"height":50.0,"index":0,"content_id":null,"file_url":null})";

// Each table row becomes a test of its own, so one failing record does not hide the rows after it.
// PrintTo, found through RecordCase's namespace, makes a failure show the row's description
// instead of raw bytes.
class ShellRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ShellRecords, ReadsAndWrites) { records_a::expect_case(GetParam()); }

// Array rows follow field order, with app_icon fourth. Three elements report length 4, not 3: the
// absent app_icon is tolerated and x, at index 4, is the first element that cannot be left out.
// Six elements stop at width, index 6. Eight pass because the last three have defaults. The
// duplicate-key row must read from text, since a parsed Json object keeps one value per key and
// the repeat would be gone.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellRecords,
    ::testing::Values(
        RecordCase{"capsule required keys only", reread_value<CapsuleWindowConfig>,
                   R"({"capsule_id":"c1","app_name":"Notes","app_color":"#fff","x":10,"y":20,"width":200,"height":50})",
                   kCapsuleFull},
        RecordCase{"capsule without y", reread_value<CapsuleWindowConfig>,
                   R"({"capsule_id":"c1","app_name":"Notes","app_color":"#fff","x":10,"width":200,"height":50})",
                   "ERR: missing field `y`"},
        RecordCase{"capsule eight elements", reread_value<CapsuleWindowConfig>,
                   R"(["c1","Notes","#fff",null,10,20,200,50])", kCapsuleFull},
        RecordCase{"capsule three elements", reread_value<CapsuleWindowConfig>,
                   R"(["c1","Notes","#fff"])",
                   "ERR: invalid length 4, expected struct CapsuleWindowConfig with 11 elements"},
        RecordCase{"capsule six elements", reread_value<CapsuleWindowConfig>,
                   R"(["c1","Notes","#fff",null,1,2])",
                   "ERR: invalid length 6, expected struct CapsuleWindowConfig with 11 elements"},
        RecordCase{"capsule twelve elements", reread_value<CapsuleWindowConfig>,
                   R"(["c1","N","#f",null,1,2,3,4,0,null,null,1])",
                   "ERR: invalid length 12, expected fewer elements in array"},
        RecordCase{"capsule index null", reread_value<CapsuleWindowConfig>,
                   R"({"capsule_id":"c1","app_name":"N","app_color":"#f","x":1,"y":2,"width":3,"height":4,"index":null})",
                   "ERR: invalid type: null, expected u32"},
        RecordCase{"capsule key twice", reread_text<CapsuleWindowConfig>,
                   R"({"x":1,"x":1})", "ERR: duplicate field `x`"},

        RecordCase{"pet file", reread_text<PetConfig>, "{\n  \"enabled\": false\n}",
                   R"({"enabled":false,"x":null,"y":null})"},
        RecordCase{"pet only position", reread_text<PetConfig>, R"({"x":1,"y":2})",
                   "ERR: missing field `enabled`"},
        RecordCase{"pet enabled null", reread_text<PetConfig>, R"({"enabled":null})",
                   "ERR: invalid type: null, expected a boolean"},
        RecordCase{"pet array", reread_text<PetConfig>, R"([true,5,null])",
                   R"({"enabled":true,"x":5.0,"y":null})"},
        RecordCase{"pet short array", reread_text<PetConfig>, R"([true,5])",
                   "ERR: invalid length 2, expected struct PetConfig with 3 elements"},
        RecordCase{"pet text after value", reread_text<PetConfig>, R"({"enabled":true}})",
                   "ERR: trailing characters"}));

// One leading "capsule-" is taken off an id and no more: "capsule-capsule-7" gives the page id
// "capsule-7", while the label carries the prefix exactly once more than that id. This is also why
// "7" and "capsule-7" share a label.
TEST(ShellRecords, CapsuleLabelAndPage) {
  CapsuleWindowConfig config;
  config.capsule_id = "capsule-capsule-7";
  config.app_name = "My Notes & Co";
  config.app_color = "#1e90ff";
  config.content_id = "c/1";
  config.file_url = "https://x.test/a b.mp4?x=1";
  EXPECT_EQ(capsule_window_label(config.capsule_id), "capsule-capsule-7");
  EXPECT_EQ(capsule_window_label("7"), capsule_window_label("capsule-7"));
  EXPECT_EQ(capsule_window_title(config), "Capsule - My Notes & Co");
  EXPECT_EQ(capsule_page_address(config),
            "rizod-ivodura/recording.html?mode=capsule&id=capsule-7&appName=My%20Notes%20%26%20Co"
            "&appColor=%231e90ff&contentId=c%2F1&fileUrl=https%3A%2F%2Fx.test%2Fa%20b.mp4%3Fx%3D1");

  // With both optional values reset, the address is now checked for the icon alone. The limit is
  // inclusive: an icon of exactly kMaxAppIconBytes is passed on, and one byte more drops the whole
  // parameter rather than cutting it short. 'A' needs no escaping, so it can be searched for as it
  // stands.
  config.content_id.reset();
  config.file_url.reset();
  config.app_icon = std::string(kMaxAppIconBytes, 'A');
  EXPECT_NE(capsule_page_address(config).find("&appIcon=AAAA"), std::string::npos);
  config.app_icon = std::string(kMaxAppIconBytes + 1, 'A');
  EXPECT_EQ(capsule_page_address(config).find("appIcon"), std::string::npos);
}

TEST(ShellRecords, StrictPercentEncoding) {
  // Letters, digits and "-._~" pass through; other bytes become % and two uppercase hex digits, so
  // a three-byte character gives three escapes. A space is %20, never "+". The last row is
  // stricter than JavaScript's encodeURIComponent, which leaves !*'() alone.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"AZaz09-._~", "AZaz09-._~"},
               {"a b+c", "a%20b%2Bc"},
               {"=&?#/%", "%3D%26%3F%23%2F%25"},
               {"\xe7\xac\x94", "%E7%AC%94"},
               {"", ""},
               {"!*'()", "%21%2A%27%28%29"}};
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(ShellRecords, CapsulePlacement) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked on a 1920 x 1080 monitor. Index 2 gives top 80 + 220 = 300. Index 50 would give 5580,
  // so it is held at 1080 - 100 - 40 = 940. A width of 3000 would put left at -1120, so it becomes
  // 0. NaN compares false with everything and must end in the same fallback as a position outside.
  const struct {
    double x, y, width, height;
    uint32_t index;
    CapsulePlacement expected;
  } cases[] = {
      // Inside the monitor: kept; small sizes grow to the minimum.
      {100, 200, 200, 50, 0, {100, 200, 340, 90}},
      // x = 0 and x = W are outside: right-hand fallback; y fallback stacks.
      {0, 0, 400, 100, 0, {1920 - 400 - 40, 80, 400, 100}},
      {1920, 1080, 400, 100, 2, {1920 - 400 - 40, 80 + 2 * 110, 400, 100}},
      // The stack never runs below the monitor's bottom margin.
      {-5, -5, 400, 100, 50, {1480, 1080 - 100 - 40, 400, 100}},
      // A window wider than the monitor starts at 0.
      {nan, nan, 3000, 100, 0, {0, 80, 3000, 100}},
  };
  for (const auto& c : cases) {
    CapsuleWindowConfig config;
    config.x = c.x;
    config.y = c.y;
    config.width = c.width;
    config.height = c.height;
    config.index = c.index;
    const CapsulePlacement got = place_capsule(config, 1920, 1080);
    EXPECT_EQ(got.left, c.expected.left) << c.x;
    EXPECT_EQ(got.top, c.expected.top) << c.y;
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
}

TEST(ShellRecords, PetFileForm) {
  using namespace app_core::velm_pet;
  EXPECT_EQ(pet_config_file_text(PetConfig{}), "{\n  \"enabled\": true,\n  \"x\": null,\n  \"y\": null\n}");
  // The arguments are the bottom-right corner, and the saved point is the top-left: 1912.5 - 112 =
  // 1800.5 and 1048 - 148 = 900. The disabled flag must survive the move.
  PetConfig moved = with_position_from_bottom_right(PetConfig{false}, 1912.5, 1048);
  EXPECT_EQ(pet_config_file_text(moved), "{\n  \"enabled\": false,\n  \"x\": 1800.5,\n  \"y\": 900.0\n}");
  ASSERT_TRUE(saved_position(moved));
  EXPECT_EQ(saved_position(moved)->x, 1800.5);

  PetConfig half;
  // One coordinate is not a position: saved_position needs both x and y.
  half.x = 3;
  EXPECT_FALSE(saved_position(half));
  // JSON has no infinity, so the writer puts null in its place and the file stays readable.
  half.y = std::numeric_limits<double>::infinity();
  EXPECT_EQ(pet_config_file_text(half), "{\n  \"enabled\": true,\n  \"x\": 3.0,\n  \"y\": null\n}");

  // Round trip through the file text.
  auto back = parse_pet_config(pet_config_file_text(moved));
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->enabled);
  EXPECT_EQ(back->y, 900.0);
}

TEST(ShellRecords, PetLoadReadsEachFieldOnItsOwn) {
  using namespace app_core::velm_pet;
  // Unlike the strict reader, which rejects {"x":1,"y":2} for its missing enabled, the loader
  // takes what it can. No file, empty text and broken text give the defaults, enabled and without
  // a position. A string in x loses the position but keeps enabled false.
  const struct {
    std::optional<std::string> file;
    bool enabled;
    bool has_position;
  } cases[] = {
      {std::nullopt, true, false},
      {"", true, false},
      {"not json", true, false},
      {R"({"x":1,"y":2})", true, true},  // each field on its own
      {R"({"enabled":false,"x":"1","y":2})", false, false},
      {R"({"enabled":false})", false, false},
      {R"({"enabled":false,"x":4,"y":5,"extra":[]})", false, true},
  };
  for (const auto& c : cases) {
    const PetConfig got = pet_config_or_default(c.file);
    EXPECT_EQ(got.enabled, c.enabled) << c.file.value_or("<none>");
    EXPECT_EQ(saved_position(got).has_value(), c.has_position) << c.file.value_or("<none>");
  }
}

TEST(ShellRecords, DirEntryNamesMustBeUtf8) {
  namespace fs = std::filesystem;
  test_support::TempDir tmp("records-names");
  const fs::path& dir = tmp.path();
  // The last three names are not valid UTF-8: byte ff never occurs in it, c0 af is an overlong
  // form of "/", and ed a0 80 encodes a surrogate. Creating them needs a file system that stores
  // names as plain bytes.
  const std::string names[] = {"plain.lnk", "\xe7\xac\x94\xe8\xae\xb0.desktop", "bad\xff.desktop",
                               "overlong\xc0\xaf", "surrogate\xed\xa0\x80"};
  for (const auto& name : names) std::ofstream(dir / name) << "x";

  std::vector<std::string> collected;
  for (const auto& entry : fs::directory_iterator(dir))
    if (auto name = app_core::app_icon_shortcuts::dir_entry_file_name(entry)) collected.push_back(*name);
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(collected.begin(), collected.end());
  EXPECT_EQ(collected, (std::vector<std::string>{"plain.lnk", "\xe7\xac\x94\xe8\xae\xb0.desktop"}));
}

}  // namespace

// The record store: id rule, compact round trips, what a listing passes over
// (silently or with a warning), deletes, and concurrent writers of one id.
#include "app_core/local_history/local_history.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "app_core/local_history/store.h"
#include "fixture.h"

namespace local_files_test {
namespace {

namespace lh = app_core::local_history;
namespace st = app_core::local_history::store;
using Json = records::Json;

// Exercises the record store on two levels: the lh functions, which find the folder through the
// application, and the st functions, which take the folder directly. Put writes a record to a file
// named after its id, list reads the folder back into one JSON object keyed by id, and delete
// removes the file. The tests go back and forth between these calls and the raw files in folder(),
// so they check both the bytes written and how files from elsewhere are treated. The last test
// uses the st functions, with many threads sharing one folder.
class LocalHistory : public LocalFiles {
 protected:
  fs::path folder() const { return paths.app_data / "local-history"; }
  Json list() { return lh::local_history_list(app()).value().get(); }
};

TEST_F(LocalHistory, IdRule) {
  // 128 characters is the longest id accepted; the list below starts failing at 129.
  const std::string ok128(128, 'a');
  EXPECT_TRUE(st::is_valid_record_id(ok128));
  EXPECT_TRUE(st::is_valid_record_id("Az09-_"));
  // The last entry needs its explicit length of 3: without it the text would end at the zero byte
  // and become the valid id "a".
  const std::string bad[] = {"",   std::string(129, 'a'), "a.b", "a b", "a/b",  "..",
                             "a\\b", "a:b",               "é",   "a\nb", std::string("a\0b", 3)};
  for (const auto& id : bad) {
    EXPECT_FALSE(st::is_valid_record_id(id)) << id;
    EXPECT_EQ(lh::local_history_put(app(), id, Json::object()).error(), "非法的记录 ID: " + id);
    EXPECT_EQ(lh::local_history_delete(app(), id).error(), "非法的记录 ID: " + id);
  }
  // The refused ids were turned down before the disk was touched, so not even the folder exists.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(lh::local_history_put(app(), ok128, Json::object()));
}

TEST_F(LocalHistory, FreshSystemListsNothingAndDirCreatesTheFolder) {
  // A missing folder lists as an empty object, not as an error, and listing does not create it.
  EXPECT_EQ(list(), Json::object());
  EXPECT_FALSE(fs::exists(folder()));
  // Deleting a record that does not exist counts as success.
  EXPECT_TRUE(lh::local_history_delete(app(), "never"));
  EXPECT_EQ(lh::local_history_dir(app()).value(), folder().string());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(lh::local_history_dir(app()).value(), folder().string());
  EXPECT_EQ(list(), Json::object());
}

TEST_F(LocalHistory, RecordsRoundTripCompactInTheirOwnOrder) {
  // A record may be any JSON value, not just an object.
  const std::pair<const char*, const char*> records_[] = {
      {"obj", R"({"b":1,"a":[true,null,"x/y"],"c":{"z":"视频","y":"\u0001\n"}})"},
      {"str", R"("text")"},
      {"num", "-12.5"},
      {"arr", "[1,2,3]"},
      {"t", "true"},
      {"f", "false"},
      {"n", "null"},
  };
  for (const auto& [id, text] : records_)
    ASSERT_TRUE(lh::local_history_put(app(), id, Json::parse(text))) << id;
  // The bytes are exact: no spaces, b still before a, the slash and the non-ASCII text as they
  // are, and the control character as an escape.
  EXPECT_EQ(slurp(folder() / "obj.json"),
            "{\"b\":1,\"a\":[true,null,\"x/y\"],\"c\":{\"z\":\"视频\",\"y\":\"\\u0001\\n\"}}");
  // A null record is a real one: it has a file and takes part in the count of seven.
  EXPECT_EQ(slurp(folder() / "n.json"), "null");
  const Json listing = list();
  ASSERT_EQ(listing.size(), 7u);
  // The dumped texts are compared so that the order of keys counts too.
  for (const auto& [id, text] : records_) EXPECT_EQ(listing.at(id).dump(), Json::parse(text).dump()) << id;
  EXPECT_EQ(listing.at("obj").begin().key(), "b");
  // A second put replaces the record whole.
  ASSERT_TRUE(lh::local_history_put(app(), "obj", Json::parse(R"({"only":1})")));
  EXPECT_EQ(list().at("obj"), Json::parse(R"({"only":1})"));
  ASSERT_TRUE(lh::local_history_delete(app(), "obj"));
  EXPECT_FALSE(list().contains("obj"));
}

TEST_F(LocalHistory, ListingPassesOverOtherNamesSilentlyAndBadFilesWithAWarning) {
  ASSERT_TRUE(lh::local_history_put(app(), "good", Json::parse("[1]")));
  // The content is valid JSON, so only the name can rule these out. The suffix must be .json in
  // lower case and the rest must be a valid id, which an empty name, a dot or a space is not.
  for (const char* name : {"x.json.tmp", "x.JSON", "a.b.json", ".json", "x", "bad id.json"})
    spit(folder() / name, "{}");
  // From here the names are valid and the content decides. Text after the value is an error, but
  // white space around it, as in spaced.json, is not.
  spit(folder() / "brace.json", "{");
  spit(folder() / "empty.json", "");
  spit(folder() / "trailing.json", "{} {}");
  spit(folder() / "spaced.json", "  [2]\n");
  spit(folder() / "binary.json", "\"\xff\"");
  // A folder with a record's name gets a warning, while the one named nested is not searched.
  fs::create_directories(folder() / "dir.json");
  fs::create_directories(folder() / "nested");
  spit(folder() / "nested" / "deep.json", "1");
  const Json listing = list();
  EXPECT_EQ(listing.size(), 2u) << listing.dump();
  EXPECT_EQ(listing.at("good"), Json::parse("[1]"));
  EXPECT_EQ(listing.at("spaced"), Json::parse("[2]"));
  const std::string log = log_text();
  // Content that does not parse is logged as "skip unreadable", while a file that cannot be read
  // as text gives "skip" with the reason.
  const std::string prefix = "WARN app_core::local_history::store] [local_history] ";
  for (const char* name : {"brace", "empty", "trailing"})
    EXPECT_NE(log.find(prefix + "skip unreadable " + (folder() / name).string() + ".json: "),
              std::string::npos)
        << name << "\n" << log;
  EXPECT_NE(log.find(prefix + "skip " + (folder() / "binary.json").string() +
                     ": stream did not contain valid UTF-8"),
            std::string::npos);
  EXPECT_NE(log.find(prefix + "skip " + (folder() / "dir.json").string() +
                     ": Is a directory (os error 21)"),
            std::string::npos);
  // Names such as x or .json cannot be searched for here, because they also occur inside other log
  // text.
  for (const char* quiet : {"x.json.tmp", "x.JSON", "a.b.json", "deep"})
    EXPECT_EQ(log.find(quiet), std::string::npos) << quiet;
}

TEST_F(LocalHistory, LeftoverTemporaryFileIsIgnoredKeptByDeleteAndConsumedByPut) {
  // Stands for a put that was cut off before it finished. Listing ignores it, deleting r leaves it
  // alone, and the next put of r uses the same name and clears it away.
  spit(folder() / "r.json.tmp", "half-writ");
  EXPECT_EQ(list(), Json::object());
  ASSERT_TRUE(lh::local_history_delete(app(), "r"));
  EXPECT_TRUE(fs::exists(folder() / "r.json.tmp"));
  ASSERT_TRUE(lh::local_history_put(app(), "r", Json::parse(R"({"v":1})")));
  EXPECT_FALSE(fs::exists(folder() / "r.json.tmp"));
  EXPECT_EQ(slurp(folder() / "r.json"), "{\"v\":1}");
  // A link planted under the temporary name is never written through.
  spit(root / "victim", "keep");
  fs::create_symlink(root / "victim", folder() / "s.json.tmp");
  // The put fails instead of following the link, so the file behind it keeps its content.
  auto refused = lh::local_history_put(app(), "s", Json(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("写入历史失败: ", 0), 0u) << refused.error();
  EXPECT_EQ(slurp(root / "victim"), "keep");
}

TEST_F(LocalHistory, FailuresOfTheFolderAndTheRecordFile) {
  spit(paths.app_data / "local-history", "a file");
  EXPECT_EQ(lh::local_history_put(app(), "a", Json(1)).error().rfind("无法创建历史目录: ", 0), 0u);
  EXPECT_EQ(lh::local_history_dir(app()).error().rfind("无法创建历史目录: ", 0), 0u);
  // A file in the folder's place fails put and dir, yet listing still gives an empty object.
  EXPECT_EQ(list(), Json::object());
  fs::remove(paths.app_data / "local-history");
  // The folder in the record's place is not empty, so it can be neither replaced by a file nor
  // removed by a plain delete.
  fs::create_directories(folder() / "x.json" / "inside");
  EXPECT_EQ(lh::local_history_put(app(), "x", Json(1)).error().rfind("写入历史失败: ", 0), 0u);
  EXPECT_EQ(lh::local_history_delete(app(), "x").error().rfind("删除历史失败: ", 0), 0u);
  paths.app_data.clear();
  make_app();
  EXPECT_EQ(lh::local_history_list(app()).error(), "无法获取应用数据目录: unknown path: app data");
}

TEST_F(LocalHistory, FiftyConcurrentWritersOfOneIdNeverLeaveAMixedFile) {
  // Each writer's record is long and made of its own number only, so any
  // mixture of two writes is visible in the content.
  constexpr int kWriters = 50;
  // Each record is 20000 copies of the writer's number.
  auto record_of = [](int n) { return Json(std::vector<int>(20000, n)); };
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const Json listing = st::local_history_list(folder()).get();
      // The id is missing until the first put has finished.
      if (!listing.contains("same")) continue;
      ++reads;
      const Json& v = listing.at("same");
      // Comparing the first and last number is enough to notice the start of one record joined to
      // the end of another, and keeps the loop quick.
      if (!v.is_array() || v.size() != 20000 || v.front() != v.back()) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int n = 0; n < kWriters; ++n) {
    // The number is captured by value, since the loop variable changes while the threads run. Each
    // writer puts its record three times, 150 puts in all.
    writers.emplace_back([&, n] {
      for (int round = 0; round < 3; ++round)
        if (!st::local_history_put(folder(), "same", record_of(n))) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  // The reader stops only on this flag, so it is set after the writers have finished and before
  // the join.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
  const Json last = Json::parse(slurp(folder() / "same.json"));
  ASSERT_TRUE(last.is_array());
  ASSERT_EQ(last.size(), 20000u);
  // With no writer left, the final file is checked in full and must belong to a single writer.
  for (const auto& v : last) ASSERT_EQ(v, last.front());
  EXPECT_FALSE(fs::exists(folder() / "same.json.tmp"));
  // The listing would skip a half-written file and the reader would merely find the id missing, so
  // such a file would show only as this warning.
  EXPECT_EQ(log_text().find("skip unreadable"), std::string::npos);
}

}  // namespace
}  // namespace local_files_test

// The written description of the maker's service (docs/service.md) against
// the real `velm`: a stand-in on 127.0.0.1 answers with exactly the table of
// the page's "A minimal stand-in" section, every flow of `velm` that talks to
// the service succeeds on those answers, and every request `velm` sends is a
// row of that table and carries the documented headers. A change of the
// program's requests or of the page fails here until the two agree again.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/generated_media.h"
#include "support/service_standin.h"
#include "support/temp_dir.h"
#include "support/velm_runner.h"

namespace {

namespace fs = std::filesystem;
using test_support::ServiceStandIn;
using test_support::VelmRun;
using Env = std::vector<std::pair<std::string, std::string>>;

struct Row {
  std::string method;
  std::string path;
  int status = 0;
  std::string answer;
};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// The rows of the table under the page's "## A minimal stand-in" heading.
std::vector<Row> documented_rows() {
  std::ifstream in(VELMORA_SERVICE_DOC);
  std::string line;
  bool inside = false;
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## A minimal stand-in";
    if (!inside || line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream cut(line.substr(1));
    for (std::string cell; std::getline(cut, cell, '|');) cells.push_back(trim(cell));
    if (cells.size() < 4 || cells[0] == "method" || cells[0].rfind("---", 0) == 0) continue;
    std::string answer = cells[3];
    if (answer.size() >= 2 && answer.front() == '`' && answer.back() == '`') answer = answer.substr(1, answer.size() - 2);
    rows.push_back({cells[0], cells[1], std::stoi(cells[2]), answer});
  }
  return rows;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

class ServiceDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = documented_rows();
    ASSERT_GE(rows_.size(), 5u) << "no stand-in table in " << VELMORA_SERVICE_DOC;
    for (const auto& row : rows_) {
      const bool json = !row.answer.empty() && row.answer.front() == '{';
      ASSERT_TRUE(!json || !nlohmann::json::parse(replaced(row.answer, "{upload}", "x"), nullptr, false).is_discarded())
          << row.path << ": " << row.answer;
      service_.add({.method = row.method,
                    .path = row.path,
                    .status = row.status,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = replaced(row.answer, "{upload}", service_.url("/upload/talk.mp3"))});
    }
  }

  VelmRun run(const std::vector<std::string>& words) {
    const Env env = {{"VELM_API_URL", service_.url("/api")},
                     {"VELM_API_TOKEN", "doc-token"},
                     {"VELMORA_CLI_POLL_INTERVAL_MS", "1"}};
    return velm_.run(words, env, std::chrono::minutes(2));
  }

  std::vector<Row> rows_;
  ServiceStandIn service_;
  test_support::VelmRunner velm_{VELMORA_EXE};
  test_support::TempDir media_{"service-doc"};
};

TEST_F(ServiceDoc, EveryFlowSucceedsOnTheDocumentedAnswersAndSendsOnlyDocumentedRequests) {
  const fs::path wav = media_ / "talk.wav";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", wav.string()}));
  const std::string link = "https://example.org/talks/1";
  const struct {
    std::vector<std::string> words;
    std::string out;  // found in standard output
  } flows[] = {
      {{"summarize", link}, "A short talk about notes.\n"},
      {{"summarize", link, "--chapter"}, "1. Notes\n"},
      {{"summarize", link, "--subtitle"}, "A link becomes a note.\n"},
      {{"summarize", link, "--async"}, "Done in the background.\n"},
      {{"summarize", wav.string()}, "A short talk about notes.\n"},
      {{"auth", "check"}, "Status: connected\n"},
      {{"commands"}, "library list"},
      {{"library", "list"}, "\"items\""},
  };
  for (const auto& flow : flows) {
    const VelmRun r = run(flow.words);
    std::string words;
    for (const auto& w : flow.words) words += w + " ";
    EXPECT_EQ(r.exit_code, 0) << words << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(flow.out), std::string::npos) << words << "\n" << r.out;
  }

  // Every request is a row of the table; the service's own carry the
  // client type and the token, the upload neither.
  std::set<std::string> documented;
  for (const auto& row : rows_) documented.insert(row.method + " " + row.path);
  std::set<std::string> sent;
  for (const auto& request : service_.log()) {
    const std::string key = request["method"].get<std::string>() + " " + request["path"].get<std::string>();
    sent.insert(key);
    EXPECT_TRUE(documented.count(key)) << "not in docs/service.md: " << key;
    const bool upload = request["path"] == "/upload/talk.mp3";
    const bool manifest = request["path"] == "/api/cli-manifest.json";
    EXPECT_EQ(ServiceStandIn::header(request, "x-api-token").has_value(), !upload && !manifest) << key;
    EXPECT_EQ(ServiceStandIn::header(request, "x-client-type").value_or(""), upload || manifest ? "" : "velm-cli")
        << key;
  }
  for (const char* used : {"GET /api/v1/summarize", "GET /api/v1/summarizeByChapter", "GET /api/v1/getSubtitle",
                           "GET /api/v1/createSummaryTask", "GET /api/v1/getSummaryTaskStatus",
                           "GET /api/trpc/file.getUploadUrl", "PUT /upload/talk.mp3", "GET /api/cli-manifest.json",
                           "GET /api/library/list"})
    EXPECT_TRUE(sent.count(used)) << used;
}

}  // namespace

// Model-hub ids in the in-process engine, against a stand-in hub on
// 127.0.0.1 speaking TLS with a test authority: the file list, the GGUF
// download into the hub cache folder with its size and digest checks, the
// load and a chat on the downloaded tiny model, the cache that spares a
// second download, and the refusals that must leave nothing behind.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app_core/llm/hub_model.h"
#include "app_core/llm/in_process.h"
#include "shell/headless.h"
#include "support/bytes.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/tiny_gguf.h"

using namespace app_core::llm;
using test_support::TempDir;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const test_support::LlamaBuild kLlama{VELMORA_LLAMA_DIR};

// One repository of the stand-in hub: its listed files (name, the size and
// digest the list claims, or no digest) and what each file's download sends.
struct Listed {
  // Also the key under which the download looks up its body, so the two must be spelled alike.
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // empty: a plain (not large-file) entry
};
// The listing and the bodies are independent, which lets a test claim a false size or digest, or
// list a file whose download answers 404.
struct Repo {
  std::vector<Listed> files;
  std::map<std::string, std::string> bodies;
  std::string redirect_to;  // set: the download answers 302 to this
  bool stall_midway = false;  // the download sends half the file, then stalls
};

// Requests are answered from a table of repositories that tests may change while the server runs.
// The mutex guards that table, and the down switch is atomic because it is read without the lock.
class StandInHub {
 public:
  explicit StandInHub(const test_support::TestCa& ca)
      : server_([this](const test_support::HttpRequest& req, test_support::HttpConnection& conn) { handle(req, conn); },
                ca.server_tls()) {}
  std::string origin() const { return server_.origin(); }
  // The entry is replaced, not edited: a request already being answered holds its own shared
  // pointer and finishes with the old repository.
  void put(const std::string& repo, Repo r) {
    std::lock_guard lock(mutex_);
    repos_[repo] = std::make_shared<const Repo>(std::move(r));
  }
  void set_down(bool down) { down_ = down; }
  // Requests whose path starts with `prefix`.
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind with position 0 can match only at the start, so this is a starts-with test; each match
    // adds 1 to the sum.
    for (const auto& r : server_.requests()) n += r.path.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void handle(const test_support::HttpRequest& req, test_support::HttpConnection& conn) {
    // The root path is answered before the down check, so it gives 200 even while everything else
    // gives 503.
    if (req.path == "/") return (void)conn.respond(200, "hub");
    if (down_) return (void)conn.respond(503, "down");
    std::map<std::string, std::shared_ptr<const Repo>> repos;
    {
      // Only the pointers are copied under the lock. Answering outside it matters because a
      // stalled download may hold its handler for 30 seconds, during which put() must still get
      // through.
      std::lock_guard lock(mutex_);
      repos = repos_;
    }
    for (const auto& [id, held] : repos) {
      const Repo& repo = *held;
      if (req.path == "/api/models/" + id + "/tree/main") {
        Json list = Json::array();
        for (const auto& f : repo.files) {
          // The outer oid is the same filler for every file and is not the file's digest. The real
          // digest goes into the lfs member, which is left out when the listing has none.
          Json e{{"type", "file"}, {"path", f.name}, {"size", f.size}, {"oid", "0123456789abcdef0123456789abcdef01234567"}};
          if (!f.sha256.empty()) e["lfs"] = {{"oid", f.sha256}, {"size", f.size}, {"pointerSize", 135}};
          list.push_back(e);
        }
        return (void)conn.respond(200, list.dump(), {{"Content-Type", "application/json"}});
      }
      const std::string resolve = "/" + id + "/resolve/main/";
      if (req.path.rfind(resolve, 0) == 0) {
        // Checked before the body lookup, so a redirecting repository never sends its own bytes.
        if (!repo.redirect_to.empty()) return (void)conn.respond(302, "", {{"Location", repo.redirect_to}});
        auto body = repo.bodies.find(req.path.substr(resolve.size()));
        if (body == repo.bodies.end()) return (void)conn.respond(404, "no");
        if (repo.stall_midway) {
          const std::string& b = body->second;
          // The headers are written by hand to promise the full length while only half follows.
          // The client therefore knows that the file is incomplete and keeps waiting.
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n");
          conn.write(std::string_view(b).substr(0, b.size() / 2));
          conn.wait(std::chrono::seconds(30));
          return conn.close();
        }
        return (void)conn.respond(200, body->second, {{"Set-Cookie", "session=1; Path=/"},
                                                      {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}});
      }
    }
    conn.respond(404, "no such repository");
  }

  // Guards repos_ alone.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Repo>> repos_;
  std::atomic<bool> down_{false};
  // Declared last on purpose of lifetime: the handler uses the members above, so they must be
  // built before the server starts and outlive it on destruction.
  test_support::HttpServer server_;
};

// Hub, authority and model bytes are shared by the suite, while each test gets its own temporary
// folder and app. A test thus starts with an empty hub cache on disk.
class LlmHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each test is a process of its own: the client reads the authority and
    // the hub's address once, at first use.
    ca_ = new test_support::TestCa;
    ::setenv("VELMORA_CA_BUNDLE", ca_->ca_pem().c_str(), 1);
    // The hub has to be running before its address can be put into the environment, because the
    // origin is asked of the live server.
    hub_ = new StandInHub(*ca_);
    ::setenv("VELMORA_HF_HUB_URL", hub_->origin().c_str(), 1);
    ::setenv("VELMORA_HF_MIRROR_URL", ("https://127.0.0.1:" + std::to_string(test_support::unused_port())).c_str(), 1);
    model_ = new std::string(test_support::read_file(
        test_support::cached_tiny_gguf(kLlama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR)));
    // An empty model would make the size and digest comparisons below meaningless.
    ASSERT_FALSE(model_->empty());
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete ca_;
    delete model_;
  }
  void SetUp() override { headless_.emplace(shell::AppConfig{}, shell::Paths::under(dir_ / "home")); }
  const shell::App& app() { return headless_->app(); }

  // A repository holding the tiny model as `file`, listed truthfully.
  static Repo tiny_repo(const std::string& file) {
    // The README has neither a digest nor a body; it stands for the ordinary files that the choice
    // of weights must pass over.
    return Repo{{{file, model_->size(), test_support::sha256_hex(*model_)}, {"README.md", 10, ""}}, {{file, *model_}}, {}};
  }
  std::optional<fs::path> hub_cache() {
    auto data = app().path().app_data_dir();
    if (!data) return std::nullopt;
    return *data / "models" / "llm" / "hf_cache";
  }
  // Every request path begins with a slash, so this prefix counts them all.
  static std::size_t server_requests() { return hub_->count("/"); }
  // Folds both outcomes into one string, with "error " in front of a failure, so that a test can
  // compare either directly. Chunks are dropped and the cancel flag is never set.
  std::string chat(const std::string& model) {
    LlmChatRequest r;
    r.user = "Say something";
    r.model = model;
    r.max_tokens = 2;
    r.timeout_secs = 60;
    auto got = in_process_backend()->chat_text_stream(app(), r, [](LlmChunk) {}, new_cancel_flag());
    return std::holds_alternative<std::string>(got) ? std::get<std::string>(got)
                                                    : "error " + std::get<LlmError>(got).text();
  }

  // Declared before the app, so the app is destroyed first and its folder is still there while it
  // shuts down.
  TempDir dir_{"velmora-hub"};
  std::optional<shell::HeadlessApp> headless_;
  static test_support::TestCa* ca_;
  static StandInHub* hub_;
  static std::string* model_;
};
test_support::TestCa* LlmHub::ca_ = nullptr;
StandInHub* LlmHub::hub_ = nullptr;
std::string* LlmHub::model_ = nullptr;

}  // namespace

TEST_F(LlmHub, AHubIdIsDownloadedVerifiedCachedAndChattedWith) {
  // Both GGUF entries claim the true size and digest, but the Q8_0 body is other text. Choosing
  // the wrong file would therefore fail the checks and not pass unnoticed.
  hub_->put("test/tiny-GGUF", Repo{{{"tiny-Q8_0.gguf", model_->size(), test_support::sha256_hex(*model_)},
                                    {"tiny-Q4_K_M.gguf", model_->size(), test_support::sha256_hex(*model_)},
                                    {"README.md", 10, ""}},
                                   {{"tiny-Q4_K_M.gguf", *model_}, {"tiny-Q8_0.gguf", "not this one"}},
                                   {}});
  EXPECT_EQ(chat("test/tiny-GGUF"), " hello hello");
  // The model is kept under the hub id, not under the path of the cached file.
  EXPECT_EQ(loaded_model_key(), "test/tiny-GGUF");

  // The 4-bit k-quant file, in the hub cache folder with its sidecar.
  const fs::path file = *hub_cache() / "models--test--tiny-GGUF" / "tiny-Q4_K_M.gguf";
  EXPECT_EQ(test_support::read_file(file), *model_);
  // The sidecar holds the digest and the size, each on a line of its own.
  EXPECT_EQ(test_support::read_file(fs::path(file.string() + ".sha256")),
            test_support::sha256_hex(*model_) + "\n" + std::to_string(model_->size()) + "\n");
  EXPECT_EQ(hub_->count("/test/tiny-GGUF/resolve/main/"), 1u);
  EXPECT_EQ(hub_->count("/test/tiny-GGUF/resolve/main/tiny-Q8_0.gguf"), 0u);
  // Progress went out under the model's id, ending ready.
  std::vector<std::string> details;
  for (const auto& e : headless_->events())
    if (e.event == "llm:model-progress" && e.payload["modelId"] == "test/tiny-GGUF")
      details.push_back(e.payload["detail"]);
  // back() on an empty vector is undefined, so the test must stop here if no progress was sent.
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(details.back(), "ready");

  // Another model in between, then the first again: read from the cache
  // folder, no second download.
  auto other = load_in_process_model(app(), "gguf:" + file.string());
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(chat("test/tiny-GGUF"), " hello hello");
  EXPECT_EQ(hub_->count("/test/tiny-GGUF/resolve/main/"), 1u);

  // With the hub down, the file verified earlier still serves.
  ASSERT_TRUE(load_in_process_model(app(), "gguf:" + file.string()));
  // The load by path just above again displaced the hub id. With the file list now answering 503,
  // the chat can succeed only from the file on disk.
  hub_->set_down(true);
  EXPECT_EQ(chat("test/tiny-GGUF"), " hello hello");
  hub_->set_down(false);
}

TEST_F(LlmHub, RefusalsNameTheirCauseAndLeaveNothingInstalled) {
  const std::string digest = test_support::sha256_hex(*model_);
  const std::uint64_t size = model_->size();
  Repo wrong_digest = tiny_repo("a-Q4_K_M.gguf");
  // Has the form of a SHA-256 digest, 64 hex digits, so it is refused for not matching and not for
  // its shape.
  wrong_digest.files[0].sha256 = std::string(64, 'e');
  Repo wrong_size = tiny_repo("a-Q4_K_M.gguf");
  // The server still sends the true number of bytes, one fewer than listed.
  wrong_size.files[0].size = size + 1;
  Repo no_digest = tiny_repo("a-Q4_K_M.gguf");
  no_digest.files[0].sha256.clear();
  Repo plain_redirect = tiny_repo("a-Q4_K_M.gguf");
  // The hub itself is https but sends the client on to plain http, where nothing listens either;
  // the load has to end in a download error.
  plain_redirect.redirect_to = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/a-Q4_K_M.gguf";
  Repo no_gguf{{{"model.safetensors", size, digest}, {"config.json", 10, ""}}, {}, {}};
  Repo two_ggufs{{{"a-Q8_0.gguf", size, digest}, {"a-F16.gguf", size, digest}}, {}, {}};
  // The name contains the preferred quantisation, yet one part of a split model does not count as
  // a weights file.
  Repo split{{{"a-Q4_K_M-00001-of-00002.gguf", size, digest}}, {}, {}};

  struct Case {
    std::string id;
    // Unset where nothing is put on the hub: the id is either unknown there or refused for its
    // form.
    std::optional<Repo> repo;
    std::string error_start;   // after "LLM dispatch failed: "
    std::string error_has;
    // When false, the refusal has to come from the id or the file list alone, before any weights
    // are requested.
    bool downloads;            // a download was tried
  } cases[] = {
      {"t/wrong-digest", wrong_digest, "LLM hub model t/wrong-digest: ChecksumMismatch: ", " does not match eee", true},
      {"t/wrong-size", wrong_size, "LLM hub model t/wrong-size: ChecksumMismatch: ",
       " bytes, manifest says " + std::to_string(size + 1), true},
      {"t/no-digest", no_digest, "LLM hub model t/no-digest: the hub publishes no SHA-256 digest for a-Q4_K_M.gguf",
       "refusing to install an unverified file", false},
      {"t/plain-redirect", plain_redirect, "LLM hub model t/plain-redirect: download ", "", true},
      {"t/no-gguf", no_gguf, "LLM hub model t/no-gguf has no GGUF weights file", "", false},
      {"t/two-ggufs", two_ggufs, "LLM hub model t/two-ggufs has 2 GGUF files and none is Q4_K_M", "", false},
      {"t/split", split, "LLM hub model t/split has no GGUF weights file", "", false},
      {"t/missing", std::nullopt, "LLM hub model t/missing: the file list could not be had from ",
       "HTTP 404 Not Found", false},
      {"-t/option", std::nullopt, "LLM hub model -t/option is not a model-hub id (owner/name)", "", false},
      {"t/../../x", std::nullopt, "LLM hub model t/../../x is not a model-hub id (owner/name)", "", false},
  };
  for (const auto& c : cases) {
    if (c.repo) hub_->put(c.id, *c.repo);
    const std::size_t before = hub_->count("/" + c.id + "/resolve/");
    const std::string got = chat(c.id);
    EXPECT_EQ(got.rfind("error LLM dispatch failed: " + c.error_start, 0), 0u) << c.id << ": " << got;
    EXPECT_NE(got.find(c.error_has), std::string::npos) << c.id << ": " << got;
    // Asks only whether the count rose, so a download that is tried more than once passes too.
    EXPECT_EQ(hub_->count("/" + c.id + "/resolve/") > before, c.downloads) << c.id;
  }
  // Nothing was installed for any of them, not even a partial file.
  std::vector<std::string> left;
  if (auto cache = hub_cache(); cache && fs::exists(*cache))
    for (const auto& e : fs::recursive_directory_iterator(*cache))
      if (e.is_regular_file()) left.push_back(e.path().lexically_relative(*cache).string());
  // The streamed front() is evaluated only if the check fails, when the list has at least one
  // entry.
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_FALSE(loaded_model_key());
}

TEST_F(LlmHub, TheHubAddressMustBeHttps) {
  hub_->put("t/plain", tiny_repo("a-Q4_K_M.gguf"));
  TempDir cache;
  const std::string plain = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
  // The hub address is passed in directly here, so the one from the environment plays no part.
  auto got = hub_gguf_file("t/plain", cache.path(), plain);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "LLM hub model t/plain: the model hub " + plain + " is not an https address");
  // Over https the same repository is fine.
  auto fine = hub_gguf_file("t/plain", cache.path(), hub_->origin());
  ASSERT_TRUE(fine) << fine.error();
  // The slash of the id becomes two dashes in the folder name: t/plain gives models--t--plain. The
  // same cache folder served the refused call, which left nothing in the way.
  EXPECT_EQ(*fine, cache.path() / "models--t--plain" / "a-Q4_K_M.gguf");
}

TEST_F(LlmHub, ACacheFolderThatCannotBeMadeStopsTheLoadBeforeAnyRequest) {
  hub_->put("t/cacheless", tiny_repo("a-Q4_K_M.gguf"));
  auto data = app().path().app_data_dir();
  ASSERT_TRUE(data);
  fs::create_directories(*data / "models");
  // A regular file now occupies the path of a parent of the hub cache, so creating the cache
  // folder below it must fail.
  test_support::write_file(*data / "models" / "llm", "a file where the folder should be");
  const std::size_t before = server_requests();
  auto got = load_in_process_model(app(), "t/cacheless");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("create llm cache dir: ", 0), 0u) << got.error();
  // Equal counts show that not even the file list was asked for. The loader is called directly, so
  // its error comes without the chat's dispatch prefix.
  EXPECT_EQ(server_requests(), before);
}

TEST_F(LlmHub, CancellingTheChatStopsTheModelsDownload) {
  Repo stalls = tiny_repo("a-Q4_K_M.gguf");
  stalls.stall_midway = true;
  hub_->put("t/stalls", stalls);
  auto cancel = new_cancel_flag();
  // Waits for the download request to reach the hub before cancelling; an earlier cancel would end
  // the chat without testing the transfer.
  std::thread canceller([&] {
    while (hub_->count("/t/stalls/resolve/") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first half is in
    cancel->store(true);
  });
  LlmChatRequest r;
  r.user = "Say something";
  r.model = "t/stalls";
  r.max_tokens = 2;
  const auto t0 = std::chrono::steady_clock::now();
  auto got = in_process_backend()->chat_text_stream(app(), r, [](LlmChunk) {}, cancel);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT, since a failing one returns at once and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(std::holds_alternative<LlmError>(got));
  EXPECT_EQ(std::get<LlmError>(got).text(), "LLM cancelled");
  EXPECT_LT(took, std::chrono::seconds(5));  // the stall lasts 30 s
  // What arrived stays for the next attempt to resume; nothing is installed.
  const fs::path folder = *hub_cache() / "models--t--stalls";
  EXPECT_FALSE(fs::exists(folder / "a-Q4_K_M.gguf"));
  // The same integer division as in the handler: a model of 1001 bytes would leave 500 here.
  EXPECT_EQ(fs::file_size(folder / "a-Q4_K_M.gguf.partial"), model_->size() / 2);
  EXPECT_FALSE(loaded_model_key());
}

// `velm summarize <10-minute WAV>` (convert to MP3, ask for the upload
// address, upload, summarise by the file's address, against a stand-in
// service on 127.0.0.1) against the same steps done by `ffmpeg` and `curl`
// directly from a shell. `velm` runs through its shim, as users start it,
// after a comparison of the bare executable. Goal: ratio at most 1.1.
// Each side is checked once before timing: what it sent the service (an MP3
// of the talk uploaded to the address the service gave, the summary asked
// for by the file's address) and, for velm, that it printed the service's
// summary and nothing else.
//
//   bench_velm_summarize_file [rounds]   default 9
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/velm_home.h"
#include "support/peer_process.h"
#include "support/ratio.h"
#include "support/service_standin.h"

namespace {

constexpr const char* kSummary = "A steady 300 Hz tone for ten minutes; nothing is said.";

// What one run of a side sent the service (the requests after the first
// `before`): an upload-address request, the upload of an MP3 of the talk's
// length and the summary request for the file's address.
bool sent_the_steps(const test_support::ServiceStandIn& service, std::size_t before) {
  const auto log = service.log();
  bool asked = false, uploaded = false, summarised = false;
  for (std::size_t i = before; i < log.size(); ++i) {
    const auto& r = log[i];
    const std::string path = r.at("path"), query = r.at("query"), body = r.at("body");
    if (r.at("method") == "GET" && path == "/api/trpc/file.getUploadUrl") asked = true;
    // 64 kbit/s for 600 s is 4.8 MB: an MP3 of the whole talk, whose first
    // bytes are a tag or a frame header.
    if (r.at("method") == "PUT" && path == "/bucket/a.mp3" && body.size() > 4'000'000 &&
        (body.rfind("ID3", 0) == 0 || (static_cast<unsigned char>(body[0]) == 0xFF &&
                                       (static_cast<unsigned char>(body[1]) & 0xE0) == 0xE0)))
      uploaded = asked;
    if (r.at("method") == "GET" && path == "/api/v1/summarize" &&
        query.find("url=https%3A%2F%2Ffiles.test%2Fa.mp3") != std::string::npos)
      summarised = uploaded;
  }
  return summarised;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : bench_support::kMinRounds;
  bench_cli::BenchHome home(0);
  const std::filesystem::path dir = home.manifest().parent_path().parent_path().parent_path();
  const std::string wav = (dir / "talk.wav").string();
  const std::string peer_mp3 = (dir / "peer.mp3").string();
  if (!bench_support::run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=300:duration=600:sample_rate=44100", "-ac", "2", wav})) {
    std::fprintf(stderr, "cannot make the WAV\n");
    return 1;
  }
  test_support::ServiceStandIn service;
  const test_support::HeaderList json = {{"Content-Type", "application/json"}};
  const std::string upload_url = service.url("/bucket/a.mp3?sig=x");
  service.add({.method = "GET", .path = "/api/trpc/file.getUploadUrl", .headers = json,
               .body = R"({"result":{"data":{"json":{"uploadUrl":")" + upload_url +
                       R"(","fileUrl":"https://files.test/a.mp3","filePath":"a.mp3"}}}})"});
  service.add({.method = "PUT", .path = "/bucket/a.mp3", .status = 200});
  service.add({.method = "GET", .path = "/api/v1/summarize", .headers = json, .body = nlohmann::json{{"summary", kSummary}}.dump()});
  ::setenv("VELM_API_URL", service.url("/api").c_str(), 1);
  ::setenv("VELM_API_TOKEN", "bench-token", 1);
  ::setenv("TMPDIR", dir.c_str(), 1);

  const std::string api = service.url("/api");
  const std::string script =
      "ffmpeg -nostdin -y -v error -i " + quoted(wav) + " -ac 1 -ar 16000 -ab 64k -vn " + quoted(peer_mp3) +
      " && curl -sf -H 'x-api-token: bench-token' -o /dev/null " +
      quoted(api + "/trpc/file.getUploadUrl?input=%7B%22json%22%3A%7B%22fileName%22%3A%22a.mp3%22%2C%22contentType%22%3A%22audio%2Fmpeg%22%7D%7D") +
      " && curl -sf -T " + quoted(peer_mp3) + " -H 'Content-Type: audio/mpeg' -H 'Expect:' -o /dev/null " + quoted(upload_url) +
      " && curl -sf -H 'x-api-token: bench-token' -o /dev/null " +
      quoted(api + "/v1/summarize?url=https%3A%2F%2Ffiles.test%2Fa.mp3") + " && rm -f " + quoted(peer_mp3);
  const std::vector<std::string> peer = {"sh", "-c", script};
  auto once = [](const std::vector<std::string>& argv) {
    return [argv] {
      if (!bench_support::run_quiet(argv)) {
        std::fprintf(stderr, "a run of %s failed\n", argv[0].c_str());
        std::exit(1);
      }
    };
  };
  auto velm_with = [&](const std::string& velm) { return once({velm, "summarize", wav}); };
  // Each side once, with its answer checked: what it sent, and velm prints
  // the service's summary and nothing else.
  std::size_t before = service.log().size();
  const std::string printed = bench_cli::output_of("'" + std::string(VELMORA_EXE) + "' summarize " + quoted(wav));
  bench_support::check_result(printed == std::string(kSummary) + "\n",
                              "velm summarize printed \"" + printed + "\", not the service's summary");
  bench_support::check_result(sent_the_steps(service, before),
                              "velm summarize did not upload the talk's MP3 and ask for its summary");
  before = service.log().size();
  once(peer)();
  bench_support::check_result(sent_the_steps(service, before),
                              "ffmpeg + curl did not upload the talk's MP3 and ask for its summary");
  bench_cli::compare_bare_and_shim(home, VELMORA_EXE, "velm summarize (10-minute WAV)", "ffmpeg + curl", rounds,
                                   velm_with, once(peer), bench_support::time_at_most(1.1));
  return 0;
}

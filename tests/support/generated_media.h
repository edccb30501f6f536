// Media made by the real FFmpeg for a test, and FFprobe's view of a file.
// Programs run without a shell; their output is captured whole.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ProgramRun {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs `argv` (argv[0] looked up on PATH) with stdin closed and stderr
// discarded; waits for it.
inline ProgramRun run_program(const std::vector<std::string>& argv) {
  ProgramRun run;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return run;
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// `ffmpeg -nostdin -y -v error <args>`; true when it succeeded.
inline bool make_media(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv).exit_code == 0;
}

// FFprobe's JSON of the streams and the format; null when it failed.
inline nlohmann::json probe(const std::string& path) {
  auto run = run_program({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", path});
  if (run.exit_code != 0) return nullptr;
  return nlohmann::json::parse(run.out, nullptr, false);
}

// The container's duration in seconds; none when FFprobe has none.
inline std::optional<double> media_duration(const std::string& path) {
  auto doc = probe(path);
  if (!doc.is_object() || !doc.contains("format") || !doc["format"].contains("duration")) return std::nullopt;
  return std::atof(doc["format"]["duration"].get<std::string>().c_str());
}

// The codec types of the file's streams in order ("video", "audio", ...).
inline std::vector<std::string> stream_types(const std::string& path) {
  std::vector<std::string> out;
  auto doc = probe(path);
  if (!doc.is_object()) return out;
  for (const auto& s : doc["streams"]) out.push_back(s.value("codec_type", ""));
  return out;
}

// The mean volume in dB of the audio between `from` and `to` seconds
// (FFmpeg's volumedetect); none when it cannot be measured.
inline std::optional<double> mean_volume_db(const std::string& path, double from, double to) {
  auto run = run_program({"sh", "-c",
                          "ffmpeg -nostdin -v info -i \"$0\" -vn -af \"atrim=" + std::to_string(from) + ":" +
                              std::to_string(to) + ",volumedetect\" -f null - 2>&1",
                          path});
  auto at = run.out.find("mean_volume:");
  if (at == std::string::npos) return std::nullopt;
  return std::atof(run.out.c_str() + at + 12);
}

}  // namespace test_support

// Media that tests make with the real FFmpeg, FFprobe's view of a file and
// a way to read back what a picture shows. `run_program` starts a program
// without a shell; `command_output` runs a shell line (quote paths with '...').
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Speaks `text` into the WAV file `out` with espeak-ng. espeak-ng opens the
// sound server even when it only writes a file; the test main points it at
// none.
inline bool speak_to_wav(const std::string& text, const std::string& out) {
  return run_program({"espeak-ng", "-w", out, "--", text}).exit_code == 0;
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
// How long the first stream of a kind ("v" or "a") lasts by its packets:
// from the first packet's time (its decode time where it has no
// presentation time) to the end of the last one, as a player shows it.
// `presented_only`: packets a player drops are left out (FFprobe flags them
// "D": the frames before a copied cut's edit, an encoder's priming). None
// when the file has no such stream or FFprobe cannot read it.
inline std::optional<double> packet_span(const std::string& path, const std::string& kind,
                                         bool presented_only = false) {
  auto run = run_program({"ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                          "packet=pts_time,dts_time,duration_time,flags", "-of", "csv=p=0", path});
  if (run.exit_code != 0) return std::nullopt;
  std::optional<double> first, end;
  std::size_t at = 0;
  while (at < run.out.size()) {
    std::size_t nl = run.out.find('\n', at);
    if (nl == std::string::npos) nl = run.out.size();
    const std::string line = run.out.substr(at, nl - at);
    at = nl + 1;
    // pts_time,dts_time,duration_time,flags ("N/A" where a value is unknown)
    std::vector<std::string> field;
    for (std::size_t from = 0;;) {
      const std::size_t comma = line.find(',', from);
      field.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (field.size() < 4) continue;
    if (presented_only && field[3].find('D') != std::string::npos) continue;
    const std::string& when = field[0] != "N/A" ? field[0] : field[1];
    if (when == "N/A" || when.empty()) continue;
    const double t = std::atof(when.c_str());
    const double duration = field[2] == "N/A" ? 0.0 : std::atof(field[2].c_str());
    if (!first || t < *first) first = t;
    if (!end || t + duration > *end) end = t + duration;
  }
  if (!first) return std::nullopt;
  return *end - *first;
}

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

// Standard output of a shell command (quote paths with '...').
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Four seconds of 64x48 H.264, every frame a key frame, one colour a
// second: red, green, blue, white. A frame's colour tells its time.
inline void make_colour_video(const std::filesystem::path& out) {
  command_output(
      "ffmpeg -nostdin -v error -f lavfi -i 'color=red:s=64x48:r=10:d=1' -f lavfi -i 'color=green:s=64x48:r=10:d=1' "
      "-f lavfi -i 'color=blue:s=64x48:r=10:d=1' -f lavfi -i 'color=white:s=64x48:r=10:d=1' "
      "-filter_complex '[0:v][1:v][2:v][3:v]concat=n=4:v=1:a=0' -c:v libx264 -g 1 -pix_fmt yuv420p -y '" +
      out.string() + "' 2>&1");
}

// One second of AAC in an MP4 container: no video stream.
inline void make_audio_only(const std::filesystem::path& out) {
  command_output("ffmpeg -nostdin -v error -f lavfi -i 'sine=frequency=300:duration=1' -c:a aac -y '" + out.string() +
                 "' 2>&1");
}

// "red", "green", "blue" or "white" for a picture of mostly that colour
// (its average), else its average as "r g b", or "undecodable".
inline std::string picture_colour(const std::filesystem::path& image) {
  std::string rgb = command_output("ffmpeg -nostdin -v error -i '" + image.string() +
                                   "' -vf scale=1:1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  if (rgb.size() != 3) return "undecodable";
  int r = static_cast<unsigned char>(rgb[0]), g = static_cast<unsigned char>(rgb[1]), b = static_cast<unsigned char>(rgb[2]);
  if (r > 200 && g > 200 && b > 200) return "white";
  if (r > 150 && g < 80 && b < 80) return "red";
  if (g > 80 && r < 80 && b < 80) return "green";
  if (b > 150 && r < 80 && g < 80) return "blue";
  return std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b);
}

}  // namespace test_support

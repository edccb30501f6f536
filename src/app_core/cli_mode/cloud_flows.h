// The cloud service's summarise flows, and the roads that end in them: a
// link (or any other text) given to the service as it is, and an audio file
// of ours uploaded to an address the service hands out, then summarised by
// the address it is read from.
//
//   SummarizeCommand options{.input = url, .json = true};
//   int code = summarize_link_in_cloud(config, url, options, console);
//   int code = summarize_audio_file_in_cloud(config, "/tmp/x/a.mp3", options, kUploadingFile, console);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/grammar.h"

namespace app_core::cli_mode {

// The task flow's polling, each a setting:
//   VELMORA_CLI_POLL_INTERVAL_MS  wait before every status request (3 s; at most 10 min)
//   VELMORA_CLI_POLL_LIMIT        status requests before giving up (120)
struct TaskPolling {
  std::chrono::milliseconds interval{3000};
  std::uint32_t limit = 120;
  static TaskPolling from_env();
};

// One of four flows by the switches of `options` (its `input` is not read):
// subtitles before chapters before the task before the plain summary. The
// text travels as the `url` query value. Returns the exit code (0 or 1).
int summarize_cloud(const CliConfig& config, std::string_view url, const SummarizeCommand& options,
                    Console& console, const TaskPolling& polling = TaskPolling::from_env());

// The cloud road for a link: `summarize_cloud` of the link as typed.
int summarize_link_in_cloud(const CliConfig& config, const std::string& url, const SummarizeCommand& options,
                            Console& console);

// An audio file (MP3) of ours: asks for an upload address (file name: the
// file's own name, content type "audio/mpeg"), PUTs the file there, then
// summarises the address the service reads it from with the flows above.
// Progress and errors on standard error, the upload's progress text being
// `upload_progress` (each road has its own); the file itself is left as it
// is (removing it is the caller's affair). Returns the exit code.
inline constexpr std::string_view kUploadingLocalAudio = "\rUploading local audio...";  // the link road
inline constexpr std::string_view kUploadingFile = "\rUploading...";                    // a local file
int summarize_audio_file_in_cloud(const CliConfig& config, const std::filesystem::path& audio,
                                  const SummarizeCommand& options, std::string_view upload_progress,
                                  Console& console);

// The percent-encoding of query values: A-Z a-z 0-9 "-" "." "_" "~" stay,
// every other byte becomes "%XX" (upper-case hex).
std::string encode_query_value(std::string_view text);

// At most `limit` bytes of `text`, never ending inside a UTF-8 character.
std::string_view utf8_head(std::string_view text, std::size_t limit);

}  // namespace app_core::cli_mode

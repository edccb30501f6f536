// `velm summarize <local file>`: the file converted with FFmpeg into a small
// mono MP3 in a private temporary folder, uploaded, summarised by the
// address the service reads it from; the folder removed on every road.
#pragma once

#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/grammar.h"
#include "platform/work_folder.h"
#include "runtime/result.h"

namespace app_core::cli_mode {

// The converted audio: `file` inside `work`, a folder of its own that the
// caller removes (`remove_transcode_folder`). The folder is held open (and
// locked, so a later run never clears it) while `work` lives, and `file`
// reaches it through that descriptor ("/proc/<pid>/fd/<n>/<name>").
struct TranscodedAudio {
  std::filesystem::path file;
  std::shared_ptr<platform::WorkFolder> work;
};

// FFmpeg (`resolve_ffmpeg_binary`) turns `input`, which must be a regular
// file, into "<tmp>/velmora-cli-XXXXXX/velmora-cli-<uuid>.mp3" (mono, 16 kHz,
// 64 kbit/s, no video). On failure nothing is left behind; such folders
// that killed runs left are cleared first. Errors: those of
// `local_input_fault`, FFmpeg's search errors, "Failed to execute FFmpeg: ",
// "The file has no sound to summarize: <input>", "FFmpeg transcode failed: ",
// "FFmpeg transcode finished but output file was not created", "Invalid
// input file path: ", "Could not create a temporary folder: ".
// Why `input` cannot be summarised as a local file, if it cannot:
// "Local file does not exist: <input>", "Local path is a folder, not a media
// file: <input>", "Not a regular file: <input>" (a FIFO, a device, a socket)
// or "Cannot read <input>: <why>".
std::optional<std::string> local_input_fault(const std::filesystem::path& input);

runtime::Result<TranscodedAudio> transcode_to_mp3(const std::filesystem::path& input);

// Removes the file and its folder; a failure is a warning on `err`.
void remove_transcode_folder(TranscodedAudio& audio, std::ostream& err);

// The whole local-file road for a summarise command whose input is a path
// (expanded here). Returns the exit code.
int summarize_local_media(const CliConfig& config, const SummarizeCommand& command, Console& console);

}  // namespace app_core::cli_mode

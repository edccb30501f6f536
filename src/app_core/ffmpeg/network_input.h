// Network addresses handed to FFmpeg without its command line.
//
// An address may carry what opens it (a signed query, a token in its path),
// and every local user can read a process's command line in
// /proc/<pid>/cmdline. So no address reaches FFmpeg as an argument; the
// command line names only standard input or a private file:
//
// - An HLS playlist is read on standard input ("-f hls -i pipe:0"): our own
//   text (a combined playlist, a remote master playlist with its addresses
//   made absolute) or a master playlist of one stream naming the address.
// - Any other address is the one entry of a private concat list (0600, in a
//   0700 folder of its own under the temporary folder, removed with the
//   `NetworkInputs` that made it).
//
// Either way FFmpeg opens every address, and everything the remote side
// names (playlists, keys, segments, nested lists), with network protocols
// only: never a local file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/work_folder.h"
#include "runtime/result.h"

namespace app_core::ffmpeg {

// The protocols FFmpeg may use for a network input and all it names.
inline constexpr std::string_view kNetworkProtocols = "http,https,tcp,tls,crypto";

// The input options and input of an HLS playlist that FFmpeg reads on its
// standard input (spawn it with `StdinMode::Pipe`, then `feed_stdin`). A
// live playlist is read from its first segment ("-live_start_index 0").
std::vector<std::string> hls_stdin_input_args();

// A master playlist of one stream, `url` (a media playlist, reloaded by
// FFmpeg as it would be on its own while a live stream runs).
std::string single_stream_playlist(std::string_view url);

// Writes `text` to the child's standard input and closes it. A child that
// died early closed its end; the caller's wait reports it.
void feed_stdin(platform::Process& child, std::string_view text);

// The private concat lists of one FFmpeg run, in a folder of its own in
// the temporary folder ("velmora-inputs-XXXXXX"), held open while the
// object lives and removed with it; FFmpeg is given each list through the
// held descriptor (platform::WorkFolder::file).
class NetworkInputs {
 public:
  NetworkInputs() = default;
  NetworkInputs(const NetworkInputs&) = delete;
  NetworkInputs& operator=(const NetworkInputs&) = delete;

  // "-f concat -safe 0 -protocol_whitelist file,<network> -i <list>": the
  // list opens as a file, `url` in it with network protocols only. Errors
  // for an address with a control character (no list line can hold it), for
  // one on a loopback host whose listener is not the user's (the client's
  // text, net/loopback_peers.h; call this just before FFmpeg starts) and
  // "Failed to write the input list: <reason>".
  runtime::Result<std::vector<std::string>> input_args(std::string_view url);

 private:
  std::optional<platform::WorkFolder> folder_;
  int count_ = 0;
};

}  // namespace app_core::ffmpeg

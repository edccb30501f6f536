#include "app_core/ffmpeg/network_input.h"


#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app_core/ffmpeg/args.h"
#include "app_core/net/loopback_peers.h"
#include "platform/created_files.h"
#include "platform/leftovers.h"

namespace app_core::ffmpeg {
namespace {

std::string network_whitelist(std::string_view first) { return std::string(first) + std::string(kNetworkProtocols); }

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A concat list's quoted form: inside '...' a quote is written '\''.
std::string quoted_for_list(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> hls_stdin_input_args() {
  // A playlist that may still grow is read from its first segment, not
  // three from its end: the download is the whole programme listed.
  return {"-protocol_whitelist", network_whitelist("pipe,"), "-f", "hls", "-live_start_index", "0", "-i", "pipe:0"};
}

std::string single_stream_playlist(std::string_view url) {
  return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + std::string(url) + "\n";
}

void feed_stdin(platform::Process& child, std::string_view text) {
  child.grow_stdin_pipe(text.size());
  child.write_stdin(text);
  child.close_stdin();
}

runtime::Result<std::vector<std::string>> NetworkInputs::input_args(std::string_view url) {
  if (has_control_char(url)) return runtime::Err("Invalid input address: it holds a control character");
  // FFmpeg connects on its own: an address on a loopback host must lead to
  // a listener of the user's, as for the program's own client.
  if (auto refused = net::loopback_address_refusal(url)) return runtime::Err(*refused);
  auto fail = [](int err) { return runtime::Err("Failed to write the input list: " + std::string(std::strerror(err))); };
  if (!folder_) {
    // 0700 whatever the umask, held open and locked while FFmpeg runs: a
    // later start removes the lists (addresses that may carry tokens) a
    // killed run left.
    auto made = platform::WorkFolder::in_temporary_folder(platform::kInputListMark);
    if (!made) return runtime::Err("Failed to write the input list: " + made.error());
    folder_.emplace(std::move(*made));
  }
  const auto list = folder_->file("input-" + std::to_string(++count_) + ".ffconcat");
  // The nested option narrows what the address may open: a remote playlist
  // or list it turns out to be never reaches a local file through "file".
  const std::string text = "ffconcat version 1.0\nfile " + quoted_for_list(url) + "\noption protocol_whitelist " +
                           std::string(kNetworkProtocols) + "\n";
  if (auto ec = platform::write_new_file(list, text)) return fail(ec.value());
  return std::vector<std::string>{"-f", "concat", "-safe", "0", "-protocol_whitelist", network_whitelist("file,"),
                                  "-i", local_input_arg(list.string())};
}

}  // namespace app_core::ffmpeg

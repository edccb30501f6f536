// Stills of a local video at chosen times, and screenshots the interface
// captured itself.
//
// Batch stills live in the cache, one folder per video ("screenshots/
// video_<hash of the path and the file's identity>"), one JPEG per tenth of a second. A still there
// is reused only when it is a complete JPEG; every still is rendered into a
// private temporary folder beside the cache and moved into place whole, so
// a killed run never leaves a still that looks done. All missing stills are
// rendered by one FFmpeg run: the video is decoded once, from the key frame
// before the earliest time to just past the latest, and one `select` keeps
// the frame each time asks
// for (each decoded frame passes one test, not one branch per time); each
// kept frame is written under its own time in milliseconds, which says
// which times it serves. The times that run does not deliver are rendered
// one by one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/context.h"
#include "app_core/file_ops/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::stills {

// SipHash-1-3 with the all-zero key over the path's bytes and one 0xFF byte.
std::uint64_t video_path_hash(std::string_view local_path);
// The number in the video's cache folder name: the same hash over the path
// and the file's identity (device, inode, size, modification time in
// nanoseconds), so another video copied to the same path, or the file
// changed in place, is never answered from the stills of the one before.
// The path alone when the file cannot be read.
std::uint64_t video_identity_hash(std::string_view local_path);

// The position a still is taken from: 1.0 for times below 0.5.
double adjusted_time(double requested);
// Where the batch run seeks its input ("-ss", whole seconds, so the frames'
// times on FFmpeg's shifted time line are exact): the earliest adjusted
// time, cut to whole seconds; 0 (no seek) below one second.
double batch_seek(const std::vector<double>& times);
// The frames a still at `requested` may come from, on the time line of a
// run seeked to `seek`: the first frame in [start, end), `end` 0.2 s after
// the adjusted time.
struct StillWindow {
  double start = 0;
  double end = 0;
};
StillWindow still_window(double requested, double seek = 0);
// The batch run's filter graph for the given (uncached) times, seeked to
// `seek`: "[0:v]select='<one window test per time>',settb=1/1000[shots]".
std::string batch_filter_graph(const std::vector<double>& times, double seek = 0);
// "01:02:05.250" for 3725.25 (of the adjusted time).
std::string seek_text(double requested);
// Whether the file is a whole JPEG (starts with SOI, ends with EOI).
using ffmpeg::is_complete_jpeg;

// At most this many times in one call: one FFmpeg run renders them all, and
// a longer list is refused rather than left running for minutes.
inline constexpr std::size_t kMaxBatchScreenshots = 1000;

runtime::Result<std::vector<file_ops::ScreenshotResult>> generate_batch_screenshots(
    const shell::App& app, ffmpeg::ToolContext ctx, std::string video_path, std::vector<double> timestamps);

// Saves a base64 data URL's image in the screenshot folder under a free
// name made from `file_stem`; gives the saved file's path. Only images
// (JPEG, PNG, WebP, GIF, BMP) of at most 64 MiB are taken.
runtime::Result<std::string> save_manual_screenshot(const shell::App& app, std::string data_url,
                                                    std::string file_stem);

// Strict standard base64 (padding required, no blanks inside, unused bits
// zero); the error is the decoder's description.
runtime::Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace app_core::stills

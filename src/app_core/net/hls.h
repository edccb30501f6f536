// HLS playlist URLs as text: recognising them, pairing separate video and
// audio playlists, picking the higher picture, and the small master playlist
// that binds a video and an audio playlist for FFmpeg. Pure functions: the
// URLs are never parsed, compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_core::net {

// Ends with ".m3u8" or contains ".m3u8?" (case-sensitive).
bool is_m3u8_url(std::string_view url);
// Both present, both playlists, and different texts.
bool are_separate_hls_urls(const std::optional<std::string>& audio_url, const std::optional<std::string>& video_url);
// The picture height written in the URL: "<n>p" first, else "<w>x<h>"; 0
// when neither is there or its number cannot be read.
std::int32_t resolution_from_url(std::string_view url);
// The second URL when its height is strictly greater, else the first.
std::string pick_better_hls_url(const std::string& first, const std::optional<std::string>& second);
// The master playlist text: the audio playlist as the one rendition of group
// "audio", the video playlist as the one variant (attributes from the video
// URL's "<h>p_<kbps>", "<w>x<h>" or the fallback). Line feeds, carriage
// returns and double quotes in the URLs are percent-encoded.
std::string build_combined_hls_playlist(std::string_view video_url, std::string_view audio_url);

}  // namespace app_core::net

// Whether a word of the command line is a media input of the windowed face:
// an address, a bare web address or a local path.
#pragma once

#include <string_view>

namespace app_core::cli_mode {

// Begins with "http://" or "https://" (exact case).
bool is_http_url(std::string_view text);
// "www.example.com", "example.com/watch?v=1": begins with "www." or holds a
// "/" after a non-empty part with a "."; never a path form.
bool looks_like_bare_web_url(std::string_view text);
// "./a", "../a", "/a", "~/a", "~\a", "C:/a", "C:\a", anything with "\", or
// a name with a media extension ("talk.MP4").
bool looks_like_local_path(std::string_view text);
// The extension of the final path component, lower-cased, is one of the
// audio and video extensions the summariser takes.
bool has_media_extension(std::string_view text);
// is_http_url, looks_like_bare_web_url or looks_like_local_path.
bool looks_like_input(std::string_view text);

}  // namespace app_core::cli_mode

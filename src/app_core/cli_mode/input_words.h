// Whether a word of the command line is a media input of the windowed face:
// an address, a bare web address or a local path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// "~" alone is the home folder; "~/rest" and "~\rest" are the home folder
// joined with the rest (no other tilde form). An existing path becomes its
// canonical absolute form; anything else is returned as expanded.
std::filesystem::path expand_input_path(std::string_view text);

// Whether a word of the whole argument list (program path first) is exactly
// "--install"; the position of the first word that is exactly "--target".
bool has_install_flag(const std::vector<std::string>& argv);
std::optional<std::size_t> find_target_flag(const std::vector<std::string>& argv);

// The ".srt" files (lower-case extension) of `folder` whose names begin with
// `prefix`, in listing order; entries that cannot be read and entries that
// are no regular file (links followed) are skipped. A
// folder that cannot be listed gives the error.
std::optional<std::vector<std::filesystem::path>> list_subtitle_files(const std::filesystem::path& folder,
                                                                      std::string_view prefix,
                                                                      std::string* error = nullptr);

}  // namespace app_core::cli_mode

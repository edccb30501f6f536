// Reading yt-dlp's error output: is a failed attempt worth another try, must
// a running download stop at once, does the site keep the wanted format for
// signed-in or paying users. Pure substring tests, case-sensitive.
#pragma once

#include <optional>
#include <string_view>

namespace app_core::yt_dlp {

enum class ErrorClass { Transient, AuthOrFatal, Other };
// "Transient", "AuthOrFatal", "Other".
std::string_view to_string(ErrorClass c);

// The error output of one attempt: AuthOrFatal when some line is an
// auth-or-fatal line, else Transient when the text shows a network, TLS or
// server failure, else Other.
ErrorClass classify_ytdlp_error(std::string_view stderr_text);
// One line: AuthOrFatal, Transient, or nothing.
std::optional<ErrorClass> classify_ytdlp_line(std::string_view line);
// A fatal sign anywhere, or a sign-in word on a line that begins (after
// leading white space) with "ERROR:" or "ERROR ".
bool is_auth_or_fatal_line(std::string_view line);
// A format limited to signed-in or paying users; never a "[debug]" line.
bool is_login_limited_line(std::string_view line);

// An HTTP status code standing as such in the text ("HTTP Error 429",
// "HTTP 429", "status 429"), not any number that holds those digits.
bool mentions_http_status(std::string_view text, int code);

}  // namespace app_core::yt_dlp

// Secrets kept out of logged links: the one rule by which every log line
// shows a link (the network client's requests, yt-dlp's and FFmpeg's
// command lines and output, downloads, the media host).
#pragma once

#include <string>
#include <string_view>

namespace text {

// A link fit for a log line: the values of query and fragment parameters
// that carry secrets (sign-in codes, tickets, tokens, states, keys,
// signatures and the other parts of signed URLs) become "[redacted]"; every
// value of a signed address does (one with a signature or an expiry among
// its parameters). A path segment of name=value pairs is read the same way,
// and so is a value that is itself a link or parameters (percent-encoded or
// not): one holding a secret becomes "[redacted]" whole.
// Text without "?", "#" or "=" is unchanged.
std::string redact_link(std::string_view link);

// Whether `redact_link` would hide anything in `link`: its query or fragment
// carries a secret (a signed URL, a token, a key).
bool link_has_secret(std::string_view link);

// `redact_link` applied to every "scheme://..." link inside `text` (a
// command line, a line of a tool's output); a link runs to the next blank,
// quote (one escaped by a backslash, as in the quoted form of a path or
// argument, is part of it), "<", ">", "`" or control character.
std::string redact_links(std::string_view text);

}  // namespace text

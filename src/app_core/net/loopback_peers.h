// Whom an address on a loopback host would reach. Any local user may listen
// on a loopback port the user's own server is not holding, so a request of
// the user's goes only to a listener of the user's: the program's own
// client checks the socket it connected to (client.cpp), and an address
// handed to a child program (FFmpeg, yt-dlp), which connects on its own, is
// checked here just before the child starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_core::net {

// "error sending request: the listener at <address:port> is not this user's"
// (an IPv6 address in brackets): the one text of every such refusal.
std::string foreign_listener_text(std::string_view address, std::uint16_t port);

// For an http or https address whose host is a loopback one (127.0.0.0/8,
// [::1], "localhost" or a name under ".localhost", which stand for 127.0.0.1
// and ::1): the refusal when a listener another user owns (or one whose
// owner cannot be told) could take the connection, or when nothing listens
// there ("error sending request: nothing listens at <address:port>").
// Nothing for any other address, and for one whose listeners are all this
// user's.
std::optional<std::string> loopback_address_refusal(std::string_view url);

}  // namespace app_core::net

// Tokens of the token maps: a random UUID version 4 from the operating
// system's cryptographic random source, lower case with hyphens (36
// characters, 8-4-4-4-12). A token carries nothing of what it stands for.
#pragma once

#include <string>
#include <string_view>

namespace app_core::media_server {

std::string new_token();

// Exactly the form `new_token` writes: what a request may use as a token.
bool is_token_text(std::string_view text);

}  // namespace app_core::media_server

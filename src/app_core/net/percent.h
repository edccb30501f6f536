// The module's one door to percent-decoding (form encoding: "+" is a space,
// a "%" without two hexadecimal digits stays as it is).
#pragma once

#include <string>
#include <string_view>

namespace app_core::net {

std::string form_decode(std::string_view text);

}  // namespace app_core::net

// Random version-4 UUIDs from the operating system's cryptographic random
// source (getrandom; libuuid writes them out), for tokens, keys and names
// that must not be guessed.
#pragma once

#include <string>

namespace platform {

// Lower case with hyphens: 36 characters, 8-4-4-4-12.
std::string random_uuid();

// The same 16 bytes as 32 lower-case hexadecimal digits, without hyphens.
std::string random_uuid_hex();

}  // namespace platform

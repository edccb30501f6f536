// Writing downloaded bytes to a file, whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace app_core::net {

// Writes all of `data` at the file position (or at `offset` with pwrite);
// false with errno set on failure.
bool write_all(int fd, const char* data, std::size_t n);
bool pwrite_all(int fd, const char* data, std::size_t n, std::uint64_t offset);

}  // namespace app_core::net

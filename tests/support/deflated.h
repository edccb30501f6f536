// Bytes in a content coding's wrapper, as a server that encodes sends them
// (zlib; link ZLIB::ZLIB).
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace test_support {

// `data` in the gzip wrapper (`window` 31) or the zlib one (15).
inline std::string deflated(std::string_view data, int window = 15 + 16) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace test_support

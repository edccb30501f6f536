#include "platform/random_id.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// 16 bytes from getrandom, marked as a version-4 UUID.
void fill_uuid(uuid_t id) {
  std::size_t got = 0;
  while (got < sizeof(uuid_t)) {
    ssize_t n = ::getrandom(id + got, sizeof(uuid_t) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: a guessable token is worse than none
    }
    got += static_cast<std::size_t>(n);
  }
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

}  // namespace

std::string random_uuid() {
  uuid_t id;
  fill_uuid(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string random_uuid_hex() {
  std::string text = random_uuid();
  std::erase(text, '-');
  return text;
}

}  // namespace platform

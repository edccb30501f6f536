/*
 * Draws tokens from the platform's random UUIDs and tests request text for the same shape.
 */
#include "app_core/media_server/token.h"

#include "platform/random_id.h"

namespace app_core::media_server {

std::string new_token() { return platform::random_uuid(); }

bool is_token_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Upper-case hex fails; any hex digit passes where version 4 fixes one.
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace app_core::media_server

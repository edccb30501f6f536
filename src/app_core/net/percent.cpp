/*
 * Leaves form decoding to the percent decoder of the feature rules.
 */
#include "app_core/net/percent.h"

#include "app_core/feature_rules.h"

namespace app_core::net {

std::string form_decode(std::string_view text) { return rules::percent_decode_component(text); }

}  // namespace app_core::net

// Release versions in the semantic-version order: "1.10.0" is newer than
// "1.9.3", "1.2" is "1.2.0", "2.0.0-beta.2" comes before "2.0.0", and build
// metadata ("+abc") does not count. One leading "v" is allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::self_update {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

std::optional<Version> parse_version(std::string_view text);
// <0, 0 or >0 as `a` comes before, equals or follows `b`.
int compare_versions(const Version& a, const Version& b);

}  // namespace app_core::self_update

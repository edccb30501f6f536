// The desktop pet's settings, kept in "velm-pet.json" in the application
// configuration folder in the pretty form: `enabled`, `x`, `y` in this order,
// `x` and `y` always written (null when absent).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"
#include "runtime/result.h"

namespace app_core::velm_pet {

inline constexpr std::string_view kPetConfigFile = "velm-pet.json";
// The size the pet window opens with; the saved position is its top-left.
inline constexpr double kPetWindowWidth = 112;
inline constexpr double kPetWindowHeight = 148;

// `PetConfig{}` is the record used when the file is missing or unreadable:
// enabled, no saved position.
struct PetConfig {
  bool enabled = true;      // required when read
  std::optional<double> x;  // used only when both x and y are present
  std::optional<double> y;
};
VELM_RECORD(PetConfig, field(&PetConfig::enabled, "enabled"), field(&PetConfig::x, "x"),
            field(&PetConfig::y, "y"));

// The file's bytes: pretty form, no line feed after the closing brace.
std::string pet_config_file_text(const PetConfig& config);
// The same bytes in `out`, its old contents replaced (a buffer kept between
// saves).
void write_pet_config_file_text(std::string& out, const PetConfig& config);
// The file's whole text; any fault (a missing `enabled` included) is an error.
runtime::Result<PetConfig> parse_pet_config(std::string_view text);
// The file's fields read one by one: a field that does not read (a string
// for a number, a nested value, a number out of range, a key given twice
// with two values, the text cut off before it) takes its default and the
// others keep what the file says, so a switched-off pet stays off whatever
// else is wrong. `fault` names the first field or place that did not read;
// empty when the whole text read. `enabled_read`: the switch itself read.
struct PetConfigRead {
  PetConfig config;
  std::string fault;
  bool enabled_read = false;
};
PetConfigRead read_pet_config_fields(std::string_view text);
// What loading gives: the fields that read (`read_pet_config_fields`), the
// default record without a file.
PetConfig pet_config_or_default(const std::optional<std::string>& file_text);

// The saved position after a move, from the window's logical bottom-right.
PetConfig with_position_from_bottom_right(PetConfig config, double right, double bottom);
// Both coordinates present: the saved position to use.
struct PetPosition {
  double x = 0.0;
  double y = 0.0;
};
std::optional<PetPosition> saved_position(const PetConfig& config);

}  // namespace app_core::velm_pet

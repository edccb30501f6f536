#include "app_core/velm_pet/records.h"

namespace app_core::velm_pet {

std::string pet_config_file_text(const PetConfig& config) { return records::to_json_pretty(config); }

void write_pet_config_file_text(std::string& out, const PetConfig& config) {
  out.clear();
  records::append_json_pretty(out, config);
}

runtime::Result<PetConfig> parse_pet_config(std::string_view text) {
  return records::from_json_text<PetConfig>(text);
}

PetConfig pet_config_or_default(const std::optional<std::string>& file_text) {
  if (!file_text) return PetConfig{};
  auto parsed = parse_pet_config(*file_text);
  return parsed ? *parsed : PetConfig{};
}

PetConfig with_position_from_bottom_right(PetConfig config, double right, double bottom) {
  config.x = right - kPetWindowWidth;
  config.y = bottom - kPetWindowHeight;
  return config;
}

std::optional<PetPosition> saved_position(const PetConfig& config) {
  if (!config.x || !config.y) return std::nullopt;
  return PetPosition{*config.x, *config.y};
}

}  // namespace app_core::velm_pet

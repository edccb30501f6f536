#include "app_core/velm_pet/records.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_core::velm_pet {

std::string pet_config_file_text(const PetConfig& config) { return records::to_json_pretty(config); }

void write_pet_config_file_text(std::string& out, const PetConfig& config) {
  out.clear();
  records::append_json_pretty(out, config);
}

runtime::Result<PetConfig> parse_pet_config(std::string_view text) {
  return records::from_json_text<PetConfig>(text);
}

namespace {

// Follows the top-level object's keys and takes each known field's value
// when it is of its kind; anything nested is passed over by depth alone, so
// no depth of nesting costs more than a counter.
class PetFieldReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  PetConfigRead read;
  bool enabled_seen() const { return enabled_.seen; }
  bool enabled_read() const { return enabled_.seen && enabled_.ok; }

  bool null() override { return value(Kind::Null, 0, false); }
  bool boolean(bool v) override { return value(Kind::Bool, 0, v); }
  bool number_integer(number_integer_t v) override { return value(Kind::Number, static_cast<double>(v), false); }
  bool number_unsigned(number_unsigned_t v) override { return value(Kind::Number, static_cast<double>(v), false); }
  bool number_float(number_float_t v, const string_t&) override {
    return std::isfinite(v) ? value(Kind::Number, v, false) : value(Kind::Other, 0, false);
  }
  bool string(string_t&) override { return value(Kind::Other, 0, false); }
  bool binary(binary_t&) override { return value(Kind::Other, 0, false); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      key_ = name;
      awaiting_value_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // A value that does not scan (1e400 is out of range) is its key's fault.
    if (depth_ == 1 && awaiting_value_) value(Kind::Other, 0, false);
    fault(depth_ == 0 && !seen_object_ ? "not JSON"
          : depth_ == 0               ? "text after the object"
                                      : fmt::format("cut or not JSON at byte {}", position));
    return false;
  }

 private:
  enum class Kind { Null, Bool, Number, Other };
  struct Field {
    bool seen = false;
    bool ok = true;
  };

  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) fault("not a JSON object");
      seen_object_ = object;
    } else if (depth_ == 1) {
      value(Kind::Other, 0, false);
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void fault(std::string what) {
    if (read.fault.empty()) read.fault = std::move(what);
  }
  // A value at the top level (not an object) or of the key `key_`.
  bool value(Kind kind, double number, bool flag) {
    if (depth_ == 1) awaiting_value_ = false;
    if (depth_ == 0) {
      fault("not a JSON object");
      return true;
    }
    if (depth_ != 1 || !seen_object_) return true;
    PetConfig& c = read.config;
    if (key_ == "enabled") {
      take(enabled_, kind == Kind::Bool, c.enabled, flag, true);
    } else if (key_ == "x" || key_ == "y") {
      Field& field = key_ == "x" ? x_ : y_;
      std::optional<double>& slot = key_ == "x" ? c.x : c.y;
      const bool reads = kind == Kind::Number || kind == Kind::Null;
      take(field, reads, slot, kind == Kind::Number ? std::optional<double>(number) : std::nullopt, std::nullopt);
    }
    return true;
  }
  // One field's value: kept when it reads and agrees with an earlier one of
  // the same key, else the field's default.
  template <class T>
  void take(Field& field, bool reads, T& slot, std::type_identity_t<T> got, std::type_identity_t<T> fallback) {
    const bool agrees = !field.seen || (field.ok && slot == got);
    const bool was_ok = field.ok;
    field.ok = field.ok && reads && agrees;
    slot = field.ok ? got : fallback;
    if (was_ok && !field.ok) fault(fmt::format("\"{}\" does not read", key_));
    field.seen = true;
  }

  int depth_ = 0;
  bool seen_object_ = false;
  std::string key_;
  bool awaiting_value_ = false;  // a key at the top level read, its value not yet
  Field enabled_, x_, y_;
};

}  // namespace

PetConfigRead read_pet_config_fields(std::string_view text) {
  PetFieldReader reader;
  if (nlohmann::json::sax_parse(text, &reader) && reader.read.fault.empty() && !reader.enabled_seen())
    reader.read.fault = "\"enabled\" is missing";
  reader.read.enabled_read = reader.enabled_read();
  return std::move(reader.read);
}

PetConfig pet_config_or_default(const std::optional<std::string>& file_text) {
  if (!file_text) return PetConfig{};
  return read_pet_config_fields(*file_text).config;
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

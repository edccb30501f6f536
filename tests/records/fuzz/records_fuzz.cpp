// Fuzzes the text reader, the parsed-value reader and command-argument
// reading. Whatever the input, reading must not crash, and a value that was
// read must write and read back to the same text.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sample_records.h"

namespace {

using records::Json;

void check(bool condition) {
  if (!condition) std::abort();
}

// A value read from text writes, in both forms, to text that reads back to
// the same compact form; a parsed value reads alike.
template <class T>
void round_trip(std::string_view text) {
  auto value = records::from_json_text<T>(text);
  if (!value) {
    check(value.error().find(" at line ") != std::string::npos);
    return;
  }
  const std::string compact = records::to_json(*value);
  auto again = records::from_json_text<T>(compact);
  if (!again) {
    // Only a float that overflowed its 32-bit field (written as null) may
    // fail to read back.
    check(again.error().find("invalid type: null") == 0);
    return;
  }
  check(records::to_json(*again) == compact);
  auto pretty = records::from_json_text<T>(records::to_json_pretty(*value));
  check(pretty.has_value());
  check(records::to_json(*pretty) == compact);

  // What our reader accepts is JSON the library parses too, and reading the
  // parsed value gives the same record.
  const Json parsed = Json::parse(text, nullptr, false);
  check(!parsed.is_discarded());
  auto from_value = records::from_json<T>(parsed);
  check(from_value.has_value());
  check(records::to_json(*from_value) == compact);
}

template <class T>
void read_arg(const records::Args& args, std::string_view key, records::IntName names = records::IntName::Natural) {
  auto r = args.get<T>(key, names);
  if (!r) check(r.error().rfind("invalid args `", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip<sample::BurnSubtitlesOptions>(text);
      round_trip<sample::CapsuleWindowConfig>(text);
      round_trip<std::vector<sample::TimelineExportItem>>(text);
      break;
    case 1:
      round_trip<sample::CliJobResult>(text);
      round_trip<sample::RecordingConfig>(text);
      round_trip<sample::AgentMessage>(text);
      break;
    case 2:
      round_trip<records::JsonValue>(text);
      round_trip<std::vector<std::array<float, 2>>>(text);
      round_trip<std::map<std::string, sample::ItemKind>>(text);
      break;
    default: {
      const Json call = Json::parse(text, nullptr, false);
      if (call.is_discarded()) break;
      records::Args args("plugin:x|fuzz_command", call);
      read_arg<sample::BurnSubtitlesOptions>(args, "options");
      read_arg<std::optional<sample::SlideDetectionConfig>>(args, "config");
      read_arg<std::vector<sample::KnownSpeaker>>(args, "known");
      read_arg<std::vector<sample::TimelineExportItem>>(args, "items");
      read_arg<std::optional<uint64_t>>(args, "numSpeakers", records::IntName::Usize);
      read_arg<records::JsonValue>(args, "jsonBody");
      read_arg<std::string>(args, "path");
      const nlohmann::json plain = nlohmann::json::parse(text, nullptr, false);
      records::Args plain_args("fuzz_command", plain);
      read_arg<sample::CliJobResult>(plain_args, "result");
      read_arg<std::optional<std::vector<sample::CliJobSubtitle>>>(plain_args, "subtitles");
      break;
    }
  }
  return 0;
}

/*
 * Turns chat arguments into settings with defaults filled in, recognises requests for the default
 * model and writes GPU devices as text. Both argument types pass through one template, so a
 * missing key means the same in a plain and a streamed chat.
 */
#include "app_core/llm/records.h"
#include "text/trim.h"

#include <fmt/core.h>

namespace app_core::llm {

namespace {


template <class Args>
ChatSettings settings_of(const Args& args) {
  ChatSettings settings;
  settings.system = args.system;
  // Only a missing value leaves the default of 512; a given 0 is kept.
  if (args.max_tokens) settings.max_tokens = *args.max_tokens;
  if (args.temperature) settings.temperature = *args.temperature;
  if (args.timeout_secs) settings.timeout_secs = *args.timeout_secs;
  if (args.model_id) settings.model_id = *args.model_id;
  return settings;
}

// Escapes quotes and backslashes alone; other bytes, line breaks included, pass unchanged.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

ChatSettings chat_settings(const LlmChatTextArgs& args) { return settings_of(args); }
ChatSettings chat_settings(const LlmChatTextStreamArgs& args) { return settings_of(args); }

bool is_default_model_id(const std::optional<std::string>& model_id) {
  if (!model_id) return true;
  const std::string_view id = text::trim(*model_id);
  // Case matters here: " bundled " is the default model, "Bundled" is not.
  return id.empty() || id == "bundled" || id == kDefaultModelId;
}

void append_gpu_device_text(std::string& out, const GpuDevice& device) {
  out += "GpuDevice { id: ";
  append_quoted(out, device.id);
  out += ", name: ";
  append_quoted(out, device.name);
  out += fmt::format(", total_mib: {} }}", device.total_mib);
}

std::string gpu_devices_text(const std::vector<GpuDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ", ";
    append_gpu_device_text(out, devices[i]);
  }
  out += "]";
  return out;
}

}  // namespace app_core::llm

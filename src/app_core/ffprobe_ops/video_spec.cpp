#include "app_core/ffprobe_ops/video_spec.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/text.h"
#include "runtime/log.h"

namespace app_core::ffprobe_ops {

namespace {

constexpr std::string_view kTarget = "app_core::ffprobe_ops";

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Shortest round-trip digits, always with a fraction, exponent form outside
// 1e-4..1e16 (as a debug dump writes a float).
std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  double a = std::fabs(v);
  char buf[64];
  bool sci = a != 0 && (a >= 1e16 || a < 1e-4);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  if (sci) {
    // "1e+16" -> "1e16": no plus sign, exponent as a plain integer.
    auto e = text.find('e');
    std::string mant = text.substr(0, e), exp = text.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.erase(0, 1);
    return mant + "e" + exp;
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

int32_t read_i32(std::string_view text) {
  if (text.empty()) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return 0;
  return v;
}

double read_float_or(std::string_view text, double fallback) {
  auto v = ffmpeg::parse_float(text);
  return v ? *v : fallback;
}

void apply_frame_rate(const std::string& r, double& fps) {
  if (r.find('/') == std::string::npos) {
    fps = read_float_or(r, 0.0);
    return;
  }
  auto slash = r.find('/');
  if (r.find('/', slash + 1) != std::string::npos) return;
  double num = read_float_or(std::string_view(r).substr(0, slash), 0.0);
  double den = read_float_or(std::string_view(r).substr(slash + 1), 1.0);
  if (den > 0) fps = num / den;
}

}  // namespace

std::string debug_form(const VideoSpec& s) {
  return "VideoSpec { width: " + std::to_string(s.width) + ", height: " + std::to_string(s.height) +
         ", fps: " + debug_float(s.fps) + ", video_codec: " + quoted(s.video_codec) +
         ", audio_sample_rate: " + std::to_string(s.audio_sample_rate) + ", audio_codec: " +
         quoted(s.audio_codec) + " }";
}

runtime::Result<VideoSpec> parse_video_spec(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return runtime::Err(std::string("解析 ffprobe 输出失败: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) {
    return runtime::Err("无法获取流信息");
  }
  VideoSpec spec;
  for (const auto& stream : doc["streams"]) {
    if (!stream.is_object()) continue;
    auto type = stream.find("codec_type");
    if (type == stream.end() || !type->is_string()) continue;
    auto text_of = [&](const char* key) -> std::string {
      auto it = stream.find(key);
      return it != stream.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto int_of = [&](const char* key) -> int32_t {
      auto it = stream.find(key);
      if (it == stream.end() || !it->is_number_integer()) return 0;
      return static_cast<int32_t>(it->get<int64_t>());
    };
    // A cover picture (disposition attached_pic) is a still the container
    // carries beside the sound, not a video stream: an MP3 with artwork is
    // audio only, whatever picture it holds.
    auto disposition = stream.find("disposition");
    const bool cover = disposition != stream.end() && disposition->is_object() &&
                       disposition->value("attached_pic", 0) == 1;
    if (*type == "video" && !cover) {
      spec.width = int_of("width");
      spec.height = int_of("height");
      spec.video_codec = text_of("codec_name");
      auto r = stream.find("r_frame_rate");
      if (r != stream.end() && r->is_string()) apply_frame_rate(r->get<std::string>(), spec.fps);
    } else if (*type == "audio") {
      spec.audio_sample_rate = read_i32(text_of("sample_rate"));
      spec.audio_codec = text_of("codec_name");
    }
  }
  return spec;
}

runtime::Result<VideoSpec> probe_video_spec(const ffmpeg::ToolContext& ctx, const std::string& input) {
  logging::info(kTarget, "获取视频规格: {}", input);
  auto out = ffmpeg::run_ffprobe_async(
      ctx, {"-v", "quiet", "-print_format", "json", "-show_streams", ffmpeg::format_path_for_ffmpeg(input)});
  if (!out) return runtime::Err(out.error());
  logging::info(kTarget, "ffprobe 输出长度: {}", out->size());
  auto spec = parse_video_spec(*out);
  if (spec) logging::info(kTarget, "视频规格: {} -> {}", input, debug_form(*spec));
  return spec;
}

}  // namespace app_core::ffprobe_ops

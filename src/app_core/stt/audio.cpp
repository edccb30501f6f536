#include "app_core/stt/audio.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/media_streams.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/run.h"
#include "text/utf8.h"
#include "runtime/log.h"
#include "platform/created_files.h"

namespace app_core::stt {

namespace {

constexpr const char* kLog = "app_core::stt";

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The sound read must be the sound there is: as long as the length known
// for it, within a third of a second (a frame of the source's codec) and
// 2 %. A transcript of the first part of a recording, answered as the
// whole, loses the rest without a word.
// `whose` says where the length comes from ("of the source").
runtime::Result<void> held_to(double secs, std::optional<double> known, std::string_view whose) {
  if (!known || !std::isfinite(*known) || *known <= 0) return {};
  if (secs >= *known - (0.3 + 0.02 * *known)) return {};
  return runtime::Err(
      fmt::format("{}: it holds {:.2f} s of sound, not the {:.2f} s {}", kUnreadableWav, secs, *known, whose));
}

}  // namespace

runtime::Result<std::string> validate_media_path(std::string_view path) {
  const std::string trimmed(text::utf8::trim(path));
  if (trimmed.empty()) return runtime::Err("媒体文件路径为空");
  if (trimmed.front() != '/') return runtime::Err("需要文件的绝对路径才能打开（收到: " + trimmed + "）");
  std::error_code ec;
  (void)std::filesystem::status(trimmed, ec);
  if (ec || !std::filesystem::exists(trimmed, ec)) return runtime::Err("找不到媒体文件: " + trimmed);
  return trimmed;
}

runtime::Result<DecodedAudio> read_wav_file(const std::filesystem::path& path) {
  const runtime::Result<DecodedAudio> unreadable = runtime::Err(std::string(kUnreadableWav));
  std::ifstream in(path, std::ios::binary);
  if (!in) return unreadable;
  unsigned char header[12];
  if (!in.read(reinterpret_cast<char*>(header), 12) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0)
    return unreadable;
  bool have_format = false;
  DecodedAudio out;
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return unreadable;
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return unreadable;
      std::vector<unsigned char> fmt(size);
      if (!in.read(reinterpret_cast<char*>(fmt.data()), size)) return unreadable;
      const std::uint16_t format = le16(fmt.data());
      const std::uint16_t channels = le16(fmt.data() + 2);
      const std::uint16_t bits = le16(fmt.data() + 14);
      // 1: PCM; 0xFFFE: extensible, as FFmpeg may write.
      if ((format != 1 && format != 0xFFFE) || channels != 1 || bits != 16) return unreadable;
      out.sample_rate = static_cast<std::int32_t>(le32(fmt.data() + 4));
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return unreadable;
      std::vector<char> bytes;
      if (size == 0xFFFFFFFFu || size == 0) {
        // A streamed header: the data runs to the end of the file.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        bytes.resize(size);
        in.read(bytes.data(), size);
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        // A file cut after its header was written (a full disk, a writer
        // that ended early) declares more than it holds: the rest of the
        // sound is missing, and what is there is no transcript of it.
        if (bytes.size() < size)
          return runtime::Err(fmt::format("{}: its data chunk holds {} of the {} bytes it declares", kUnreadableWav,
                                          bytes.size(), size));
      }
      const std::size_t n = bytes.size() / 2;
      out.samples.resize(n);
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      for (std::size_t i = 0; i < n; ++i)
        out.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(p + 2 * i))) / 32768.0f;
      return out;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
      if (!in) return unreadable;
    }
  }
}

runtime::Result<DecodedAudio> convert_to_wav(const ffmpeg::ToolContext& ctx, const ModelPlaces& places,
                                             std::string_view media_path, const std::string& wav_file_name,
                                             std::uint64_t timeout_secs) {
  auto path = validate_media_path(media_path);
  if (!path) return runtime::Err(path.error());
  auto folder = stt_models_dir(places);
  if (!folder) return runtime::Err(folder.error());
  std::error_code ec = platform::make_folders(*folder);
  if (ec) return runtime::Err("Failed to create temp dir: " + ec.message());
  const std::filesystem::path wav = *folder / wav_file_name;
  const std::string wav_text = text::utf8::lossy(wav.native());
  logging::info(kLog, "[STT] Converting audio with FFmpeg: {} → {}", *path, wav_text);

  // The source's own sound, read before the run (from its packets where
  // its container states no length): the WAV must hold all of it.
  const auto source = ffmpeg::read_media_streams(ctx, *path);
  std::optional<double> sound_secs;
  if (source && source->sound) sound_secs = source->sound->length();

  std::vector<std::string> args{"-y", "-i", ffmpeg::local_input_arg(*path), "-ac", "1", "-ar", "16000",
                                "-sample_fmt", "s16", "-vn", wav_text};
  auto run = ffmpeg::run_ffmpeg_sidecar(ctx, std::move(args), timeout_secs);
  if (!run) return runtime::Err(run.error());
  if (!run->success) {
    std::filesystem::remove(wav, ec);
    if (is_no_stream_error(run->stderr)) return runtime::Err("NoAudioTrack: " + std::string(media_path));
    return runtime::Err("FFmpeg audio conversion failed: " +
                        std::string(text::utf8::trim(run->failure_words())));
  }
  if (!std::filesystem::exists(wav, ec)) return runtime::Err("FFmpeg finished but WAV file was not created");
  auto audio = read_wav_file(wav);
  std::filesystem::remove(wav, ec);
  if (!audio) return runtime::Err(audio.error());
  const double secs =
      audio->sample_rate > 0 ? static_cast<double>(audio->samples.size()) / audio->sample_rate : 0.0;
  // Without a reading of the source, FFmpeg's own account of what it wrote.
  auto whole = sound_secs ? held_to(secs, sound_secs, "of the source")
                          : held_to(secs, ffmpeg::reported_output_seconds(run->stderr), "FFmpeg wrote");
  if (!whole) return runtime::Err(whole.error());
  logging::info(kLog, "[STT] Decoded audio: {:.1f}s, {} samples @ {}Hz", secs, audio->samples.size(),
                audio->sample_rate);
  return std::move(*audio);
}

std::int32_t recognizer_thread_count_for(unsigned processors) {
  if (processors == 0) return 2;
  return static_cast<std::int32_t>(std::min(processors, 4u));
}

std::int32_t recognizer_thread_count() {
  return recognizer_thread_count_for(std::thread::hardware_concurrency());
}

}  // namespace app_core::stt

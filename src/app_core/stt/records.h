// JSON records of file transcription: progress events, the transcript and
// the speech-model catalogue rows. All are written only (results and event
// payloads, compact form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace app_core::stt {

// Payload of "stt:progress" (sent by stt_transcribe and stt_download_model).
// The segment counts appear only in the "transcribing" events that report
// them; otherwise both keys are left out, while a missing `detail` is null.
struct SttProgressPayload {
  std::string stage;  // "decoding", "loading", "transcribing", "downloading"
  double progress = 0;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> segment_done;
  std::optional<std::uint64_t> segment_total;
};
VELM_RECORD(SttProgressPayload,
            field(&SttProgressPayload::stage, "stage"),
            field(&SttProgressPayload::progress, "progress"),
            field(&SttProgressPayload::detail, "detail"),
            field(&SttProgressPayload::segment_done, "segmentDone").skip_if_none(),
            field(&SttProgressPayload::segment_total, "segmentTotal").skip_if_none());

// `detail` of the "downloading" events of stt_download_model while bytes
// arrive: "Downloading <label> ... <received> MB / <expected> MB", megabytes
// of 1,048,576 bytes rounded to whole numbers.
std::string stt_download_detail(std::string_view label, std::uint64_t received,
                                std::uint64_t expected);

// One recognised stretch of speech. The end key is plain "end" while the start
// key is "startTime": the interface reads exactly these two.
struct SttSegment {
  double start_time = 0;
  double end = 0;
  std::string text;
  std::uint64_t index = 0;
};
VELM_RECORD(SttSegment,
            field(&SttSegment::start_time, "startTime"),
            field(&SttSegment::end, "end"),
            field(&SttSegment::text, "text"),
            field(&SttSegment::index, "index"));

struct SttTiming {
  std::uint64_t process_ms = 0;  // model loading + recognition, not decoding
};
VELM_RECORD(SttTiming, field(&SttTiming::process_ms, "processMs"));

// Result of stt_transcribe and payload of "stt:result".
struct SttResult {
  std::vector<SttSegment> segments;
  SttTiming timing;
};
VELM_RECORD(SttResult,
            field(&SttResult::segments, "segments"),
            field(&SttResult::timing, "timing"));

// One row of stt_list_models. `path` is present exactly when `downloaded`.
struct SttModelInfo {
  std::string id;
  std::string label;
  std::string size;  // the catalogue's label, e.g. "~228 MB"
  bool downloaded = false;
  std::string engine;  // "sensevoice", "whisper" or "qwen3-asr"
  std::uint64_t download_bytes = 0;
  std::optional<std::string> path;
};
VELM_RECORD(SttModelInfo,
            field(&SttModelInfo::id, "id"),
            field(&SttModelInfo::label, "label"),
            field(&SttModelInfo::size, "size"),
            field(&SttModelInfo::downloaded, "downloaded"),
            field(&SttModelInfo::engine, "engine"),
            field(&SttModelInfo::download_bytes, "downloadBytes"),
            field(&SttModelInfo::path, "path").skip_if_none());

}  // namespace app_core::stt

// The speech-recognition commands of the interface: transcription and its
// cancellation, and the speech-model download. (Listing, deletion and the
// search folders are in store.h.)
#pragma once

#include <optional>
#include <string>

#include "app_core/ffmpeg/context.h"
#include "app_core/stt/records.h"
#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::stt {

inline constexpr const char* kProgressEvent = "stt:progress";
inline constexpr const char* kResultEvent = "stt:result";

// Command "stt_transcribe" (filePath, language, model): converts the file,
// recognises it with the chosen (or the language's default) model, emits
// "stt:progress" on the way and "stt:result" at the end.
runtime::Result<SttResult> stt_transcribe(const shell::App& app, const ffmpeg::ToolContext& tools,
                                          const std::string& file_path,
                                          const std::optional<std::string>& language,
                                          const std::optional<std::string>& model);

// Command "stt_cancel": stops every transcription started before it.
void stt_cancel();

// Command "stt_download_model" (modelId).
runtime::Result<void> stt_download_model(const shell::App& app, const std::string& model_id);

}  // namespace app_core::stt

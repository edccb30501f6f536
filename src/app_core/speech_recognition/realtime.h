// Live dictation through the operating system's speech recogniser.
//
// The recogniser may only be called from the shell's main thread, so each
// command hands its platform call to the main thread and waits (on its
// blocking-pool thread) for the one answer. This platform has no such
// recogniser: the calls answer at once, start and stop with
// "Speech recognition is only available on macOS".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "runtime/result.h"

namespace shell {
class App;
}

namespace app_core::speech_recognition {

enum class RecognitionStatus { Idle, Starting, Listening, Processing, Stopped, Error };
const char* status_name(RecognitionStatus s);

struct SpeechStatus {
  std::string language = "en-US";
  bool is_listening = false;
  RecognitionStatus status = RecognitionStatus::Idle;
};

// Managed state, one per application.
struct SpeechRecognitionState {
  std::shared_mutex lock;
  SpeechStatus record;
};
// The application's instance, registered on first use.
std::shared_ptr<SpeechRecognitionState> speech_state(const shell::App& app);

inline constexpr const char* kUnsupported = "Speech recognition is only available on macOS";

// How long a permission request may take before its wait gives up.
inline constexpr std::chrono::seconds kPermissionWait{60};

// ---- commands ----
runtime::Result<bool> speech_is_listening(const shell::App& app);
std::string speech_get_status(const shell::App& app);
runtime::Result<void> speech_start_recognition(const shell::App& app, const std::optional<std::string>& language);
runtime::Result<void> speech_stop_recognition(const shell::App& app);
std::string speech_get_permission_status();
runtime::Result<bool> speech_request_permission(const shell::App& app);
runtime::Result<bool> speech_check_availability(const shell::App& app, const std::optional<std::string>& language);

}  // namespace app_core::speech_recognition

#include "app_core/speech_recognition/realtime.h"

#include <functional>
#include <mutex>

#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "shell/app.h"

namespace app_core::speech_recognition {

namespace {

constexpr const char* kLog = "app_core::speech_recognition::realtime";

// Runs `call` on the main thread (at once when we are on it) and waits for
// its answer: `prefix` + `timed_out` when none came within `limit`, `prefix`
// + `closed` when the closure went without answering (a main loop that
// dropped it unrun); else the platform's own result.
template <class T>
runtime::Result<T> on_main_thread(const shell::App& app, std::function<runtime::Result<T>()> call,
                                  std::chrono::milliseconds limit, const std::string& prefix,
                                  const char* timed_out, const char* closed) {
  using Answer = std::optional<runtime::Result<T>>;  // none: the closure went unanswered
  struct Reply {
    explicit Reply(runtime::OneShot<Answer> a) : answer(std::move(a)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { answer.set(std::nullopt); }  // ignored once the closure has answered
    runtime::OneShot<Answer> answer;
  };
  runtime::OneShot<Answer> answer;
  auto job = [reply = std::make_shared<Reply>(answer), call = std::move(call)]() mutable {
    reply->answer.set(Answer(call()));
  };
  if (app.is_main_thread()) {
    job();
  } else {
    app.run_on_main_thread(std::move(job));
  }
  auto got = answer.wait_for(limit);
  if (!got) return runtime::Err(prefix + timed_out);
  if (!*got) return runtime::Err(prefix + closed);
  return std::move(**got);
}

constexpr const char* kClosedChannel = "receiving on a closed channel";

// The platform's recogniser: none here.
runtime::Result<bool> recognizer_is_listening() { return false; }
runtime::Result<void> recognizer_start(const std::string&) { return runtime::Err(kUnsupported); }
runtime::Result<void> recognizer_stop() { return runtime::Err(kUnsupported); }
runtime::Result<bool> recognizer_request_permission() { return false; }
runtime::Result<bool> recognizer_check_availability(const std::string&) { return false; }

// Unbounded waits in principle; a day stands for "never" so no thread is
// lost for good to a main loop that has stopped.
constexpr std::chrono::hours kUnbounded{24};

void write(const shell::App& app, const std::function<void(SpeechStatus&)>& change) {
  auto state = speech_state(app);
  std::unique_lock lock(state->lock);
  change(state->record);
}

}  // namespace

const char* status_name(RecognitionStatus s) {
  switch (s) {
    case RecognitionStatus::Idle: return "idle";
    case RecognitionStatus::Starting: return "starting";
    case RecognitionStatus::Listening: return "listening";
    case RecognitionStatus::Processing: return "processing";
    case RecognitionStatus::Stopped: return "stopped";
    case RecognitionStatus::Error: return "error";
  }
  return "error";
}

std::shared_ptr<SpeechRecognitionState> speech_state(const shell::App& app) {
  static std::mutex registration;
  std::lock_guard lock(registration);
  if (auto state = app.try_state<SpeechRecognitionState>()) return state;
  auto state = std::make_shared<SpeechRecognitionState>();
  app.manage(state);
  return state;
}

runtime::Result<bool> speech_is_listening(const shell::App& app) {
  return on_main_thread<bool>(app, recognizer_is_listening, kUnbounded, "Failed to receive is_listening result: ",
                              kClosedChannel, kClosedChannel);
}

std::string speech_get_status(const shell::App& app) {
  auto state = speech_state(app);
  std::shared_lock lock(state->lock);
  return status_name(state->record.status);
}

runtime::Result<void> speech_start_recognition(const shell::App& app, const std::optional<std::string>& language) {
  const std::string tag = language.value_or("en-US");
  write(app, [&](SpeechStatus& s) {
    s.status = RecognitionStatus::Starting;
    s.language = tag;
  });
  // A lost answer counts as a refusal.
  const auto started = on_main_thread<void>(app, [tag] { return recognizer_start(tag); }, kUnbounded,
                                            "Failed to receive start result: ", kClosedChannel, kClosedChannel);
  write(app, [&](SpeechStatus& s) {
    s.is_listening = started.has_value();
    s.status = started ? RecognitionStatus::Listening : RecognitionStatus::Error;
  });
  return started;
}

runtime::Result<void> speech_stop_recognition(const shell::App& app) {
  write(app, [](SpeechStatus& s) { s.status = RecognitionStatus::Processing; });
  const auto stopped = on_main_thread<void>(app, recognizer_stop, kUnbounded, "Failed to receive stop result: ",
                                            kClosedChannel, kClosedChannel);
  write(app, [&](SpeechStatus& s) {
    s.is_listening = false;
    s.status = stopped ? RecognitionStatus::Stopped : RecognitionStatus::Error;
  });
  return stopped;
}

std::string speech_get_permission_status() { return "not_supported"; }

runtime::Result<bool> speech_request_permission(const shell::App& app) {
  logging::info(kLog, "[SpeechRecognition] Requesting permission...");
  auto granted = on_main_thread<bool>(app, recognizer_request_permission, kPermissionWait,
                                      "Failed to get permission result: ", "timed out waiting on channel",
                                      "channel is empty and sending half is closed");
  // A request that failed has no result to report: its error is the answer.
  if (granted) logging::info(kLog, "[SpeechRecognition] Permission result: {}", *granted);
  return granted;
}

runtime::Result<bool> speech_check_availability(const shell::App& app, const std::optional<std::string>& language) {
  const std::string tag = language.value_or("en-US");
  return on_main_thread<bool>(app, [tag] { return recognizer_check_availability(tag); }, kUnbounded,
                              "Failed to receive availability result: ", kClosedChannel, kClosedChannel);
}

}  // namespace app_core::speech_recognition

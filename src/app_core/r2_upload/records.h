// Payloads of the upload events of file_put_to_r2: "r2-upload-progress",
// "r2-upload-done" and "r2-upload-error". Written only, every key every time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.h"

namespace app_core::r2_upload {

struct UploadProgressPayload {
  std::string task_id;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};
VELM_RECORD(UploadProgressPayload,
            field(&UploadProgressPayload::task_id, "taskId"),
            field(&UploadProgressPayload::uploaded_bytes, "uploadedBytes"),
            field(&UploadProgressPayload::total_bytes, "totalBytes"));

// `message` is null in "r2-upload-done" and the failure text in
// "r2-upload-error".
struct UploadTaskMessage {
  std::string task_id;
  std::optional<std::string> message;
};
VELM_RECORD(UploadTaskMessage,
            field(&UploadTaskMessage::task_id, "taskId"),
            field(&UploadTaskMessage::message, "message"));

}  // namespace app_core::r2_upload

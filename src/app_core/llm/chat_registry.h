// The cancel flags of the streamed chats that run now, by request id.
#pragma once

#include <string>

#include "app_core/llm/backend.h"

namespace app_core::llm {

// A new flag, registered under `request_id` (replacing an older entry, whose
// chat keeps its flag but can no longer be reached).
CancelFlag register_chat_request(const std::string& request_id);
void unregister_chat_request(const std::string& request_id);
// Sets the flag of a registered chat: true when there was one. The entry stays.
bool cancel_chat_request(const std::string& request_id);

}  // namespace app_core::llm

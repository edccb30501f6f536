/*
 * Keeps a map from request id to a shared cancel flag, guarded by one mutex. The streaming command
 * registers a flag, passes it to the back end and removes it afterwards; a cancel looks it up in
 * between.
 */
#include "app_core/llm/chat_registry.h"

#include <mutex>
#include <unordered_map>

namespace app_core::llm {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, CancelFlag> flags;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

}  // namespace

CancelFlag register_chat_request(const std::string& request_id) {
  CancelFlag flag = new_cancel_flag();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.flags[request_id] = flag;
  return flag;
}

void unregister_chat_request(const std::string& request_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.flags.erase(request_id);
}

bool cancel_chat_request(const std::string& request_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(request_id);
  if (it == r.flags.end()) return false;
  // The chat holds a pointer to this same atomic, so it sees the change without taking the lock.
  it->second->store(true);
  return true;
}

}  // namespace app_core::llm

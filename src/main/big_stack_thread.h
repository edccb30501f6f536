// Runs one job on a thread of its own with a chosen stack size and waits for
// it. The entry builds the application context this way.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace velmora {

enum class ThreadOutcome {
  Finished,       // the job returned
  CannotStart,    // the thread could not be created
  Panicked,       // the job ended with an exception
};

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;  // 8 MiB
inline constexpr const char* kContextThreadName = "context-create";

ThreadOutcome run_on_thread(std::size_t stack_size, const std::string& name, const std::function<void()>& job);

}  // namespace velmora

// A machine whose listing names a GPU on which llama-server cannot start:
// the start falls back to the processor once and for the rest of the
// process. Its own binary, so the process-wide device probe is fresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app_core/llm/llama_server.h"
#include "app_core/llm/llama_supervision.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

using namespace app_core::llm;
using test_support::TempDir;
namespace fs = std::filesystem;

TEST(LlamaGpuFallback, FailedGpuStartTurnsEveryLaterStartToTheProcessor) {
  const test_support::LlamaBuild llama{VELMORA_LLAMA_DIR};
  TempDir dir;
  const fs::path model = dir / "a.gguf";
  ASSERT_TRUE(test_support::copy_tiny_gguf(llama, VELMORA_TINY_GGUF_SCRIPT, VELMORA_TEST_CACHE_DIR, model));
  // A stand-in that lists a graphics card, refuses to start on it and runs
  // the real server on the processor; every start is written to a log.
  const fs::path log = dir / "starts.log";
  const fs::path program = dir / "llama-server";
  test_support::write_file(program, "#!/bin/sh\n"
                                    "if [ \"$1\" = --list-devices ]; then\n"
                                    "  echo 'Available devices:'; echo '  Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB)'; exit 0\n"
                                    "fi\n"
                                    "for a; do last=$a; done\n"
                                    "echo \"device=$last\" >> '" + log.string() + "'\n"
                                    "[ \"$last\" = none ] || { echo 'ggml_vulkan: no device' >&2; exit 1; }\n"
                                    "exec '" + llama.server().string() + "' \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);

  EXPECT_EQ(current_llm_device(program).kind, "vulkan");
  EXPECT_EQ(current_llm_device(program).device, "NVIDIA GeForce RTX 4070");
  EXPECT_FALSE(llama_force_cpu());
  auto first = ensure_llama_server_with(program, model, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  first->lease.release();
  EXPECT_TRUE(llama_force_cpu());
  EXPECT_EQ(test_support::read_file(log), "device=Vulkan0\ndevice=none\n");
  EXPECT_EQ(current_llm_device(program).kind, "cpu");

  // After a crash the next start goes straight to the processor.
  pid_t pid = 0;
  {
    std::lock_guard lock(llama_server_slot().mutex);
    pid = llama_server_slot().server->child->pid();
  }
  ::kill(-pid, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(llama_server_slot().mutex);
    if (llama_server_slot().server->child->try_wait()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto second = ensure_llama_server_with(program, model, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  second->lease.release();
  EXPECT_EQ(test_support::read_file(log), "device=Vulkan0\ndevice=none\ndevice=none\n");
  stop_llama_server();
}

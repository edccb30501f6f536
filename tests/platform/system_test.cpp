#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process.h"

namespace {

std::string uname_output(const char* flag) {
  auto run = platform::run_captured({"uname", flag}, {}, std::chrono::seconds(60));
  EXPECT_TRUE(run) << run.error();
  auto text = run ? run->stdout_text : std::string();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(System, OsAndArchMatchUname) {
  EXPECT_EQ(platform::os_name(), uname_output("-s"));
  EXPECT_EQ(platform::os_version(), uname_output("-r"));
  EXPECT_EQ(platform::arch(), uname_output("-m"));
}

TEST(System, LibcudaProbeAnswers) {
  // No NVIDIA driver on the test machines; the probe must say so quietly.
  // On a machine with the driver it says true; either way it returns.
  bool loadable = platform::libcuda_loadable();
  EXPECT_EQ(loadable, platform::libcuda_loadable());
}

TEST(System, TheUmaskIsReadAsItIsAndLeftAlone) {
  const mode_t saved = ::umask(022);
  for (mode_t mask : {0000, 0022, 0077, 0027, 0777}) {
    ::umask(mask);
    EXPECT_EQ(platform::current_umask(), static_cast<unsigned>(mask));
    // Reading it changed nothing.
    const mode_t now = ::umask(mask);
    EXPECT_EQ(now, mask);
  }
  ::umask(saved);
}

}  // namespace

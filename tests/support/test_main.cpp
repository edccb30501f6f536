// The main of every test program. As in the application, a write to a pipe
// or socket whose reader has gone fails with EPIPE instead of ending the
// process with SIGPIPE: a test of a peer that hangs up must see the error.
// Sound clients, in the process and in its children, find no sound server
// (see no_sound_server.h), so a run leaves nothing in the temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "no_sound_server.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("PULSE_SERVER", test_support::kNoSoundServer, 1);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

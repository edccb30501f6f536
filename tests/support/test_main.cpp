// The main of every test program. As in the application, a write to a pipe
// or socket whose reader has gone fails with EPIPE instead of ending the
// process with SIGPIPE: a test of a peer that hangs up must see the error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

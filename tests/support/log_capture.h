// The process's log, captured into a temporary file for one test: every
// target at every level, so a test can show what a log line held (or that a
// secret never reached it). Only one capture lives at a time.
//
//   test_support::LogCapture log;
//   run_the_code();
//   EXPECT_EQ(log.text().find("secret"), std::string::npos);
#pragma once

#include <filesystem>
#include <string>

#include "runtime/log.h"
#include "support/temp_dir.h"

namespace test_support {

class LogCapture {
 public:
  LogCapture() : file_(dir_.path() / "test.log") {
    logging::reset_logger_for_tests();
    logging::install_file_logger(file_.string(), logging::Filter::parse("trace"));
  }
  ~LogCapture() { logging::reset_logger_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return read_file(file_); }

 private:
  TempDir dir_{"velmora-log"};
  std::filesystem::path file_;
};

}  // namespace test_support

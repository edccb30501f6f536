// Output that cannot be written is a failure of the run: a watch sits in
// front of a stream's buffer for the run and keeps the first failed write
// or flush (a full disk, a reader that went away) with its system error,
// even when the stream's own error state is cleared afterwards. It also
// makes every control character a terminal would act on visible (see
// output_watch.cpp), so nothing a service sends can drive the terminal.
//
//   OutputWatch out(console.out), err(console.err);
//   int code = run(...);
//   return settle_output(console, out, err, code);   // 1 when a write failed
#pragma once

#include <memory>
#include <ostream>

#include "app_core/cli_mode/cli_config.h"

namespace app_core::cli_mode {

class OutputWatch {
 public:
  explicit OutputWatch(std::ostream& stream);
  ~OutputWatch();  // the stream's own buffer goes back in place
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // The system error (errno) of the first failed write or flush; 0 while
  // every write has succeeded. EIO stands for a failure without one.
  int failure() const;

  class Buffer;

 private:
  std::ostream& stream_;
  std::unique_ptr<Buffer> buffer_;
  std::streambuf* original_ = nullptr;
};

// Flushes both streams. A failed write or flush of standard output makes
// the exit code 1 and is named on standard error ("Error: cannot write to
// standard output: <system text>"); one of standard error makes it 1 too.
// Otherwise `code` unchanged.
int settle_output(Console& console, const OutputWatch& out, const OutputWatch& err, int code);

}  // namespace app_core::cli_mode

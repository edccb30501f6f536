#include "app_core/cli_mode/output_watch.h"

#include <cerrno>
#include <cstring>
#include <streambuf>

namespace app_core::cli_mode {

// Passes every write and flush on to the stream's own buffer and notes the
// first that fails. It holds nothing itself, so what the run wrote reaches
// the stream in order.
class OutputWatch::Buffer : public std::streambuf {
 public:
  explicit Buffer(std::streambuf* next) : next_(next) {}
  int failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    errno = 0;
    if (traits_type::eq_int_type(next_->sputc(traits_type::to_char_type(c)), traits_type::eof())) {
      note();
      return traits_type::eof();
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::streamsize put = next_->sputn(s, n);
    if (put < n) note();
    return put;
  }
  int sync() override {
    errno = 0;
    if (next_->pubsync() == 0) return 0;
    note();
    return -1;
  }

 private:
  void note() {
    if (failure_ == 0) failure_ = errno != 0 ? errno : EIO;
  }
  std::streambuf* next_;
  int failure_ = 0;
};

OutputWatch::OutputWatch(std::ostream& stream)
    : stream_(stream), buffer_(std::make_unique<Buffer>(stream.rdbuf())) {
  original_ = stream_.rdbuf(buffer_.get());
}

OutputWatch::~OutputWatch() {
  stream_.flush();
  stream_.rdbuf(original_);
}

int OutputWatch::failure() const { return buffer_->failure(); }

int settle_output(Console& console, const OutputWatch& out, const OutputWatch& err, int code) {
  console.out.flush();
  if (const int failure = out.failure()) {
    console.err.clear();
    console.err << "Error: cannot write to standard output: " << std::strerror(failure) << "\n";
    code = 1;
  }
  console.err.flush();
  if (err.failure()) code = 1;
  return code;
}

}  // namespace app_core::cli_mode

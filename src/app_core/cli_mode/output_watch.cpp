#include "app_core/cli_mode/output_watch.h"

#include <cerrno>
#include <cstring>
#include <streambuf>

#include "text/terminal.h"

namespace app_core::cli_mode {

// Passes every write and flush on to the stream's own buffer and notes the
// first that fails. On the way every control character that a terminal
// would act on (text::is_acting_control, and the C1 characters) becomes its
// visible escape, whoever wrote it: nothing a service or a site sends can
// set colours or the title, ring the bell or move the cursor. The escape is
// valid inside a JSON string, so `--json` output stays the same JSON. Tab,
// line feed and carriage return pass (progress texts use the carriage
// return; the printers make a service's own carriage returns inert). It
// holds at most the first byte of a two-byte character, so what the run
// wrote reaches the stream in order.
class OutputWatch::Buffer : public std::streambuf {
 public:
  explicit Buffer(std::streambuf* next) : next_(next) {}
  int failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    std::streamsize run = 0;  // bytes from `done` on that pass unchanged
    auto pass_run = [&] {
      if (run > 0 && !put(s + done, run)) return false;
      done += run;
      run = 0;
      return true;
    };
    for (std::streamsize i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (lead_c2_) {  // the byte after a held 0xC2
        lead_c2_ = false;
        if (c >= 0x80 && c <= 0x9F) {
          if (!put_text(text::control_escape(c))) return done;
          done = i + 1;
          continue;
        }
        if (!put("\xC2", 1)) return done;
      }
      if (c == 0xC2) {
        if (!pass_run()) return done;
        lead_c2_ = true;
        done = i + 1;
        continue;
      }
      if (text::is_acting_control(c)) {
        if (!pass_run() || !put_text(text::control_escape(c))) return done;
        done = i + 1;
        continue;
      }
      ++run;
    }
    pass_run();
    return done;
  }
  int sync() override {
    // A flush cannot wait for the rest of a character.
    if (lead_c2_) {
      lead_c2_ = false;
      if (!put("\xC2", 1)) return -1;
    }
    errno = 0;
    if (next_->pubsync() == 0) return 0;
    note();
    return -1;
  }

 private:
  bool put(const char* s, std::streamsize n) {
    errno = 0;
    if (next_->sputn(s, n) == n) return true;
    note();
    return false;
  }
  bool put_text(const std::string& text) { return put(text.data(), static_cast<std::streamsize>(text.size())); }
  void note() {
    if (failure_ == 0) failure_ = errno != 0 ? errno : EIO;
  }
  std::streambuf* next_;
  int failure_ = 0;
  bool lead_c2_ = false;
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

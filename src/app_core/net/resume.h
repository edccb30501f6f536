// Continuing a partial download: the one rule of every file the program
// fetches in pieces across attempts and calls (speech models, model weights,
// OCR models, anything through `download_to_file`).
//
// - One download per partial file: `PartFile::claim` holds it against a
//   second download in this process (a set of the parts being written) and
//   in any other (an exclusive flock on the part itself). A second claim is
//   refused at once with `kDownloadInProgress`.
// - The part keeps beside it, readable by the user alone, the validator of
//   the answer its bytes came from: the strong ETag, else Last-Modified.
//   Only a part with a validator is continued: "Range: bytes=<size>-" with
//   "If-Range: <validator>". A part without one starts over from byte 0.
// - The answer decides (`judge_resume`): a 206 whose Content-Range starts at
//   the size asked and whose validator is the saved one is appended; a 200 is the whole resource again (it changed, or the
//   server ignores ranges) and is written from byte 0; a 206 of another
//   range or another version is refused, its body unused, and the download
//   starts over with a request from byte 0.
// - A part that fails its size or digest check, or its unpacking, is
//   removed with its validator (`PartFile::discard`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/net/client.h"
#include "app_core/net/content_range.h"
#include "runtime/result.h"

namespace app_core::net {

// The error of a second download of one target while the first runs.
inline constexpr std::string_view kDownloadInProgress = "a download of this file is already in progress";
// The error for a part that is another user's file, or has a second name.
inline constexpr std::string_view kNotOurPartText = "the partial file is not this user's own";

// "<part>.validator": where a part's validator is kept.
std::filesystem::path validator_beside(const std::filesystem::path& part);

// Where a download starts: `offset` bytes of the part are kept and the
// request asks for the rest, guarded by `validator`.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::string validator;
};

// Range and If-Range for a resume; nothing for a start from byte 0.
void add_resume_headers(Headers& headers, const ResumePoint& from);

enum class ResumeAnswer {
  Append,     // the rest of the same version, from the offset asked
  FromStart,  // a whole body (200): the part is emptied and written again
  Refused,    // a 206 of another range or version: ask again from byte 0
};
// The answer of a success status (2xx) to a request made from `from`;
// `content_range` and `validator` (`range_validator`) are the answer's.
ResumeAnswer judge_resume(const ResumePoint& from, int status, std::optional<std::string_view> content_range,
                          std::string_view validator);

// A claimed partial file, open for reading and writing, released with the
// object (and removed then when it is empty: it holds nothing to continue).
class PartFile {
 public:
  // Opens (creating, 0600) and claims `part`, never through a link nor
  // waiting on a FIFO. Errors: `kDownloadInProgress`, `kNotOurPartText` for
  // another user's file or one with a second name, or the system's text
  // ("Not a regular file", "Too many levels of symbolic links (os error 40)").
  static runtime::Result<PartFile> claim(const std::filesystem::path& part,
                                         std::filesystem::path validator_file = {});

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const;

  // The part's size and saved validator, or a start from byte 0 when it is
  // empty or has no validator.
  ResumePoint resume_point() const;
  // Keeps the validator of the answer now written into the part (an empty
  // one forgets it, so the part will not be continued).
  void keep_validator(std::string_view validator) const;
  // Empties the part and forgets its validator; the position is byte 0.
  runtime::Result<void> start_over() const;
  // Puts the position at the end, for appending.
  runtime::Result<void> seek_end() const;
  // Writes all of `bytes` at the position.
  runtime::Result<void> write(std::string_view bytes) const;
  runtime::Result<void> sync() const;
  // Renames the part to `target` (the claim stays on the moved file until
  // the object goes) and removes the validator.
  runtime::Result<void> commit(const std::filesystem::path& target) const;
  // Removes the part and its validator, while the part's name is still
  // this file's.
  void discard() const;

 private:
  PartFile(int fd, std::filesystem::path path, std::filesystem::path validator, std::string key);
  void release();
  int fd_ = -1;
  std::filesystem::path path_, validator_;
  std::string key_;  // in the set of claimed parts
};

}  // namespace app_core::net

// Bodies a server encoded (Content-Encoding) although the request asked for
// the bytes as they are stored.
//
// A download saves the resource itself, so it asks for the identity coding
// ("Accept-Encoding: identity", in place of any Accept-Encoding the caller
// gave). A server may encode anyway: such a body is undone here (gzip,
// x-gzip, deflate), checked to its own end (gzip's length and CRC-32, the
// zlib checksum), or refused. It is never saved as the file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app_core/net/client.h"
#include "runtime/result.h"

namespace app_core::net {

// Sets "Accept-Encoding: identity", dropping any other Accept-Encoding.
void ask_for_identity(Headers& headers);

// The codings the response's Content-Encoding fields name, in lower case,
// joined by ", " ("identity" left out); empty when the body is as stored.
std::string content_coding(const Headers& headers);

// "the server sent the body encoded as <coding> although none was asked for"
std::string unasked_coding_text(std::string_view coding);

// Undoes one content coding as the body arrives.
class BodyDecoder {
 public:
  // For `coding` (content_coding's value): gzip, x-gzip and deflate;
  // anything else (br, zstd, compress, several codings) is refused with
  // `unasked_coding_text`.
  static runtime::Result<BodyDecoder> for_coding(const std::string& coding);
  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // Appends what `chunk` decodes to; fails on data that is no such stream,
  // or that follows its end.
  runtime::Result<void> feed(std::string_view chunk, std::string& out);
  // The body ended: fails unless the stream ended with it, whole.
  runtime::Result<void> finish() const;

 private:
  struct State;
  explicit BodyDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace app_core::net

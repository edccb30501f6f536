/*
 * Keeps encoded bytes out of saved files: it makes a request ask for plain bytes, reads from the
 * answer which codings were applied, and undoes gzip or deflate with zlib. The text content_coding
 * returns is what for_coding takes. The decoder is then fed the body's pieces in order, and finish
 * is asked after the last one. All pieces run through one zlib stream, so a piece left out or
 * swapped spoils the rest.
 */
#include "app_core/net/content_coding.h"

#include <zlib.h>

#include <algorithm>

#include "app_core/net/client_rules.h"
#include "text/ascii.h"

namespace app_core::net {

void ask_for_identity(Headers& headers) {
  std::erase_if(headers, [](const Header& h) { return text::ascii_iequals(h.name, "accept-encoding"); });
  headers.push_back({"Accept-Encoding", "identity"});
}

std::string content_coding(const Headers& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!text::ascii_iequals(h.name, "content-encoding")) continue;
    std::string_view rest = h.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string coding = text::ascii_lower(trim_header_space(rest.substr(0, comma)));
      // Fields and comma lists run together in header order: "GZIP, identity" and then "br" give
      // "gzip, br", which for_coding refuses because it compares the whole text.
      if (!coding.empty() && coding != "identity") out += (out.empty() ? "" : ", ") + coding;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::string unasked_coding_text(std::string_view coding) {
  return "the server sent the body encoded as " + std::string(coding) + " although none was asked for";
}

// Kept on the heap because zlib's inner state points back at its z_stream: moving a BodyDecoder
// moves only the pointer, and the stream keeps its address.
struct BodyDecoder::State {
  std::string coding;
  z_stream z{};
  bool ended = false;
  // Harmless after a failed inflateInit2 too, since z starts zeroed.
  ~State() { inflateEnd(&z); }
};

BodyDecoder::BodyDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

runtime::Result<BodyDecoder> BodyDecoder::for_coding(const std::string& coding) {
  // gzip's own wrapper; for deflate, the zlib wrapper HTTP names (or a
  // gzip one: 32 lets zlib tell them apart).
  int window = 0;
  if (coding == "gzip" || coding == "x-gzip") window = 15 + 16;
  else if (coding == "deflate") window = 15 + 32;
  else return runtime::Err(unasked_coding_text(coding));
  auto state = std::make_unique<State>();
  state->coding = coding;
  if (inflateInit2(&state->z, window) != Z_OK) return runtime::Err("cannot undo the " + coding + " coding");
  return BodyDecoder(std::move(state));
}

runtime::Result<void> BodyDecoder::feed(std::string_view chunk, std::string& out) {
  State& st = *state_;
  if (chunk.empty()) return {};
  if (st.ended) return runtime::Err("the " + st.coding + " body goes on past its end");
  st.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  st.z.avail_in = static_cast<uInt>(chunk.size());
  char buffer[1 << 16];
  for (;;) {
    st.z.next_out = reinterpret_cast<Bytef*>(buffer);
    st.z.avail_out = sizeof buffer;
    const int rc = inflate(&st.z, Z_NO_FLUSH);
    // Taken before rc is judged, so the last bytes that come with Z_STREAM_END are not lost.
    out.append(buffer, sizeof buffer - st.z.avail_out);
    if (rc == Z_STREAM_END) {
      st.ended = true;
      if (st.z.avail_in > 0) return runtime::Err("the " + st.coding + " body goes on past its end");
      return {};
    }
    // Z_BUF_ERROR only means no progress was possible, as when the round before filled the buffer
    // exactly and used up the input.
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return runtime::Err("the " + st.coding + " body is corrupt: " + (st.z.msg ? st.z.msg : "inflate failed"));
    // Room left in the buffer: zlib took all it could of this piece.
    if (st.z.avail_out != 0) break;
  }
  return {};
}

// A body without a single byte fails here as well, since only feed sets ended.
runtime::Result<void> BodyDecoder::finish() const {
  if (!state_->ended) return runtime::Err("the " + state_->coding + " body ended before its end");
  return {};
}

}  // namespace app_core::net

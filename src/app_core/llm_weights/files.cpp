/*
 * Finds weight files, proves them against the catalogue and remembers the proof. Hashing a model
 * takes long, so its SHA-256 is kept in a small sidecar beside it together with the length it was
 * taken at; verify_weights_file_in reads that first and hashes only when it is of no use. The
 * status and location queries build on this check, so a call may read a whole model from disk. The
 * folder lookups, the length parser and the progress event used by the downloads are here as well.
 */
#include "app_core/llm_weights/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <system_error>
#include <vector>

#include "text/ascii.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "platform/created_files.h"

namespace app_core::llm_weights {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_core::llm_weights";

// Optional "+" then decimal digits that fit in 64 bits.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Also catches a lone "+", whose sign was just removed.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551615 passes, one more is refused rather than
  // wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For messages and results only: bytes that are not UTF-8 are replaced, so the text may no longer
// open the file.
std::string display(const fs::path& p) { return text::utf8::lossy(p.string()); }

}  // namespace

std::optional<fs::path> app_data_dir(const shell::App& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<fs::path> resource_dir(const shell::App& app) {
  auto dir = app.path().resource_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

// Creates the folder as a side effect, so even a query that only wants the path leaves it on disk.
runtime::Result<fs::path> llm_models_dir_in(const fs::path& app_data) {
  const fs::path dir = default_weights_path(app_data).parent_path();
  std::error_code ec = platform::make_folders(dir);
  if (ec) return runtime::Err("create llm dir: " + ec.message());
  return dir;
}

runtime::Result<fs::path> llm_models_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return runtime::Err("app_data_dir: " + data.error());
  return llm_models_dir_in(*data);
}

// Either folder may be unknown; it is then passed on as empty and the error text is dropped.
std::optional<fs::path> bundled_weights_path(const shell::App& app) {
  return find_bundled_weights(resource_dir(app), app_data_dir(app));
}

bool resolve_weights_path(const shell::App& app) { return bundled_weights_path(app).has_value(); }

fs::path sidecar_path(const fs::path& weights) {
  fs::path p = weights;
  p += ".sha256";
  return p;
}

// Returns the cached digest only if the recorded length equals `size`. A replacement of the same
// length goes unnoticed, so whoever changes the weights must rewrite or remove the sidecar too.
// The digest is checked for its 64 characters, not for being hex; comparing it is left to the
// caller.
std::optional<std::string> read_sha256_sidecar(const fs::path& weights, uint64_t size) {
  // Never a FIFO's wait, a device's endless read or a long file: a sidecar
  // that does not read is no sidecar, and the weights are hashed again.
  const platform::WholeFile file = platform::read_regular_file(sidecar_path(weights), 4096);
  if (!file.ok()) return std::nullopt;
  const std::string& text = file.bytes;
  if (!text::utf8::is_valid(text)) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Stops after two lines, the digest and the length; further lines are ignored.
  while (!rest.empty() && lines.size() < 2) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return std::nullopt;
  const std::string_view digest = text::utf8::trim(lines[0]);
  const auto recorded = parse_u64(text::utf8::trim(lines[1]));
  if (!recorded || *recorded != size || digest.size() != 64) return std::nullopt;
  return std::string(digest);
}

// Replaced atomically, so a reader never pairs a new digest with an old length.
runtime::Result<void> write_sha256_sidecar(const fs::path& weights, std::string_view digest, uint64_t size) {
  const std::string text = std::string(digest) + "\n" + std::to_string(size) + "\n";
  if (auto failed = platform::replace_file_atomically(sidecar_path(weights), text))
    return runtime::Err(std::string("write checksum: ") + std::strerror(failed->error));
  return {};
}

// Reads block by block, so memory use does not grow with the model. The result is lower-case hex,
// two digits a byte.
runtime::Result<std::string> weights_file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Err("open " + display(path) + ": " + std::strerror(errno));
  // The context frees itself on every return; the descriptor does not and is closed by hand on
  // each path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> block(kHashBlockBytes);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so the same read is made
      // again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return runtime::Err("read " + display(path) + ": " + std::strerror(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 gives "a" and then "7".
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

// Goes from cheap to dear: file type, exact length, cached digest, full hash. A path comes back
// only when all agree; any failure, an unreadable file included, looks the same as no file. Links
// are followed here.
std::optional<fs::path> verify_weights_file_in(const fs::path& app_data, const LlmModelSpec& row) {
  const fs::path path = llm_models_path(app_data, row);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const uint64_t size = fs::file_size(path, ec);
  if (ec || size != row.bytes) return std::nullopt;
  std::optional<std::string> digest = read_sha256_sidecar(path, size);
  if (!digest) {
    auto computed = weights_file_sha256(path);
    if (!computed) return std::nullopt;
    digest = *computed;
    // The cache is only a time saver: a file that matches is not refused
    // (and then deleted for a fresh download) because a read-only folder
    // will not take its sidecar.
    if (auto written = write_sha256_sidecar(path, *digest, size); !written)
      logging::warn(kTarget, "[llm] {}", written.error());
  }
  // A cached digest that does not match is final: the file is not hashed again, and the sidecar
  // stays until ensure_weights removes it along with the weights.
  if (digest->size() != row.sha256.size() || !text::ascii_iequals(*digest, row.sha256))
    return std::nullopt;
  return path;
}

std::optional<fs::path> verify_weights_file(const shell::App& app, const LlmModelSpec& row) {
  auto data = app_data_dir(app);
  if (!data) return std::nullopt;
  return verify_weights_file_in(*data, row);
}

WeightsStatus weights_status(const shell::App& app, const LlmModelSpec& row) {
  const bool ok = verify_weights_file(app, row).has_value();
  return WeightsStatus{ok, ok ? row.bytes : 0, row.bytes, std::string(row.file)};
}

// Reports ready with both sizes 0: an id outside the catalogue has no file here to measure or
// fetch, so nothing should wait for one.
WeightsStatus pending_weights_status(const std::optional<std::string>& model_id) {
  return WeightsStatus{true, 0, 0, model_id ? std::string(text::utf8::trim(*model_id)) : std::string()};
}

// The file is left unset unless it was found, and for a catalogue model also verified. The default
// model's file may lie in the resources, outside the returned folder.
runtime::Result<WeightsLocation> weights_location(const shell::App& app,
                                                  const std::optional<std::string>& model_id) {
  auto dir = llm_models_dir(app);
  if (!dir) return runtime::Err(dir.error());
  std::optional<fs::path> file;
  const ModelLookup lookup = lookup_llm_model(model_id);
  switch (lookup.kind) {
    case ModelLookup::Kind::Default: file = bundled_weights_path(app); break;
    case ModelLookup::Kind::Catalogue: file = verify_weights_file(app, *lookup.row); break;
    case ModelLookup::Kind::Unlisted: break;
  }
  WeightsLocation out;
  out.dir = display(*dir);
  if (file) out.file = display(*file);
  return out;
}

// Reads what follows the last slash, or the whole value when there is none, which is how run_pass
// reads a Content-Length. "bytes 0-99/1000" and "1000" both give 1000; an unknown total, "*",
// gives nothing.
std::optional<uint64_t> content_range_total(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  const auto slash = value.rfind('/');
  return parse_u64(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

// The result of emit is dropped on purpose: a progress event that reaches nobody must not stop a
// download.
void emit_model_progress(const shell::App& app, const ModelProgressPayload& payload) {
  (void)app.emit(std::string(kModelProgressEvent), nlohmann::ordered_json::parse(records::to_json(payload)));
}

}  // namespace app_core::llm_weights

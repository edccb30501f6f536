/*
 * Carries out the icon commands and the restore at launch, passing one picture to the windows, the
 * cache and the launchers in turn. Setting checks the id and the bytes before it changes anything;
 * the restore repeats those checks on what it reads from disk. The cache folder is the only state
 * shared between runs, and failures of the restore are logged, not returned.
 */
#include "app_core/app_icon/app_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/app_icon_shortcuts/schedule.h"
#include "text/utf8.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "text/ascii.h"

namespace app_core::app_icon {

namespace fs = std::filesystem;
using app_icon_shortcuts::ShortcutIcon;
using app_icon_shortcuts::schedule_shortcut_icon_update;

namespace {

constexpr std::string_view kTarget = "app_core::app_icon";
// Well above the 48 bytes an id may have; a longer "id.txt" counts as no id.
constexpr std::size_t kMaxIdFileBytes = 4096;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The header's value when it is there and holds only tabs and 0x20-0x7E.
std::optional<std::string_view> icon_id_header(const shell::Headers* headers) {
  if (!headers) return std::nullopt;
  for (const auto& [name, value] : *headers) {
    if (!text::ascii_iequals(name, kIconIdHeader)) continue;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string_view(value);
  }
  return std::nullopt;
}

struct CachedFile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;  // the file's whole size (bytes holds at most the limit and one)
};

// A regular file, read up to `limit` + 1 bytes (enough to tell it is too
// big); none when it cannot be opened or read.
std::optional<CachedFile> read_capped(const fs::path& path, std::size_t limit) {
  platform::RegularFile file = platform::open_regular_file(path);
  if (!file) return std::nullopt;
  CachedFile out;
  out.size = static_cast<std::uint64_t>(file.st.st_size);
  // With a limit of 4096, a file of 10000 bytes yields 4097 bytes here while size stays 10000, so
  // callers compare size, not the buffer, with the limit.
  out.bytes.resize(std::min<std::uint64_t>(out.size, limit + 1));
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(file.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of file before the expected size: what was read so far is kept.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  if (got <= limit) out.size = got;  // the file shrank meanwhile
  return out;
}

// Copies the id and the bytes, so the result does not depend on the caller's buffers.
std::optional<ShortcutIcon> shortcut_icon(std::string_view id, std::span<const std::uint8_t> bytes) {
  return ShortcutIcon{std::string(id), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

runtime::Result<void> set_app_icon(const shell::App& app, const AppIconUpload& upload) {
  const auto id = icon_id_header(upload.headers);
  // An unprintable value is reported as missing too.
  if (!id) return runtime::Err(fmt::format("missing {} header", kIconIdHeader));
  if (auto ok = validate_app_icon_id(*id); !ok) return ok;
  if (!upload.raw) return runtime::Err("app icon must be sent as raw bytes");
  const auto bytes = as_bytes(upload.body);
  auto kind = validate_app_icon_bytes(bytes);
  if (!kind) return runtime::Err(kind.error());
  // The windows come before the cache, so a picture that does not decode, or that every open
  // window refuses, is not cached for the next launch.
  if (auto r = set_icon_on_all_windows(app, bytes); !r) return r;
  if (auto r = save_app_icon_cache(app, *id, bytes); !r) return r;
  if (*kind == AppIconKind::Ico) schedule_shortcut_icon_update(app, shortcut_icon(*id, bytes));
  logging::info(kTarget, "[AppIcon] switched to {}", *id);
  return {};
}

runtime::Result<void> reset_app_icon(const shell::App& app) {
  // The cache goes first: once it is gone, the next launch finds no icon to restore, even if the
  // windows fail below.
  clear_app_icon_cache(app);
  if (auto r = set_icon_on_all_windows(app, std::nullopt); !r) return r;
  schedule_shortcut_icon_update(app, std::nullopt);
  logging::info(kTarget, "[AppIcon] reset to bundled icon");
  return {};
}

void apply_saved_app_icon(const shell::App& app) {
  auto dir = app_icon_cache_dir(app);
  if (!dir) return;
  auto icon = read_capped(*dir / "icon.bin", kMaxAppIconBytes);
  if (!icon) {
    // With no picture to restore, the launchers get the same request as on a reset.
    schedule_shortcut_icon_update(app, std::nullopt);
    return;
  }
  // Stays empty when "id.txt" is absent, too big or not UTF-8. The windows still get the picture
  // then; only the launcher update below needs a valid id.
  std::string id;
  if (auto text = read_capped(*dir / "id.txt", kMaxIdFileBytes); text && text->size <= kMaxIdFileBytes) {
    const std::string_view raw(reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size());
    if (text::utf8::is_valid(raw)) id = std::string(text::utf8::trim(raw));
  }
  // The size is tested here first because the buffer stops one byte past the limit: for a file of
  // 5000000 bytes the validator would report 4194305.
  runtime::Result<AppIconKind> kind =
      icon->size > kMaxAppIconBytes ? runtime::Result<AppIconKind>(runtime::Err(
                                          fmt::format("app icon too large: {} bytes", icon->size)))
                                    : validate_app_icon_bytes(icon->bytes);
  runtime::Result<void> applied = kind ? set_icon_on_all_windows(app, std::span<const std::uint8_t>(icon->bytes))
                                       : runtime::Result<void>(runtime::Err(kind.error()));
  if (!applied && applied.error().starts_with(kIconNotShown)) {
    // The picture is sound and the display refused it: the user's icon
    // stays cached for the next start.
    logging::warn(kTarget, "[AppIcon] cached icon {} not shown: {}", id, applied.error());
    return;
  }
  if (!applied) {
    logging::warn(kTarget, "[AppIcon] cached icon unusable, falling back to bundled icon: {}", applied.error());
    clear_app_icon_cache(app);
    schedule_shortcut_icon_update(app, std::nullopt);
    return;
  }
  logging::info(kTarget, "[AppIcon] restored {}", id);
  // The id came from disk and becomes the file name "<id>.ico" in the launcher update, so it is
  // checked again.
  if (*kind == AppIconKind::Ico && validate_app_icon_id(id)) schedule_shortcut_icon_update(app, shortcut_icon(id, icon->bytes));
}

}  // namespace app_core::app_icon

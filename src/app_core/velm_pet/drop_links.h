// Web links from files dropped on the pet: Internet shortcut files (".url",
// the key-and-value text Windows writes; ".webloc", the property list macOS
// writes, text or binary) and, on this platform, desktop entries of
// `Type=Link` (".desktop", what Linux file managers save for a link).
//
// Only regular files of at most 1 MiB are read: a FIFO or a device dropped
// on the pet is refused without waiting, and a huge file is passed over.
// Pure parsing apart from that read; nothing is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_core::velm_pet {

inline constexpr std::uint64_t kMaxShortcutFileBytes = 1 << 20;

// From `from`, the printable ASCII characters other than the space, the
// double quote and "<", up to the first other character or the end.
std::string collect_url_chars(std::string_view text, std::size_t from);

// The link a shortcut file holds (the same rules for ".url" and ".webloc"):
// the first trimmed line that begins with "URL=" decides (its trimmed value
// when that begins with "http", else nothing); without such a line, the
// first "http://" (else the first "https://") in the text, when the address
// there is longer than 8 bytes. An XML document-type declaration is passed
// over by that search: in a text ".webloc" it names Apple's DTD by an
// "http://" address that stands before the link.
std::optional<std::string> extract_url_from_shortcut_file(std::string_view bytes);

// The link of a desktop entry: its "[Desktop Entry]" group says
// `Type=Link` and has a `URL` key whose value begins with "http".
std::optional<std::string> extract_url_from_desktop_entry(std::string_view bytes);

// The link held by the file at `path`, or nothing: for names ending in
// ".url", ".webloc" or ".desktop" (any case); other names are not opened.
std::optional<std::string> pet_drop_url_filter(const std::filesystem::path& path);

// The links of dropped paths, in drop order.
std::vector<std::string> dropped_links(const std::vector<std::filesystem::path>& paths);

}  // namespace app_core::velm_pet

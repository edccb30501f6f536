// Tar archives written by the tests, with whatever entries a case needs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace stt_test {

struct Entry {
  std::string path;
  std::string content;       // a file's bytes
  char type = 'f';           // f file, d folder, l symbolic link, h hard link, p FIFO
  std::string link;          // target of l and h
};

// Writes `entries` as a tar archive; bzip2-compressed unless `filter` says
// "none". False when libarchive refuses.
inline bool write_archive(const std::filesystem::path& out, const std::vector<Entry>& entries,
                          const std::string& filter = "bzip2") {
  archive* a = archive_write_new();
  if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  bool ok = archive_write_open_filename(a, out.c_str()) == ARCHIVE_OK;
  for (const auto& e : entries) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.type == 'd' ? 0755 : 0644);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ok = archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && e.type == 'f' && !e.content.empty())
      ok = archive_write_data(a, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
    archive_entry_free(entry);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace stt_test

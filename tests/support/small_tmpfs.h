// A small memory file system of a test's own, mounted on a folder for the
// test's life (mounting needs root, as the tests run in CI; where the
// system refuses, `mounted()` is false and `refusal()` says why, for the
// test to skip with). `leave_free(bytes)` fills it up to that much room, so
// a writer meets a full disk after a few kilobytes.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace test_support {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& where, std::size_t bytes) : where_(where) {
    std::error_code ec;
    std::filesystem::create_directories(where_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refusal_ = "cannot mount a tmpfs on " + where_.string() + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (!mounted_) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(where_, ec)) std::filesystem::remove_all(entry, ec);
    ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  const std::filesystem::path& path() const { return where_; }

  // Bytes still free.
  std::size_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(where_.c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
  }

  // Fills the file system from another process (fallocate, to the last
  // byte when `bytes` is 0) so that `bytes` stay free, as another program
  // filling the disk would; the filler is "<path>/filler". False when
  // there is not that much room, or fallocate fails.
  bool fill_from_another_process(std::size_t bytes = 0) const {
    const std::string dir = where_.string();
    const std::string command = "avail=$(df -B1 --output=avail '" + dir + "' | tail -1); [ \"$avail\" -gt " +
                                std::to_string(bytes) + " ] && fallocate -l $((avail - " + std::to_string(bytes) +
                                ")) '" + dir + "/filler'";
    return std::system(command.c_str()) == 0;
  }

  // (Re)writes the filler file ".filler" so that about `bytes` stay free.
  void leave_free(std::size_t bytes) {
    const auto filler = where_ / ".filler";
    std::error_code ec;
    std::filesystem::remove(filler, ec);
    const std::size_t room = free_bytes();
    if (room <= bytes) return;
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    for (std::size_t left = room - bytes; left > 0;) {
      const std::size_t n = left < block.size() ? left : block.size();
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string refusal_;
};

}  // namespace test_support

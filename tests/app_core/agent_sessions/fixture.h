// A temporary home folder that the tests fill with each tool's files.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app_core/file_ops/agent_sessions.h"
#include "records/record.h"

namespace agent_sessions_test {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velm-agent-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Folders made unreadable by a test must be walkable again to be removed.
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(
             home, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(home, ec);
  }

  // Writes `content` at home/rel (folders created) and returns the full path.
  fs::path write(const std::string& rel, const std::string& content) {
    const fs::path p = home / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path mkdir(const std::string& rel) {
    fs::create_directories(home / rel);
    return home / rel;
  }
  // Sets the last-modification time of home/rel.
  void set_mtime(const fs::path& p, long long secs, long nanos = 0) {
    struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }

  fs::path home;
};

inline std::string lines(std::initializer_list<records::Json> values) {
  std::string out;
  for (const auto& v : values) out += v.dump() + "\n";
  return out;
}

template <class T>
std::string to_json(const T& value) {
  return records::to_json(value);
}

}  // namespace agent_sessions_test

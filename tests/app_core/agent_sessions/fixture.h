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
#include "support/temp_dir.h"

namespace agent_sessions_test {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  // Removed with everything in it, folders made unreadable by a test included.
  test_support::TempDir dir_{"velm-agent-home"};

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

  fs::path home = dir_.path();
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

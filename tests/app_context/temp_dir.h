// A unique temporary folder per test, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace app_context_test {

using TempDir = test_support::TempDir;

}  // namespace app_context_test

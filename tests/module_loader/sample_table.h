// The table of the small module the loader's tests load.
#pragma once

#include <cstddef>

struct SampleTable {
  std::size_t size = sizeof(SampleTable);
  int (*answer)() = nullptr;
};

// A table of another layout, as a module of another build would have.
struct LargerSampleTable {
  std::size_t size = sizeof(LargerSampleTable);
  int (*answer)() = nullptr;
  int (*another)() = nullptr;
};

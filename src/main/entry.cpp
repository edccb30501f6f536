#include "main/entry.h"

#include <cstdio>

namespace velmora {

int process_entry(int argc, char** argv) {
  std::puts("Velmora " VELMORA_VERSION);
  return 0;
}

}  // namespace velmora

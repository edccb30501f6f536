// Modules of ours loaded on first use: shared objects that carry a heavy
// library (the GTK back end, the in-process language model, the image
// libraries) so that a start which never needs it never maps it.
//
// A module is looked for beside the running executable first (an installed
// program keeps its modules there), then at the path this build gave it.
// It exports one C function, "velm_module_table", answering a pointer to a
// table of entry points whose first member is the table's size in bytes;
// the caller names the table's type and the size must match, so a module of
// another build is refused rather than called. A module is loaded once and
// never unloaded; every later call answers the same table (or the same
// error).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace platform {

inline constexpr const char* kModuleEntry = "velm_module_table";

// `file_name`: the module's file name ("libvelm_gtk.so"); `built_path`: where
// the build put it. The table, or the reason there is none:
//   "<file> was not found beside the program (<folder>) nor at <built path>"
//   "cannot load <path>: <the dynamic loader's text>"
//   "<path> is not a module of this build"
//   "cannot load <path>: another user could change it: <why>"
runtime::Result<const void*> module_table(std::string_view file_name, std::string_view built_path,
                                          std::size_t table_size);

// Loads the shared library `file` (RTLD_NOW | RTLD_LOCAL) and answers its
// handle, never unloaded here. A path (a name with "/") is loaded only when
// no other user could change it (`why_others_can_change`); a bare name goes
// to the dynamic loader's own search, the system's folders and
// LD_LIBRARY_PATH, which this process trusted for every library it was
// started with. "cannot load <file>: <why or the loader's text>".
runtime::Result<void*> load_library(const std::filesystem::path& file);

template <class Table>
runtime::Result<const Table*> module_table(std::string_view file_name, std::string_view built_path) {
  auto table = module_table(file_name, built_path, sizeof(Table));
  if (!table) return runtime::Err(table.error());
  return static_cast<const Table*>(*table);
}

}  // namespace platform

// Defines the entry of a module: `velm_module_table` answering `table`,
// whose first member is `std::size_t size` set to sizeof its type.
#define VELMORA_MODULE_TABLE(table)                                                          \
  extern "C" __attribute__((visibility("default"))) const void* velm_module_table() { \
    return &(table);                                                                         \
  }

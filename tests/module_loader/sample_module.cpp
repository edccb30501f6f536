/*
 * Exports one constant table that states its own size and answers 42.
 */
#include "module_loader/sample_table.h"
#include "platform/module.h"

namespace {
const SampleTable kTable{sizeof(SampleTable), [] { return 42; }};
}

VELMORA_MODULE_TABLE(kTable)

// The executable's entry: the windowed application, the `velm` command-line
// tool and the local host are all this one program.
#include "main/entry.h"

int main(int argc, char** argv) { return velmora::process_entry(argc, argv); }

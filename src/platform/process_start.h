// What every program of ours does first, before any thread or child exists,
// so the program and the tools that stand for it (the invoke harness) meet
// the same process: the same signal dispositions, the same descriptor limit.
#pragma once

namespace platform {

// A child, a peer or a supervisor that hangs up must never end us: SIGPIPE
// is ignored, and writes to its pipe or socket fail with EPIPE, which every
// writer handles. A write past the file-size limit (`ulimit -f`) must not
// end us either: SIGXFSZ is ignored, and such a write or truncation fails
// with EFBIG, an error like a full disk. Children start with the default
// dispositions again (process_spawn.h). The soft limit on open descriptors is
// raised to the hard limit: the usual 1,024 is soon reached by a media
// server with many peers beside downloads, pipes and child processes
// (nothing here uses select()).
void start_process();

}  // namespace platform

// A PulseAudio address where no server listens. The test main points every
// test process at it, and so every child that inherits the environment:
// a sound client with no server named would look for the user's own server,
// make a "pulse-*" runtime folder in the temporary folder and a cookie in the
// home, and leave both behind. A test that wants sound starts its own server
// (`PulseServer`) and puts this address back when it ends.
#pragma once

namespace test_support {

inline constexpr const char* kNoSoundServer = "unix:/nonexistent/velmora-no-sound-server";

}  // namespace test_support

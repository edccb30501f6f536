// Facts about the machine.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// The NVIDIA driver library can be loaded (the gate of the NVENC encoders).
bool libcuda_loadable();

// The kernel's name and the machine architecture, as uname reports them
// ("Linux", "x86_64"); os_version is the kernel release.
std::string os_name();
std::string os_version();
std::string arch();

// The process's file-mode creation mask, read without changing it (setting
// it to 0 and back, even briefly, would give that 0 to a child started by
// another thread in the meantime).
unsigned current_umask();

// The system's text of an error number with the number itself:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The same for a system error code; another category gives its own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace platform

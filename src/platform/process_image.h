#pragma once
// Starting the running program anew in the same process (for an application
// restart): the program image is replaced, so the process keeps its id and
// its parent, and nothing after a successful call runs.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace marrowby::platform {

// The arguments the process was started with (argv[0] first), read from
// /proc/self/cmdline; empty when that cannot be read.
std::vector<std::string> current_arguments();

// Replaces the process image with the running executable (/proc/self/exe)
// and `arguments` (argv[0] first). Returns only on failure, with
// "Failed to restart the application: {reason}".
Status reexec_current_process(const std::vector<std::string>& arguments);

// The same with another executable, for a restart into a version installed
// since the start (see install_location.h): `executable` is resolved when it
// starts, so a link switched in the meantime is followed to its new target.
Status reexec_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace marrowby::platform

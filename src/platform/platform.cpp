/*
 * Thin wrappers over POSIX: ignoring SIGPIPE and reading the process id.
 */
#include "platform/platform.h"

#include <csignal>
#include <unistd.h>

namespace marrowby::platform {

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace marrowby::platform

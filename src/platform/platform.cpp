#include "platform/platform.h"

#include <unistd.h>

namespace marrowby::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace marrowby::platform

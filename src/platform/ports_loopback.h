#pragma once
// Port tests on the loopback interface (127.0.0.1 only).
#include <cstdint>

#include "support/result.h"

namespace marrowby::platform {

// True when a listening TCP socket can be bound to 127.0.0.1:`port`; the
// socket is closed again at once. The test socket uses SO_REUSEADDR, so a port
// whose last connection lingers in TIME_WAIT (as after a restart) counts as
// free, while a port that another socket listens on is still taken. Any
// failure gives false.
bool is_port_available(std::uint16_t port);

// Lets the system pick a free port by binding 127.0.0.1:0, and closes the
// socket again. Errors: "Failed to find free port: {error}" when the bind
// fails, "Failed to get port: {error}" when the local address cannot be read.
Result<std::uint16_t> find_free_port();

}  // namespace marrowby::platform

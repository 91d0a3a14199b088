#pragma once
// The bytes-on-the-socket helpers that the loopback test servers share.
#include <string>
#include <string_view>

namespace marrowby::testkit::wire {

// A client that sends nothing for this long is dropped.
inline constexpr int kIdleReadMs = 15000;

bool iequals(std::string_view a, std::string_view b);
// Without surrounding spaces, tabs and a trailing CR.
std::string trim(std::string_view s);
// The standard reason phrase of a status, "Status" for one not listed.
const char* reason_phrase(int status);
// Sends every byte (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view data);
// Reads more bytes into `buf`; false on end of stream, error or idle time-out.
bool read_more(int fd, std::string& buf);

}  // namespace marrowby::testkit::wire

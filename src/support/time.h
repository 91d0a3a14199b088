#pragma once
// Text forms of an instant of the wall clock. They format the time they are
// given and read no clock themselves: the time comes from the caller's door
// (platform::Env::wall_now), so that a test's clock shows in the text.
#include <chrono>
#include <string>

namespace marrowby {

// Local time as "%Y-%m-%d %H:%M:%S" plus exactly three digits of
// milliseconds: "2026-12-13 18:39:06.123". The milliseconds are those of
// the instant's own second, also before 1970.
std::string local_timestamp(std::chrono::system_clock::time_point t);

// UTC time as RFC 3339 with milliseconds: "2026-12-13T18:39:06.123Z".
std::string utc_rfc3339_ms(std::chrono::system_clock::time_point t);

}  // namespace marrowby

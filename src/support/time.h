#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace marrowby {

// Whole seconds since 1970-01-01 00:00 UTC by the system clock; 0 before 1970.
std::uint64_t system_unix_seconds();
// Whole milliseconds since 1970 by the system clock; 0 before 1970.
std::uint64_t system_unix_ms();

// Whole milliseconds elapsed on the monotonic clock since `start`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Local time as "%Y-%m-%d %H:%M:%S" plus milliseconds: "2026-12-13 18:39:06.123".
std::string local_timestamp();

// UTC time as RFC 3339 with milliseconds: "2026-12-13T18:39:06.123Z".
std::string utc_rfc3339_ms(std::chrono::system_clock::time_point t);

}  // namespace marrowby
